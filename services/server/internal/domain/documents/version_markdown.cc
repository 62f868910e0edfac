/*
 * Brings line ends to one form, then cuts blank lines off the end.
 */
#include "services/server/internal/domain/documents/version_markdown.h"

#include <vector>

#include "packages/base/strings.h"

namespace pluvo::domain::documents {
namespace {

bool IsBlankTrailingLine(std::string_view line) {
  std::string_view trimmed = strings::TrimSpace(line);
  return trimmed.empty() || trimmed == "&nbsp;" || trimmed == "&#160;";
}

}  // namespace

std::string NormalizeDocumentVersionMarkdown(std::string_view markdown) {
  // Line ends are changed before the split, or inner lines would keep their CR and equal texts
  // would differ.
  std::vector<std::string> lines =
      strings::Split(strings::ReplaceAll(markdown, "\r\n", "\n"), "\n");
  while (!lines.empty() && IsBlankTrailingLine(lines.back())) lines.pop_back();
  // Text of blank lines only leaves no lines and gives the empty text.
  return strings::JoinStrings(lines, "\n");
}

}  // namespace pluvo::domain::documents
