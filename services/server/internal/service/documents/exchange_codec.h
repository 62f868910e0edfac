// The document exchange file: one document outside any project, as JSON, as YAML, or as
// Markdown under a YAML front matter, all holding the stored snapshot (document_snapshot.h);
// a plain Markdown file is read too. Decoding bounds the file (32 MiB of UTF-8, one YAML
// document, 100,000 nodes, 64 levels), refuses what YAML could smuggle past the snapshot
// record (aliases, merge keys, custom tags, floats, timestamps, undeclared keys) and
// insists on the body's canonical block form. Pure functions: no state, no lock, no I/O.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string text, EncodeDocumentExchange("yaml", snapshot));
//   PLUVO_ASSIGN_OR_RETURN(DocumentContentSnapshot back,
//                          DecodeDocumentExchange("第一集.yaml", text));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documents/document_snapshot.h"

namespace pluvo::service::documents {

inline constexpr size_t kMaxExchangeFileBytes = 32 * 1024 * 1024;

// The file's text for the format word "json", "yaml" or "markdown" (compared exactly);
// any other word fails with "不支持的导出格式".
[[nodiscard]] Result<std::string> EncodeDocumentExchange(std::string_view format,
                                                         const DocumentContentSnapshot& snapshot);

// The snapshot a file holds. The file name picks the encoding by its extension and, for a
// plain Markdown file, gives the title. Every refusal is a plain error with a text meant for
// the user; callers wrap it. asset_ids_present, when given, tells whether the file carried
// an assetIds list (an empty one included).
[[nodiscard]] Result<DocumentContentSnapshot> DecodeDocumentExchange(
    std::string_view filename, std::string_view content, bool* asset_ids_present = nullptr);

// What a plain Markdown file (no front matter) decodes to before its text is split into
// blocks: the title its name gives and the fewest bytes of text the decode keeps (every line
// but its marker lines). None for any other file, and for one the decode refuses outright.
struct PlainMarkdownFile {
  std::string title;
  size_t text_floor = 0;
};
[[nodiscard]] std::optional<PlainMarkdownFile> ReadPlainMarkdownFile(std::string_view filename,
                                                                     std::string_view content);

// One JSON or YAML object read into *out under the value rules of the exchange file.
[[nodiscard]] Error DecodeExchangeObject(std::string_view text, DocumentContentSnapshot* out);

// The section markers of imported Markdown: outside code fences, every line that carries a
// marker comment must be one canonical marker line whose id no earlier line used.
[[nodiscard]] Error ValidateExchangeAnchors(std::string_view markdown);

}  // namespace pluvo::service::documents
