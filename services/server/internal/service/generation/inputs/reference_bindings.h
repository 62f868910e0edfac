// Reference bindings: the client binds reference material (an asset or a URL) to what a
// mention in the prompt stands for (a document, a section or an asset). Bindings are
// normalised and keyed here, and travel in a task's params under
// "_quorvel_reference_bindings" so that retries and execution see them.
//
//   auto params = GenerationParamsWithReferenceBindings(request.params,
//   request.reference_bindings); auto bindings =
//   GenerationReferenceBindingsFromParams(task.params);  // empty when malformed
#pragma once

#include <string>
#include <vector>

#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::generation::inputs {

// Trimmed bindings that name a document and an asset or a URL, the kind lower-cased (a blank
// kind is "section" with a block id, else "document"), the first of equal keys kept.
[[nodiscard]] std::vector<domain::generationrecords::GenerationReferenceBinding>
NormalizeGenerationReferenceBindings(
    const std::vector<domain::generationrecords::GenerationReferenceBinding>& bindings);

// What the binding's mention stands for: "asset:<asset or document id>",
// "section:<document>:<block>" or "document:<document>".
[[nodiscard]] std::string GenerationReferenceBindingMentionKey(
    const domain::generationrecords::GenerationReferenceBinding& binding);
// The material: "url:<url>", else "asset:<asset id>", else empty.
[[nodiscard]] std::string GenerationReferenceBindingSourceKey(
    const domain::generationrecords::GenerationReferenceBinding& binding);

// params itself when no binding is usable; otherwise a copy with the normalised bindings
// stored under the reserved key.
[[nodiscard]] domain::generationrecords::GenerationParams GenerationParamsWithReferenceBindings(
    const domain::generationrecords::GenerationParams& params,
    const std::vector<domain::generationrecords::GenerationReferenceBinding>& bindings);
// The normalised bindings stored in params; none when the key is missing, null or does
// not read back as a list of bindings.
[[nodiscard]] std::vector<domain::generationrecords::GenerationReferenceBinding>
GenerationReferenceBindingsFromParams(const domain::generationrecords::GenerationParams& params);
// The bindings stored in the request's params followed by its own, normalised together.
[[nodiscard]] std::vector<domain::generationrecords::GenerationReferenceBinding>
GenerationReferenceBindingsForPayload(
    const domain::generationrecords::GenerationMessageRequest& request);

}  // namespace pluvo::service::generation::inputs
