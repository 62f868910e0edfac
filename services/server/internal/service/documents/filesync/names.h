// The naming rules of an older project's Markdown tree: which entries a scan skips, which
// files are documents, which reference assets are Markdown, the cleaned relative paths
// and the ids derived from them.
//
//   if (filesync::ShouldIgnoreWorkEntry(name)) continue;   // ".git", "Thumbs.db", "a.md~"
//   std::string rel = filesync::NormalizePath("scenes//a.md/");     // "scenes/a.md"
//   std::string id = filesync::DeterministicID("doc-file-", project_id, rel);
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::documents::filesync {

// Blank names, hidden names, Thumbs.db in any case, and names ending (in any case) in
// "~", ".tmp", ".temp", ".swp" or ".part".
[[nodiscard]] bool ShouldIgnoreWorkEntry(std::string_view name);

// The extension from the last "." is ".md" in any case (".markdown" is not a document).
[[nodiscard]] bool IsDocumentFile(std::string_view name);

// A file name ending in ".md" or ".markdown", or the media type text/markdown or
// text/x-markdown (both trimmed, any case).
[[nodiscard]] bool IsMarkdownAsset(std::string_view filename, std::string_view media_type);

// The path cleaned as a safe relative file name, "/" trimmed at both ends; "." is "".
[[nodiscard]] std::string NormalizePath(std::string_view path);

// prefix + the first 16 hex digits of SHA-1(key NUL path): the same on every load.
[[nodiscard]] std::string DeterministicID(std::string_view prefix, std::string_view key,
                                          std::string_view path);

}  // namespace pluvo::service::documents::filesync
