/*
 * Builds the stored Markdown form on top of the version form, which it takes from the domain
 * layer.
 */
#include "services/server/internal/service/documentrecords/document_markdown.h"

#include "packages/base/strings.h"
#include "services/server/internal/domain/documents/version_markdown.h"

namespace pluvo::service::documentrecords {
std::string NormalizeDocumentVersionMarkdown(std::string_view markdown) {
  return domain::documents::NormalizeDocumentVersionMarkdown(markdown);
}

std::string NormalizeWorkspaceDocumentMarkdown(std::string_view markdown) {
  std::string unix_breaks = strings::ReplaceAll(markdown, "\r\n", "\n");
  std::string normalized = NormalizeDocumentVersionMarkdown(unix_breaks);
  // The size test comes first so that back() is never called on empty text. "a\n" is one byte
  // longer than "a" and is kept; "a\n\n" is two longer and becomes "a".
  if (unix_breaks.size() == normalized.size() + 1 && unix_breaks.back() == '\n' &&
      strings::HasPrefix(unix_breaks, normalized)) {
    return unix_breaks;
  }
  return normalized;
}

}  // namespace pluvo::service::documentrecords
