// The two clean-ups of a document's Markdown: the version form, which section versions
// and content hashes are computed over, and the stored form of a document's content.
//
//   std::string hashed =
//       documentrecords::NormalizeDocumentVersionMarkdown("a\r\n\r\n&nbsp;\n");  // "a"
//   std::string stored =
//       documentrecords::NormalizeWorkspaceDocumentMarkdown("a\r\n");  // "a\n"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::documentrecords {

// CR LF made LF; trailing lines that are blank (Unicode white space, the no-break space
// included) or hold only "&nbsp;" or "&#160;" dropped; no final line break.
[[nodiscard]] std::string NormalizeDocumentVersionMarkdown(std::string_view markdown);

// CR LF made LF and the version form applied, except that a text whose only trailing
// blank part is one final line break keeps it.
[[nodiscard]] std::string NormalizeWorkspaceDocumentMarkdown(std::string_view markdown);

}  // namespace pluvo::service::documentrecords
