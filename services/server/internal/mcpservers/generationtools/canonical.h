// Canonical forms of the generation tool inputs: what a confirmed plan and an agent's call are
// both reduced to before their JSON bytes are compared and fingerprinted. Values are trimmed,
// blank list entries and later duplicates dropped, and the project replaced by the resolved
// one, so that two requests meaning the same generation encode identically.
//
//   GenerationMessageInput a = CanonicalMessageInput("p1", agent_input);
//   GenerationMessageInput b = CanonicalMessageInput("p1", expected_input);
//   bool same = CanonicalJSON(a).value() == CanonicalJSON(b).value();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/mcpservers/generationtools/tool_records.h"

namespace pluvo::mcpservers::generationtools {

// The references a user confirmed for one item of a plan.
struct ReferenceSnapshot {
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationReferenceBinding> reference_bindings;
  std::vector<std::string> reference_urls;
};

// Each trimmed; blank ones and repeats dropped; first occurrences keep their order.
[[nodiscard]] std::vector<std::string> NormalizeConfirmationStrings(
    const std::vector<std::string>& values);

// The first value that is not blank, trimmed; "" when none.
[[nodiscard]] std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// Six members trimmed; a binding without asset whose URL starts with "mention://" (any case)
// is dropped; repeats stay.
[[nodiscard]] std::vector<GenerationReferenceBinding> CanonicalReferenceBindings(
    const std::vector<GenerationReferenceBinding>& bindings);
// Three members trimmed; every entry stays, in order.
[[nodiscard]] std::vector<GenerationPromptSupplementInput> CanonicalPromptSupplements(
    const std::vector<GenerationPromptSupplementInput>& supplements);

[[nodiscard]] GenerationMessageInput CanonicalMessageInput(std::string_view project_id,
                                                           GenerationMessageInput input);
// Each item's request takes the batch kind, session and scope where its own are blank.
[[nodiscard]] GenerationBatchInput CanonicalBatchInput(GenerationBatchInput batch,
                                                       std::string_view project_id);

// The snapshot's asset ids and URLs appended (string list rule), its bindings joined as an
// ordered union.
void MergeReferenceSnapshot(GenerationMessageInput* input, const ReferenceSnapshot& snapshot);
// Each list through the binding rule; a binding whose six members were seen before is dropped.
[[nodiscard]] std::vector<GenerationReferenceBinding> OrderedReferenceBindingUnion(
    const std::vector<std::vector<GenerationReferenceBinding>>& lists);

// The compact bytes two canonical forms are compared by.
[[nodiscard]] Result<std::string> CanonicalJSON(const GenerationMessageInput& input);
[[nodiscard]] Result<std::string> CanonicalJSON(const GenerationBatchInput& batch);

}  // namespace pluvo::mcpservers::generationtools
