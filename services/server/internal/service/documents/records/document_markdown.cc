/*
 * Turns CRLF into LF and strips blank lines from the end of Markdown; the workspace form differs
 * from the version form in keeping a single final line break.
 */
#include "services/server/internal/service/documents/records/document_markdown.h"

#include <vector>

#include "packages/base/strings.h"

namespace pluvo::service::documents::records {
namespace {

bool IsBlankTrailingLine(std::string_view line) {
  std::string_view trimmed = strings::TrimSpace(line);
  return trimmed.empty() || trimmed == "&nbsp;" || trimmed == "&#160;";
}

}  // namespace

std::string NormalizeDocumentVersionMarkdown(std::string_view markdown) {
  std::vector<std::string> lines =
      strings::Split(strings::ReplaceAll(markdown, "\r\n", "\n"), "\n");
  while (!lines.empty() && IsBlankTrailingLine(lines.back())) lines.pop_back();
  return strings::JoinStrings(lines, "\n");
}

std::string NormalizeWorkspaceDocumentMarkdown(std::string_view markdown) {
  std::string unix_breaks = strings::ReplaceAll(markdown, "\r\n", "\n");
  std::string normalized = NormalizeDocumentVersionMarkdown(unix_breaks);
  // True when the one thing stripped was a final line break: "a\n" comes back as it is, while
  // "a\n\n" gives "a". The size test comes first, so back() is not reached on empty text.
  if (unix_breaks.size() == normalized.size() + 1 && unix_breaks.back() == '\n' &&
      strings::HasPrefix(unix_breaks, normalized)) {
    return unix_breaks;
  }
  return normalized;
}

}  // namespace pluvo::service::documents::records
