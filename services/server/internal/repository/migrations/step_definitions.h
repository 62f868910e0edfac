// The compiled code that defines each step, as bytes the executable carries: the migration
// plan digests them, so the digest changes whenever a step's definition changes. A code
// document is named after its step ("migrations_v3_v4"); "migrations_legacy_web" stands for
// the recognition of the legacy lineage and the operation run for it, and
// "workflow/canvas_media_v7" and "workflow/canvas_outputs_v8" for the canvas normalisers of
// the steps to 7 and 8. Each holds the source files of the step followed by the shared
// helpers those files rely on (the registry, the role gate, the statement and text helpers
// they call), concatenated in a fixed order.
//
//   std::optional<std::string_view> code = migrations::StepDefinition("migrations_v20_v21");
//   // the text of document_steps.cc, then its helpers
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace pluvo::repository::migrations {

// The bytes of a code document, or nothing for a name that is not one.
std::optional<std::string_view> StepDefinition(std::string_view name);

// Every code document's name.
const std::vector<std::string_view>& StepDefinitionNames();

}  // namespace pluvo::repository::migrations
