// Where library assets join a document section: the section must still be an active one
// of that document, and the asset goes into the section's list of creation candidates of
// its kind, whose scope id names project, document and section.
//
//   PLUVO_TRY(ValidateCreationTarget(ctx, documents, "p1", "doc-1", "sec-1"));
//   PLUVO_TRY(AppendCreationCandidate(ctx, documents, lists, "p1", "doc-1", "sec-1", id, "video"));
//   SectionScopeID("a/b", "d", "s", "video");  // "agent:a%2Fb:section:d:s:video"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/lists/list_asset_service.h"

namespace pluvo::app::assets {

// Nothing when the project's section registry holds that document's section with status
// "active"; otherwise domain::ErrInvalidCatalogData with the user's text (the registry's
// own failure is returned as is).
[[nodiscard]] Error ValidateCreationTarget(const Context& ctx,
                                           const service::documents::Service* documents,
                                           std::string_view project_id,
                                           std::string_view document_id,
                                           std::string_view section_id);

// Validates the target, then adds the one asset to the section's list of that kind.
[[nodiscard]] Error AppendCreationCandidate(
    const Context& ctx, const service::documents::Service* documents,
    const service::generation::lists::GenerationListAssetService& lists,
    std::string_view project_id, std::string_view document_id, std::string_view section_id,
    std::string_view asset_id, std::string_view kind);

// "agent:" E(project) ":section:" E(document) ":" E(section), then ":" kind unless the kind
// is "image"; E encodes like a URI component (letters, digits and -_.!~*'() stay).
[[nodiscard]] std::string SectionScopeID(std::string_view project_id, std::string_view document_id,
                                         std::string_view section_id, std::string_view kind);

}  // namespace pluvo::app::assets
