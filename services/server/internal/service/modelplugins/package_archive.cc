/*
 * Reads plug-in ZIP archives held in memory: counts their entries, extracts them under a confined
 * root, or hands the content of entries with a given name to a callback. All three walk the
 * archive with OpenZip and NextHeader, and content comes through ReadEntry, which insists on the
 * declared size. Extraction first parses the central directory itself, so that a name from
 * libarchive can be compared with the stored bytes before its file is written. A failure partway
 * leaves the files already written in place.
 */
#include "services/server/internal/service/modelplugins/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::modelplugins {
namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveCloser>;

Error InvalidZip() { return Error("invalid plugin ZIP"); }
Error UnsafeEntry() { return Error("unsafe plugin archive entry"); }
Error ExpandedTooLarge() { return Error("expanded plugin exceeds limits"); }
Error InvalidFile() { return Error("invalid plugin file"); }

// The central directory is the archive's own index of names and sizes; the seekable reader
// takes entries from it rather than trusting local headers.
Result<ArchiveHandle> OpenZip(std::string_view archive) {
  ArchiveHandle a(archive_read_new());
  if (!a) return InvalidZip();
  // libarchive reads the caller's bytes in place, so they must outlive the handle.
  if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return InvalidZip();
  }
  return a;
}

// ARCHIVE_WARN (a name that does not convert to the locale) still gives a usable entry.
int NextHeader(struct archive* a, struct archive_entry** entry) {
  // The callers' loops go on only with ARCHIVE_OK and take any end but ARCHIVE_EOF for a broken
  // ZIP, so a warning passed through would refuse the archive.
  int r = archive_read_next_header(a, entry);
  return r == ARCHIVE_WARN ? ARCHIVE_OK : r;
}

std::string EntryName(struct archive_entry* entry) {
  // The UTF-8 form is tried first, then the raw one; with neither, the empty name is one that
  // SafeEntryName refuses.
  const char* utf8 = archive_entry_pathname_utf8(entry);
  if (utf8 != nullptr) return utf8;
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : std::string();
}

// Reads at most size + 1 bytes, so a header that understates the content cannot make the
// reader take more.
Result<std::string> ReadEntry(struct archive* a, int64_t size) {
  std::string data;
  // The callers have already refused negative and oversized values, so this reservation stays
  // bounded.
  data.reserve(static_cast<size_t>(size));
  char buffer[65536];
  while (static_cast<int64_t>(data.size()) <= size) {
    // For a size of 10 the first read asks for 11 bytes. Getting 11 ends the loop and fails the
    // check below; getting 10 leads to a read of 1 more, which must find the end.
    size_t want = std::min(sizeof buffer, static_cast<size_t>(size + 1 - data.size()));
    la_ssize_t n = archive_read_data(a, buffer, want);
    if (n < 0) return InvalidFile();
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(data.size()) != size) return InvalidFile();
  return data;
}

Error WriteEntry(const ConfinedRoot& dest, const std::string& name, std::string_view data) {
  std::string parent = filepath::Dir(name);
  // Dir gives "." for a name without a folder, which needs no directory made.
  if (parent != ".") PLUVO_TRY(dest.MkdirAll(parent, 0700));
  // O_EXCL fails on a file that already exists instead of overwriting it.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (int code = WriteAll(fd.get(), data)) return SysError("write", name, code);
  if (::fsync(fd.get()) != 0) return SysError("sync", name, errno);
  if (fd.Close() != 0) return SysError("close", name, errno);
  return Error();
}

uint64_t ReadLE(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  // Goes from the highest byte down: the bytes 34 12 (hex) give 0x12, then 0x1234.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

bool HasSignature(std::string_view bytes, size_t at, std::string_view signature) {
  // The first test keeps the unsigned subtraction from wrapping when at lies past the end.
  return at <= bytes.size() && bytes.size() - at >= signature.size() &&
         bytes.substr(at, signature.size()) == signature;
}

// The names exactly as the central directory stores them. The reader rewrites some names
// (backslashes of archives made on other systems become slashes); comparing against these
// bytes lets such a name be refused instead of silently taking another path.
Result<std::set<std::string>> StoredNames(std::string_view zip) {
  constexpr size_t kEndSize = 22;
  if (zip.size() < kEndSize) return InvalidZip();
  size_t end = std::string_view::npos;
  // The end record is 22 bytes and its trailing comment at most 65535, so only that much of the
  // tail is searched.
  size_t lowest = zip.size() > kEndSize + 65535 ? zip.size() - kEndSize - 65535 : 0;
  // Searches backwards, lowering at inside the test so that offset 0 is reached without wrapping:
  // a 22-byte archive starts at 1 and tests only 0.
  for (size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (HasSignature(zip, at, "PK\x05\x06")) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return InvalidZip();
  uint64_t count = ReadLE(zip, end + 10, 2);
  uint64_t offset = ReadLE(zip, end + 16, 4);
  if (count == 0xffff || offset == 0xffffffff) {
    // ZIP64: the locator just before the end record points at the 64-bit end record.
    if (end < 20 || !HasSignature(zip, end - 20, "PK\x06\x07")) return InvalidZip();
    uint64_t record = ReadLE(zip, end - 20 + 8, 8);
    // 56 bytes cover both fields read below, the later one being 8 bytes at 48.
    if (record > zip.size() || zip.size() - record < 56 ||
        !HasSignature(zip, static_cast<size_t>(record), "PK\x06\x06")) {
      return InvalidZip();
    }
    count = ReadLE(zip, static_cast<size_t>(record) + 32, 8);
    offset = ReadLE(zip, static_cast<size_t>(record) + 48, 8);
  }
  std::set<std::string> names;
  // Clamped so that the subtractions below cannot wrap; an offset past the end leaves 0 bytes and
  // is refused as an invalid ZIP.
  size_t at = static_cast<size_t>(std::min<uint64_t>(offset, zip.size()));
  // Stops one entry past the limit whatever count claims, which may be a 64-bit number.
  for (uint64_t i = 0; i < count && i <= kMaxPackageEntries; ++i) {
    if (zip.size() - at < 46 || !HasSignature(zip, at, "PK\x01\x02")) return InvalidZip();
    size_t name_len = ReadLE(zip, at + 28, 2);
    size_t extra_len = ReadLE(zip, at + 30, 2);
    size_t comment_len = ReadLE(zip, at + 32, 2);
    if (zip.size() - at - 46 < name_len + extra_len + comment_len) return InvalidZip();
    names.emplace(zip.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

}  // namespace

// Comparing with Clean refuses "a//b", "a/../b" and "a/". It leaves "../x" as it is, hence the
// prefix test, which also refuses a plain "..x". The explicit length 3 puts the NUL byte into the
// refused set.
bool SafeEntryName(std::string_view name) {
  // Clean keeps a lone ".", which names the extraction directory itself.
  return !name.empty() && name != "." && name[0] != '/' && filepath::Clean(name) == name &&
         !strings::HasPrefix(name, "..") &&
         name.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

Result<size_t> CountArchiveEntries(std::string_view archive) {
  PLUVO_ASSIGN_OR_RETURN(ArchiveHandle a, OpenZip(archive));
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

Result<std::vector<std::string>> ExtractArchive(std::string_view archive,
                                                const ConfinedRoot& dest) {
  PLUVO_ASSIGN_OR_RETURN(std::set<std::string> stored, StoredNames(archive));
  PLUVO_ASSIGN_OR_RETURN(ArchiveHandle a, OpenZip(archive));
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
    // Folding the case refuses "A.txt" beside "a.txt", which would be one file on a
    // case-insensitive file system. The reserved name is refused only at the top level;
    // "sub/installation.json" passes.
    if (!SafeEntryName(name) || !stored.contains(name) || type != AE_IFREG ||
        seen.contains(folded) || folded == "installation.json") {
      return UnsafeEntry();
    }
    seen.insert(folded);
    // An unset size counts as 0, so such an entry passes only when it is empty.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Tested before anything is read; with both terms already within the limit, the sum cannot
    // overflow.
    if (size < 0 || size > kMaxPackageBytes || expanded + size > kMaxPackageBytes) {
      return ExpandedTooLarge();
    }
    expanded += size;
    PLUVO_ASSIGN_OR_RETURN(std::string data, ReadEntry(a.get(), size));
    PLUVO_TRY(WriteEntry(dest, name, data));
    files.push_back(std::move(name));
  }
  if (r != ARCHIVE_EOF) return InvalidZip();
  return files;
}

Error ForEachEntryNamed(std::string_view archive, std::string_view name, int64_t limit,
                        const std::function<Error(std::string_view)>& visit) {
  PLUVO_ASSIGN_OR_RETURN(ArchiveHandle a, OpenZip(archive));
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = NextHeader(a.get(), &entry)) == ARCHIVE_OK) {
    // The walk goes on after a match, so duplicates of the name are each visited.
    if (EntryName(entry) != name) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) {
      return InvalidFile();
    }
    int64_t size = archive_entry_size(entry);
    // The limit holds for each matching entry, not for their sum.
    if (size < 0 || size > limit) return ExpandedTooLarge();
    PLUVO_ASSIGN_OR_RETURN(std::string data, ReadEntry(a.get(), size));
    // The view is valid only during the call, and an error from visit ends the walk and is
    // returned.
    PLUVO_TRY(visit(data));
  }
  if (r != ARCHIVE_EOF) return InvalidZip();
  return Error();
}

}  // namespace pluvo::service::modelplugins
