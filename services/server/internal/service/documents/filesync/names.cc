/*
 * Decides from names alone which tree entries count, and turns a path into its cleaned form and a
 * repeatable id. It touches no files and keeps no state, so equal input gives equal output. Ids
 * depend on the exact bytes of the path, so callers should normalise it first.
 */
#include "services/server/internal/service/documents/filesync/names.h"

#include <array>

#include "packages/base/strings.h"
#include "packages/markdownblocks/digests.h"
#include "services/server/internal/platform/fsutil/filename.h"

namespace pluvo::service::documents::filesync {
namespace {

// Editor backups, temporary files and partial downloads.
constexpr std::array<std::string_view, 5> kIgnoredSuffixes = {"~", ".tmp", ".temp", ".swp",
                                                              ".part"};

std::string TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool ShouldIgnoreWorkEntry(std::string_view name) {
  const std::string_view trimmed = strings::TrimSpace(name);
  // The blank test must come first: it guarantees that name has a first character for front().
  if (trimmed.empty() || name.front() == '.') return true;
  const std::string lower = strings::ToLowerASCII(name);
  if (lower == "thumbs.db") return true;
  for (std::string_view suffix : kIgnoredSuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

bool IsDocumentFile(std::string_view name) {
  // The last dot counts, so "a.md.part" has the extension ".part" and is no document.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return strings::ToLowerASCII(name.substr(dot)) == ".md";
}

bool IsMarkdownAsset(std::string_view filename, std::string_view media_type) {
  const std::string name = strings::ToLowerASCII(strings::TrimSpace(filename));
  if (name.ends_with(".md") || name.ends_with(".markdown")) return true;
  // The media type matters only when the name has neither ending.
  const std::string type = strings::ToLowerASCII(strings::TrimSpace(media_type));
  return type == "text/markdown" || type == "text/x-markdown";
}

std::string NormalizePath(std::string_view path) {
  std::string cleaned = TrimSlashes(platform::fsutil::CleanRelativeFilename(path));
  if (cleaned == ".") return "";
  return cleaned;
}

std::string DeterministicID(std::string_view prefix, std::string_view key, std::string_view path) {
  std::string input;
  input.reserve(key.size() + 1 + path.size());
  input.append(key);
  // The NUL keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would give the same
  // id.
  input.push_back('\0');
  input.append(path);
  return std::string(prefix) + markdownblocks::Sha1HexPrefix(input, 16);
}

}  // namespace pluvo::service::documents::filesync
