// Inline asset content of a result (base64 text or a base64 data URI) moved into the artifact
// store before the result is checkpointed: the task row then keeps an artifact URL, which the
// archive streams into the media library, instead of megabytes of text that every write of
// the task copies, compares and stores again.
//
//   PLUVO_ASSIGN_OR_RETURN(Response kept,
//                          MoveInlineContent(ctx, store->Sink(), execution_id, response));
//   // kept.assets[i].url == "generation-artifact://…" where response.assets[i] was inline
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::service::generation::results {

// Each asset with a kind and inline content becomes {kind, the artifact URL, the artifact's
// MIME type, its own metadata}: the content decoded as the media library decodes it (a data
// URI's own media type, else the asset's MIME type, "application/octet-stream" when neither
// names one). The artifact key joins scope, the position and the SHA-256 of the inline
// text, so moving the same result again stores nothing new. Other assets stay as they are.
// The first asset that cannot be stored fails the whole move with its error: content that
// does not decode, more than the store takes, or the store's own failure.
// Whether some asset of the response has a kind and inline content: what MoveInlineContent
// would store.
[[nodiscard]] bool HoldsInlineContent(const generationengine::Response& response);

[[nodiscard]] Result<generationengine::Response> MoveInlineContent(
    const Context& ctx, const generationengine::ArtifactSink& sink, std::string_view scope,
    generationengine::Response response);

}  // namespace pluvo::service::generation::results
