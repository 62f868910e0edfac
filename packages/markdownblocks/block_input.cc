/*
 * Turns a typed block into Markdown by first match: raw Markdown that is not blank, then the kind,
 * with the trimmed text as the result for a kind that has no form of its own.
 */
#include "packages/markdownblocks/block_input.h"

#include "packages/base/strings.h"

namespace pluvo::markdownblocks {

std::string PrefixMarkdownLines(std::string_view text, std::string_view prefix) {
  // Empty text still splits into one empty line, so an empty quote becomes "> ".
  std::vector<std::string> lines = strings::Split(strings::Trim(text, "\n"), "\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(prefix);
    out += lines[i];
  }
  return out;
}

std::string RenderBlockInput(const DocumentBlockInput& input) {
  if (!strings::TrimSpace(input.markdown).empty()) {
    return std::string(strings::Trim(input.markdown, "\n"));
  }
  std::string kind = strings::TrimSpaceCopy(input.kind);
  if (kind.empty()) kind = "paragraph";
  std::string text = strings::TrimSpaceCopy(input.text);
  if (kind == "heading") {
    // A level outside 1 to 6 becomes 2 instead of being clamped, so 7 gives "##".
    int level = input.level >= 1 && input.level <= 6 ? input.level : 2;
    return std::string(static_cast<size_t>(level), '#') + " " + (text.empty() ? "未命名" : text);
  }
  if (kind == "listItem") return "- " + text;
  if (kind == "hr") return "---";
  if (kind == "code") {
    std::string language =
        input.attrs ? strings::TrimSpaceCopy(input.attrs->language) : std::string();
    // Takes input.text, since the trimmed copy has lost the indentation of the first code line.
    return "```" + language + "\n" + std::string(strings::Trim(input.text, "\n")) + "\n```";
  }
  if (kind == "quote") return PrefixMarkdownLines(text, "> ");
  if (kind == "list") return "";
  return text;
}

}  // namespace pluvo::markdownblocks
