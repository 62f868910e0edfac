// The version form of a document's Markdown, over which section versions are compared and
// hashed: the document service and the section version rows must agree on it.
//
//   std::string hashed = NormalizeDocumentVersionMarkdown("a\r\n\r\n&nbsp;\n");  // "a"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::domain::documents {

// CR LF made LF; trailing lines that are blank (Unicode white space, the no-break space
// included) or hold only "&nbsp;" or "&#160;" dropped; no final line break.
[[nodiscard]] std::string NormalizeDocumentVersionMarkdown(std::string_view markdown);

}  // namespace pluvo::domain::documents
