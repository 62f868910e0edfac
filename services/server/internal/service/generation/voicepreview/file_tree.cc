/*
 * Answers whether a name is a file or a directory and hands out file bytes, over two backings: a
 * sorted map and a pair of lookup functions. Directories are not stored but inferred from longer
 * file names, and both trees report a missing name with the same sentinel.
 */
#include "services/server/internal/service/generation/voicepreview/file_tree.h"

namespace pluvo::service::generation::voicepreview {
namespace {

// "a" is a directory of "a/one.mp3" but not of "ab/c", because the byte after the prefix must be a
// slash. An empty name never counts as a directory.
bool IsDirectoryOf(std::string_view dir, std::string_view file) {
  return !dir.empty() && file.size() > dir.size() && file.starts_with(dir) &&
         file[dir.size()] == '/';
}

}  // namespace

const Error& ErrFileNotExist() {
  static const Error err = Sentinel("file does not exist", ErrorKind::kNotFound);
  return err;
}

Result<FileKind> MemoryFileTree::Stat(std::string_view name) const {
  if (files_.find(name) != files_.end()) return FileKind::kFile;
  // Names below a directory sort right after it plus "/".
  auto it = files_.lower_bound(std::string(name) + "/");
  if (it != files_.end() && IsDirectoryOf(name, it->first)) return FileKind::kDirectory;
  return ErrFileNotExist();
}

Result<std::string_view> MemoryFileTree::Read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return ErrFileNotExist();
  return std::string_view(it->second);
}

Result<FileKind> EmbeddedFileTree::Stat(std::string_view name) const {
  if (lookup_(name).has_value()) return FileKind::kFile;
  // The scan relies on no order of the names, unlike the map lookup above.
  for (std::string_view file : names_()) {
    if (IsDirectoryOf(name, file)) return FileKind::kDirectory;
  }
  return ErrFileNotExist();
}

Result<std::string_view> EmbeddedFileTree::Read(std::string_view name) const {
  std::optional<std::string_view> bytes = lookup_(name);
  if (!bytes.has_value()) return ErrFileNotExist();
  return *bytes;
}

}  // namespace pluvo::service::generation::voicepreview
