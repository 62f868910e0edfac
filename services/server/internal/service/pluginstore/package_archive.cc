/*
 * Reads plug-in ZIPs through libarchive, from memory or from the caller's descriptor by pread, to
 * count, extract or search entries. OpenZip builds the reader that NextHeader steps through; for a
 * file, the reader pulls bytes through callbacks that share one FileBlocks offset. Extraction
 * first collects the raw central-directory names on its own, then checks file entries against them
 * before WriteEntry stores anything. A declared size is held against a limit before the content is
 * read, and the content must then match it exactly. Hashing and copying bypass the reader and use
 * the raw archive bytes.
 */
#include "services/server/internal/service/pluginstore/package_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include "packages/base/archive_library.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::pluginstore {
using namespace ::pluvo::archivelib;
namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveCloser>;

// These messages are fixed texts without entry names; the tests compare some of them literally, so
// a changed wording shows up there.
Error InvalidZip() { return Error("invalid plugin ZIP"); }
Error UnsafeEntry() { return Error("unsafe plugin archive entry"); }
Error ExpandedTooLarge() { return Error("expanded plugin exceeds limits"); }
Error InvalidFile() { return Error("invalid plugin file"); }

// A file read by the archive reader in blocks at its own offset, so that only one block of
// the file is in memory at a time.
struct FileBlocks {
  int fd = -1;
  int64_t size = 0;
  int64_t offset = 0;
  std::array<char, 65536> block;
};

// Returns the number of bytes now in block, with 0 telling the reader that the file has ended. The
// pointer given out is good until the next call, which overwrites the same block.
la_ssize_t ReadBlock(struct archive* a, void* data, const void** out) {
  auto* file = static_cast<FileBlocks*>(data);
  ssize_t n;
  do {
    n = ::pread(file->fd, file->block.data(), file->block.size(), file->offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    archive_set_error(a, errno, "reading plugin archive");
    return ARCHIVE_FATAL;
  }
  file->offset += n;
  *out = file->block.data();
  return n;
}

la_int64_t SeekBlock(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* file = static_cast<FileBlocks*>(data);
  // Anything but SEEK_SET and SEEK_CUR counts from the end: with size 1000, offset -22 lands on
  // 978. A position past the end is accepted, and the next read there returns 0 bytes.
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->offset : file->size;
  if (base + offset < 0) return ARCHIVE_FATAL;
  file->offset = base + offset;
  return file->offset;
}

la_int64_t SkipBlock(struct archive*, void* data, la_int64_t request) {
  auto* file = static_cast<FileBlocks*>(data);
  // Skips at most to the end of the file and reports how far it got. The lower bound of 0 matters
  // after a seek past the end, where size - offset is negative and would move the offset
  // backwards.
  const int64_t skipped =
      std::max<int64_t>(0, std::min<int64_t>(request, file->size - file->offset));
  file->offset += skipped;
  return skipped;
}

// The reader and, for a file, the blocks it reads through (freed after the reader).
struct Zip {
  std::unique_ptr<FileBlocks> file;
  // Declared after file because members are destroyed in reverse order: the reader goes first,
  // while the FileBlocks its callbacks point to still exists.
  ArchiveHandle a;
  archive* get() const { return a.get(); }
};

// The central directory is the archive's own index of names and sizes; the seekable reader
// takes entries from it rather than trusting local headers.
Result<Zip> OpenZip(const ArchiveInput& archive) {
  PLUVO_TRY(LoadArchiveLibrary());
  Zip zip;
  zip.a.reset(archive_read_new());
  if (!zip.a) return InvalidZip();
  struct archive* a = zip.a.get();
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return InvalidZip();
  // A negative descriptor marks an in-memory archive. The reader borrows those bytes instead of
  // copying them, so they must stay alive as long as the returned Zip.
  if (archive.fd() < 0) {
    const std::string_view bytes = archive.bytes();
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return InvalidZip();
    return zip;
  }
  // Allocated on the heap so that the address registered as callback data stays the same when the
  // Zip is moved out to the caller.
  zip.file = std::make_unique<FileBlocks>();
  zip.file->fd = archive.fd();
  zip.file->size = archive.size();
  if (archive_read_set_callback_data(a, zip.file.get()) != ARCHIVE_OK ||
      archive_read_set_read_callback(a, ReadBlock) != ARCHIVE_OK ||
      archive_read_set_seek_callback(a, SeekBlock) != ARCHIVE_OK ||
      archive_read_set_skip_callback(a, SkipBlock) != ARCHIVE_OK ||
      archive_read_open1(a) != ARCHIVE_OK) {
    return InvalidZip();
  }
  return zip;
}

// ARCHIVE_WARN (a name that does not convert to the locale) still gives a usable entry.
int NextHeader(struct archive* a, struct archive_entry** entry) {
  // Moving to the next header also passes over content of the current entry that was not read, so
  // callers may simply continue. The entry belongs to the reader and is reused, so anything needed
  // later has to be copied out first.
  int r = archive_read_next_header(a, entry);
  return r == ARCHIVE_WARN ? ARCHIVE_OK : r;
}

std::string EntryName(struct archive_entry* entry) {
  // The UTF-8 form is null when the name cannot be converted; the raw name is then used. With
  // neither, the result is empty, which SafeEntryName refuses.
  const char* utf8 = archive_entry_pathname_utf8(entry);
  if (utf8 != nullptr) return utf8;
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : std::string();
}

// Reads at most size + 1 bytes, so a header that understates the content cannot make the
// reader take more.
Result<std::string> ReadEntry(struct archive* a, int64_t size) {
  std::string data;
  data.reserve(static_cast<size_t>(size));
  char buffer[65536];
  while (static_cast<int64_t>(data.size()) <= size) {
    // The extra byte is what exposes an overlong entry. For size 5 the first request is 6 bytes:
    // content of 6 ends the loop and fails the comparison below, while content of 5 leads to a
    // request for 1 more byte, which returns 0.
    size_t want = std::min(sizeof buffer, static_cast<size_t>(size + 1 - data.size()));
    la_ssize_t n = archive_read_data(a, buffer, want);
    if (n < 0) return InvalidFile();
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(data.size()) != size) return InvalidFile();
  return data;
}

// Copies the entry's content into a new file below dest in pieces, reading at most size + 1
// bytes as ReadEntry does. A file left behind by a failure goes with the extraction
// directory.
Error WriteEntry(struct archive* a, const ConfinedRoot& dest, const std::string& name,
                 int64_t size) {
  std::string parent = filepath::Dir(name);
  if (parent != ".") PLUVO_TRY(dest.MkdirAll(parent, 0700));
  // O_EXCL turns an already existing file into an error instead of overwriting it.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  char buffer[65536];
  int64_t copied = 0;
  while (copied <= size) {
    size_t want = std::min(sizeof buffer, static_cast<size_t>(size + 1 - copied));
    la_ssize_t n = archive_read_data(a, buffer, want);
    if (n < 0) return InvalidFile();
    if (n == 0) break;
    if (int code = WriteAll(fd.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      return SysError("write", name, code);
    }
    copied += n;
  }
  if (copied != size) return InvalidFile();
  // Sync and close are both checked because a write error may surface only there; closing
  // explicitly keeps the result that a destructor would drop.
  if (::fsync(fd.get()) != 0) return SysError("sync", name, errno);
  if (fd.Close() != 0) return SysError("close", name, errno);
  return Error();
}

// Little-endian read that starts at the highest byte: 34 12 with width 2 gives 0x12, then 0x1234.
// There is no bounds check, so the caller must have made sure that at + width lies within bytes.
uint64_t ReadLE(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

bool HasSignature(std::string_view bytes, size_t at, std::string_view signature) {
  // The first comparison guards the unsigned subtraction in the second, which would wrap for a
  // position past the end.
  return at <= bytes.size() && bytes.size() - at >= signature.size() &&
         bytes.substr(at, signature.size()) == signature;
}

// The names exactly as the central directory stores them. The reader rewrites some names
// (backslashes of archives made on other systems become slashes); comparing against these
// bytes lets such a name be refused instead of silently taking another path. Only the end
// records and the directory's headers are read.
Result<std::set<std::string>> StoredNames(const ArchiveInput& zip) {
  constexpr size_t kEndSize = 22;
  const uint64_t size = static_cast<uint64_t>(zip.size());
  if (size < kEndSize) return InvalidZip();
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within the
  // last 65557 bytes; smaller archives are read from 0.
  const uint64_t lowest = size > kEndSize + 65535 ? size - kEndSize - 65535 : 0;
  std::string tail;
  if (!zip.ReadAt(lowest, static_cast<size_t>(size - lowest), &tail) ||
      tail.size() != size - lowest) {
    return InvalidZip();
  }
  size_t end = std::string_view::npos;
  // Searches backwards for the last signature. The decrement happens inside the condition, so a
  // tail of exactly 22 bytes starts at 1 and still tests position 0.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (HasSignature(tail, at, "PK\x05\x06")) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return InvalidZip();
  uint64_t count = ReadLE(tail, end + 10, 2);
  uint64_t offset = ReadLE(tail, end + 16, 4);
  const uint64_t end_offset = lowest + end;
  // All bits set in either field means that the real value did not fit and stands in the 64-bit
  // record.
  if (count == 0xffff || offset == 0xffffffff) {
    // ZIP64: the locator just before the end record points at the 64-bit end record.
    std::string locator;
    if (end_offset < 20 || !zip.ReadAt(end_offset - 20, 20, &locator) ||
        !HasSignature(locator, 0, "PK\x06\x07")) {
      return InvalidZip();
    }
    uint64_t record = ReadLE(locator, 8, 8);
    std::string fields;
    // The order matters: size - record is computed only once record is known not to exceed size.
    if (record > size || size - record < 56 || !zip.ReadAt(record, 56, &fields) ||
        !HasSignature(fields, 0, "PK\x06\x06")) {
      return InvalidZip();
    }
    count = ReadLE(fields, 32, 8);
    offset = ReadLE(fields, 48, 8);
  }
  std::set<std::string> names;
  // Capping the offset keeps at <= size, so the subtractions in the loop cannot wrap; the length
  // check before each advance preserves this.
  uint64_t at = std::min<uint64_t>(offset, size);
  // The count comes from the archive and may be huge, so at most 129 headers are read, one past
  // the limit of 128. Names beyond that are missing from the set, and ExtractArchive refuses an
  // entry whose name is not in it.
  for (uint64_t i = 0; i < count && i <= kMaxPackageEntries; ++i) {
    std::string header;
    if (size - at < 46 || !zip.ReadAt(at, 46, &header) || header.size() != 46 ||
        !HasSignature(header, 0, "PK\x01\x02")) {
      return InvalidZip();
    }
    size_t name_len = ReadLE(header, 28, 2);
    size_t extra_len = ReadLE(header, 30, 2);
    size_t comment_len = ReadLE(header, 32, 2);
    if (size - at - 46 < name_len + extra_len + comment_len) return InvalidZip();
    std::string name;
    if (!zip.ReadAt(at + 46, name_len, &name) || name.size() != name_len) return InvalidZip();
    names.insert(std::move(name));
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

}  // namespace

bool SafeEntryName(std::string_view name) {
  // Clean keeps a lone ".", which names the extraction directory itself.
  return !name.empty() && name != "." && name[0] != '/' && filepath::Clean(name) == name &&
         !strings::HasPrefix(name, "..") &&
         name.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

// Reaching the end is not a failure: out is then shorter than n, or empty, and the result is still
// true. Callers that need an exact number of bytes must compare the size themselves.
bool ArchiveInput::ReadAt(uint64_t offset, size_t n, std::string* out) const {
  out->clear();
  if (fd_ < 0) {
    if (offset < bytes_.size()) *out = std::string(bytes_.substr(offset, n));
    return true;
  }
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out->data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out->resize(got);
  return true;
}

// Directories count too. For an archive over the limit the result is 129, not the true number, so
// it serves only for comparison with the limit.
Result<size_t> CountArchiveEntries(const ArchiveInput& archive) {
  PLUVO_ASSIGN_OR_RETURN(Zip a, OpenZip(archive));
  size_t count = 0;
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = NextHeader(a.get(), &entry)) == ARCHIVE_OK) {
    // Stop counting past the limit: the caller refuses the archive anyway.
    if (++count > kMaxPackageEntries) return count;
  }
  if (r != ARCHIVE_EOF) return InvalidZip();
  return count;
}

// Entries are checked and written one by one, so an error midway leaves the earlier files in dest.
// Directory entries are skipped before the name checks because their names are never used for a
// path.
Result<std::vector<std::string>> ExtractArchive(const ArchiveInput& archive,
                                                const ConfinedRoot& dest) {
  PLUVO_ASSIGN_OR_RETURN(std::set<std::string> stored, StoredNames(archive));
  PLUVO_ASSIGN_OR_RETURN(Zip a, OpenZip(archive));
  std::vector<std::string> files;
  std::set<std::string> seen;  // lower-cased names of earlier files
  int64_t expanded = 0;
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = NextHeader(a.get(), &entry)) == ARCHIVE_OK) {
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;  // created as files need them
    std::string name = EntryName(entry);
    std::string folded = strings::ToLower(name);
    // Comparing lower-cased names refuses "A.txt" followed by "a.txt", which would be one file on
    // a case-insensitive file system, and also guards installation.json in any spelling.
    if (!SafeEntryName(name) || !stored.contains(name) || type != AE_IFREG ||
        seen.contains(folded) || folded == "installation.json") {
      return UnsafeEntry();
    }
    seen.insert(folded);
    // An unset size counts as 0, and WriteEntry still asks for one byte, so such an entry passes
    // only if it is really empty.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Size is bounded before it is added, so the sum of two values of at most 128 MiB cannot
    // overflow.
    if (size < 0 || size > kMaxPackageBytes || expanded + size > kMaxPackageBytes) {
      return ExpandedTooLarge();
    }
    expanded += size;
    PLUVO_TRY(WriteEntry(a.get(), dest, name, size));
    files.push_back(std::move(name));
  }
  if (r != ARCHIVE_EOF) return InvalidZip();
  return files;
}

// No match at all is a success without any visit, so the caller has to notice that itself. The
// view given to visit refers to a string that is gone after the call; contents to be kept must be
// copied.
Error ForEachEntryNamed(const ArchiveInput& archive, std::string_view name, int64_t limit,
                        const std::function<Error(std::string_view)>& visit) {
  PLUVO_ASSIGN_OR_RETURN(Zip a, OpenZip(archive));
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = NextHeader(a.get(), &entry)) == ARCHIVE_OK) {
    if (EntryName(entry) != name) continue;
    // Unlike extraction, a missing size is an error here, as is a directory or link with the
    // requested name.
    if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) {
      return InvalidFile();
    }
    int64_t size = archive_entry_size(entry);
    if (size < 0 || size > limit) return ExpandedTooLarge();
    PLUVO_ASSIGN_OR_RETURN(std::string data, ReadEntry(a.get(), size));
    PLUVO_TRY(visit(data));
  }
  if (r != ARCHIVE_EOF) return InvalidZip();
  return Error();
}

Result<std::string> ArchiveSha256Hex(const ArchiveInput& archive) {
  if (archive.fd() < 0) return crypto::Sha256Hex(archive.bytes());
  crypto::Sha256Stream sha;
  if (!sha.ok()) return Error("sha256 unavailable");
  std::string piece;
  for (uint64_t at = 0; at < static_cast<uint64_t>(archive.size()); at += piece.size()) {
    // An empty piece means that the file ended before its stated size; without this test, at would
    // stop advancing and the loop would never end.
    if (!archive.ReadAt(at, 1 << 16, &piece) || piece.empty()) return InvalidZip();
    sha.Update(piece);
  }
  std::string digest = sha.HexDigest();
  if (digest.empty()) return Error("sha256 unavailable");
  return digest;
}

// An error midway leaves the pieces already written in fd.
Error CopyArchive(const ArchiveInput& archive, int fd) {
  if (archive.fd() < 0) {
    if (int code = WriteAll(fd, archive.bytes())) return SysError("write", "plugin archive", code);
    return Error();
  }
  std::string piece;
  for (uint64_t at = 0; at < static_cast<uint64_t>(archive.size()); at += piece.size()) {
    if (!archive.ReadAt(at, 1 << 16, &piece) || piece.empty()) return InvalidZip();
    if (int code = WriteAll(fd, piece)) return SysError("write", "plugin archive", code);
  }
  return Error();
}

}  // namespace pluvo::service::pluginstore
