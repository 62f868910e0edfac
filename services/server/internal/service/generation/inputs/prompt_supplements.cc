#include "services/server/internal/service/generation/inputs/prompt_supplements.h"

#include <set>

#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationPromptSupplementRequest;

std::string PromptReferenceMarkdown(std::string_view entry_id, std::string_view name) {
  const std::string_view id = strings::TrimSpace(entry_id);
  if (id.empty()) return "";
  std::string_view label = strings::TrimSpace(name);
  if (label.empty()) label = id;
  std::string out = "@[";
  for (char c : label) {
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  out += "](";
  out += kPromptPackScheme;
  out += EscapePathSegment(id);
  out.push_back(')');
  return out;
}

std::vector<GenerationPromptSupplementRequest> NormalizePromptSupplements(
    const std::vector<GenerationPromptSupplementRequest>& supplements) {
  std::vector<GenerationPromptSupplementRequest> kept;
  std::set<std::string> reference_ids;
  std::set<std::string> prompts;
  for (const GenerationPromptSupplementRequest& supplement : supplements) {
    GenerationPromptSupplementRequest item{
        .reference_id = strings::TrimSpaceCopy(supplement.reference_id),
        .reference_name = strings::TrimSpaceCopy(supplement.reference_name),
        .reference_prompt = strings::TrimSpaceCopy(supplement.reference_prompt),
    };
    if (item.reference_prompt.empty()) continue;
    if (!item.reference_id.empty() && reference_ids.contains(item.reference_id)) continue;
    if (prompts.contains(item.reference_prompt)) continue;
    if (!item.reference_id.empty()) reference_ids.insert(item.reference_id);
    prompts.insert(item.reference_prompt);
    kept.push_back(std::move(item));
  }
  return kept;
}

std::string ApplyPromptSupplementTemplates(
    std::string_view prompt, const std::vector<GenerationPromptSupplementRequest>& supplements) {
  std::string text = strings::TrimSpaceCopy(prompt);
  for (const GenerationPromptSupplementRequest& supplement :
       NormalizePromptSupplements(supplements)) {
    const std::string block =
        supplement.reference_id.empty()
            ? supplement.reference_prompt
            : PromptReferenceMarkdown(supplement.reference_id, supplement.reference_name);
    if (text.empty()) {
      text = block;
    } else if (text.find(block) == std::string::npos) {
      text += "\n\n";
      text += block;
    }
  }
  return text;
}

}  // namespace pluvo::service::generation::inputs
