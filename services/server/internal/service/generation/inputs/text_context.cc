/*
 * Joins the trimmed, non-empty fields of a text context into one Markdown string, always in the
 * order reference prompt, upstream text, current content.
 */
#include "services/server/internal/service/generation/inputs/text_context.h"

#include <string_view>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::service::generation::inputs {

std::string RenderTextContext(
    const std::optional<domain::generationrecords::GenerationTextContext>& context) {
  if (!context.has_value()) return "";
  const std::pair<std::string_view, std::string_view> blocks[] = {
      {"## 参考 Prompt", strings::TrimSpace(context->reference_prompt)},
      {"## 上游文字", strings::TrimSpace(context->upstream_content)},
      {"## 当前内容", strings::TrimSpace(context->current_content)},
  };
  std::string out;
  for (const auto& [heading, text] : blocks) {
    if (text.empty()) continue;
    // Separates blocks only once something is written, so a skipped first block leaves no leading
    // blank lines.
    if (!out.empty()) out += "\n\n";
    out += heading;
    out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace pluvo::service::generation::inputs
