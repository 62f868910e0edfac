// Prompt supplements and pack template links: a supplement names a prompt-library entry
// (or carries its own text) to append to the prompt, and is written into the prompt as the
// link "@[label](prompt-pack://id)", which the prompt resolver later expands.
//
//   PromptReferenceMarkdown("x/y", "a]b");           // "@[a\]b](prompt-pack://x%2Fy)"
//   std::string prompt = ApplyPromptSupplementTemplates("a cat", request.prompt_supplements);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::inputs {

inline constexpr std::string_view kPromptPackScheme = "prompt-pack://";

// The pack template link of an entry; empty for a blank id. The label is the name (the id
// when the name is blank) with "\", "[" and "]" escaped by a backslash.
[[nodiscard]] std::string PromptReferenceMarkdown(std::string_view entry_id, std::string_view name);

// Trimmed supplements with a prompt, the first of each reference id and of each prompt
// text kept; empty when nothing remains.
[[nodiscard]] std::vector<domain::generationrecords::GenerationPromptSupplementRequest>
NormalizePromptSupplements(
    const std::vector<domain::generationrecords::GenerationPromptSupplementRequest>& supplements);

// The trimmed prompt with each normalised supplement appended after a blank line: its pack
// template link, or its own text when it names no entry. A block the text already holds
// is not added again.
[[nodiscard]] std::string ApplyPromptSupplementTemplates(
    std::string_view prompt,
    const std::vector<domain::generationrecords::GenerationPromptSupplementRequest>& supplements);

}  // namespace pluvo::service::generation::inputs
