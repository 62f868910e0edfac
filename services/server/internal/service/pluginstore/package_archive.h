// Plug-in ZIP archives, in memory or in a file: the entry count, and the extraction of the
// entries into an installation's directory with every entry checked first (names, types,
// declared and actual sizes), so that no entry can name a path outside the package, replace
// its record or expand beyond the limits. A file is read in pieces and never held whole.
//
//   PLUVO_ASSIGN_OR_RETURN(size_t entries, CountArchiveEntries(bytes));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> files,
//                          ExtractArchive(ArchiveInput::File(fd, size), dir));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/result.h"

namespace pluvo::service::pluginstore {

inline constexpr int64_t kMaxPackageBytes = 128 << 20;
inline constexpr size_t kMaxPackageEntries = 128;

// Where an archive's bytes are: a text in memory, or a regular file read at its own offsets
// (the descriptor stays the caller's and its file position is not used). Either way the
// bytes must outlive the input.
class ArchiveInput {
 public:
  ArchiveInput(std::string_view bytes) : bytes_(bytes) {}    // NOLINT: a text is an archive
  ArchiveInput(const std::string& bytes) : bytes_(bytes) {}  // NOLINT
  ArchiveInput(const char* bytes) : bytes_(bytes) {}         // NOLINT
  static ArchiveInput File(int fd, int64_t size) { return ArchiveInput(fd, size); }

  int fd() const { return fd_; }
  std::string_view bytes() const { return bytes_; }
  int64_t size() const { return fd_ >= 0 ? size_ : static_cast<int64_t>(bytes_.size()); }
  // The bytes from offset on, at most n of them; false when the file cannot be read.
  bool ReadAt(uint64_t offset, size_t n, std::string* out) const;

 private:
  ArchiveInput(int fd, int64_t size) : fd_(fd), size_(size) {}

  std::string_view bytes_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// "invalid plugin ZIP" for anything that is not a readable ZIP archive.
Result<size_t> CountArchiveEntries(const ArchiveInput& archive);

// Writes every file entry below dest (directories 0700, files 0600) and returns the names
// of the non-directory entries as stored, in archive order.
Result<std::vector<std::string>> ExtractArchive(const ArchiveInput& archive,
                                                const ConfinedRoot& dest);

// Hands the contents of every file entry whose stored name is exactly name to visit, in
// archive order, each at most limit bytes and one at a time (a small archive may repeat a
// large entry many times); stops at the first error of visit. Nothing is written anywhere.
Error ForEachEntryNamed(const ArchiveInput& archive, std::string_view name, int64_t limit,
                        const std::function<Error(std::string_view)>& visit);

// The archive's SHA-256 as 64 lowercase hex digits.
Result<std::string> ArchiveSha256Hex(const ArchiveInput& archive);

// Writes the whole archive to fd.
Error CopyArchive(const ArchiveInput& archive, int fd);

// Whether an entry name may be extracted: relative, clean, not "." itself, without "..", "\",
// ":" or NUL.
bool SafeEntryName(std::string_view name);

}  // namespace pluvo::service::pluginstore
