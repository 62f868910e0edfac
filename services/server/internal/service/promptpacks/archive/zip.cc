// ParseZip: the entry checks run over the archive's own directory, and every size limit is
// counted on the bytes actually read, so a header that understates an entry gains nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "packages/base/archive_library.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"

namespace pluvo::service::promptpacks::archive {
using namespace ::pluvo::archivelib;
namespace {

// Turns a ZIP pack, held in memory or behind a file descriptor, into a Bundle. StoredNames first
// collects the names from the central directory; ReadZip then walks the entries with libarchive,
// takes the stored name at the same index, and applies the path, duplicate, link and size checks
// before an entry enters the MemoryTree that ParseFS finally parses. Members below resources/ pass
// through a ContentSink, which hashes them as they stream and leaves their bytes in memory or in a
// staging file. Both sources share this path: a ZipBytes serves the directory scan, and an
// OpenReader opens libarchive on the same archive.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error Unsafe() { return Errorf("%w: unsafe or duplicate archive entry", ErrInvalidPack()); }
Error OpenFailed(std::string_view why) {
  return Errorf("%w: opening zip: %w", ErrInvalidPack(), Error(std::string(why)));
}

// Starts at the highest byte and shifts down to the lowest: bytes 34 12 with width 2 give 0x12,
// then 0x1234. There is no bounds check here, so the caller must know that at + width lies inside
// bytes; width is at most 8.
uint64_t ReadLE(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

bool HasSignature(std::string_view bytes, uint64_t at, std::string_view signature) {
  // Testing at against the size first keeps the subtraction from wrapping, so an offset taken from
  // the archive may have any 64-bit value.
  return at <= bytes.size() && bytes.size() - at >= signature.size() &&
         bytes.substr(at, signature.size()) == signature;
}

// The bytes of an archive, in memory or in a file; only the pieces asked for are read.
class ZipBytes {
 public:
  virtual ~ZipBytes() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at offset at, or a failure.
  virtual Result<std::string> ReadAt(uint64_t at, uint64_t n) const = 0;
};

class MemoryZip : public ZipBytes {
 public:
  // Only a view is kept, so the caller's bytes must outlive this object.
  explicit MemoryZip(std::string_view zip) : zip_(zip) {}
  uint64_t Size() const override { return zip_.size(); }
  Result<std::string> ReadAt(uint64_t at, uint64_t n) const override {
    // Written as a subtraction because at + n could wrap around for offsets read from a zip64
    // record.
    if (at > zip_.size() || zip_.size() - at < n) return OpenFailed("truncated");
    return std::string(zip_.substr(at, n));
  }

 private:
  std::string_view zip_;
};

class FileZip : public ZipBytes {
 public:
  // The descriptor is borrowed and is not closed here. size is the length at the time of the call
  // and bounds each later read.
  FileZip(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<std::string> ReadAt(uint64_t at, uint64_t n) const override {
    if (at > size_ || size_ - at < n) return OpenFailed("truncated");
    std::string out(n, '\0');
    // pread may return fewer bytes than asked for, so the loop goes on until n are there. Getting
    // 0 before that means the file has become shorter than size_, which is reported as truncation.
    for (uint64_t done = 0; done < n;) {
      const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return SysError("read", "pack archive", errno);
      if (got == 0) return OpenFailed("truncated");
      done += static_cast<uint64_t>(got);
    }
    return out;
  }

 private:
  int fd_;
  uint64_t size_;
};

// The central directory is held whole while names are checked; beyond this an archive is
// refused rather than read (far above what the entry bound of a pack lets through).
constexpr uint64_t kMaxCentralDirectoryBytes = uint64_t{32} << 20;

// The entry names exactly as the central directory stores them, in directory order. The
// reader rewrites some names (a backslash becomes a slash), so the checks look at these.
Result<std::vector<std::string>> StoredNames(const ZipBytes& zip) {
  constexpr uint64_t kEndSize = 22;
  const uint64_t size = zip.Size();
  if (size < kEndSize) return OpenFailed("no end of central directory");
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within the
  // last 65557 bytes. For a file of 100000 bytes the tail starts at 34443; a file of 65557 bytes
  // or less is read whole.
  const uint64_t tail_at = size > kEndSize + 65535 ? size - kEndSize - 65535 : 0;
  PLUVO_ASSIGN_OR_RETURN(std::string tail, zip.ReadAt(tail_at, size - tail_at));
  size_t end = std::string_view::npos;
  // Searches backwards, so the last signature in the file wins. The first position tried is
  // tail.size() - 22, which leaves room for the whole fixed record and keeps the ReadLE calls
  // below in bounds. With a tail of exactly 22 bytes only position 0 is tried.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (HasSignature(tail, at, "PK\x05\x06")) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return OpenFailed("no end of central directory");
  const uint64_t end_at = tail_at + end;
  uint64_t count = ReadLE(tail, end + 10, 2);
  uint64_t offset = ReadLE(tail, end + 16, 4);
  // A field filled with ones means that the real value is in the zip64 record. The 20-byte locator
  // sits directly before the end record and holds that record's position at its byte 8.
  if (count == 0xffff || offset == 0xffffffff) {
    if (end_at < 20) return OpenFailed("bad zip64");
    Result<std::string> locator = zip.ReadAt(end_at - 20, 20);
    if (!locator.ok() || !HasSignature(*locator, 0, "PK\x06\x07")) return OpenFailed("bad zip64");
    const uint64_t record_at = ReadLE(*locator, 8, 8);
    Result<std::string> record = zip.ReadAt(record_at, 56);
    if (!record.ok() || !HasSignature(*record, 0, "PK\x06\x06")) return OpenFailed("bad zip64");
    count = ReadLE(*record, 32, 8);
    offset = ReadLE(*record, 48, 8);
  }
  // Must come before the next test: with offset beyond end_at the subtraction there would wrap.
  if (offset > end_at) return OpenFailed("bad central directory");
  if (end_at - offset > kMaxCentralDirectoryBytes) {
    return Errorf("%w: central directory is too large", ErrInvalidPack());
  }
  // The slice reaches up to the end record, so for zip64 it also holds the zip64 record and
  // locator. That does no harm, as the loop reads count headers and ignores what follows them.
  PLUVO_ASSIGN_OR_RETURN(std::string directory, zip.ReadAt(offset, end_at - offset));
  std::vector<std::string> names;
  uint64_t at = 0;
  // count comes from the archive and is not used to reserve memory. Each round needs at least 46
  // bytes of directory, so a huge count fails once the bytes run out, after at most 729444 names
  // for 32 MiB.
  for (uint64_t i = 0; i < count; ++i) {
    if (at > directory.size() || directory.size() - at < 46 ||
        !HasSignature(directory, at, "PK\x01\x02")) {
      return OpenFailed("bad central directory");
    }
    const size_t name_len = ReadLE(directory, at + 28, 2);
    const size_t extra_len = ReadLE(directory, at + 30, 2);
    const size_t comment_len = ReadLE(directory, at + 32, 2);
    // Each length is at most 65535, so the sum cannot overflow. This test is what keeps the name
    // inside the directory and at within its size for the next round.
    if (directory.size() - at - 46 < name_len + extra_len + comment_len) {
      return OpenFailed("bad central directory");
    }
    names.emplace_back(directory.substr(at + 46, name_len));
    // Steps over the whole header: for "pack.json" without extra data or comment that is 46 + 9 =
    // 55 bytes.
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

// libarchive reads a file archive through these, a block at a time.
struct FileReader {
  int fd = -1;
  int64_t size = 0;
  int64_t position = 0;
  char block[65536];
};

// Returning 0 tells libarchive that the input has ended. The buffer handed out is the reader's own
// block, so its content lasts only until the next call.
la_ssize_t ReadFileBlock(struct archive*, void* data, const void** buffer) {
  auto* r = static_cast<FileReader*>(data);
  for (;;) {
    const ssize_t n = ::pread(r->fd, r->block, sizeof r->block, static_cast<off_t>(r->position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    r->position += n;
    *buffer = r->block;
    return n;
  }
}

// Only moves the position that ReadFileBlock passes to pread; the descriptor's own offset is
// untouched. With size 1000, SEEK_END and offset -22 give 978, while -1001 would land before the
// start and is refused.
la_int64_t SeekFile(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* r = static_cast<FileReader*>(data);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->position : r->size;
  if (offset < -base) return ARCHIVE_FATAL;
  r->position = base + offset;
  return r->position;
}

la_int64_t SkipFile(struct archive*, void* data, la_int64_t request) {
  auto* r = static_cast<FileReader*>(data);
  // Clamped to what is left of the file and never negative: at position 900 of 1000, a request of
  // 500 skips 100.
  const int64_t skipped = std::max<int64_t>(0, std::min<int64_t>(request, r->size - r->position));
  r->position += skipped;
  return skipped;
}

// One trailing slash is dropped first, since directory entries carry it; "/" alone then becomes
// empty and is refused. The root may be named "." or "./", but a dot part inside a longer name, as
// in "a/../b" or "./a", is refused.
bool ValidRelativePath(std::string_view name) {
  if (strings::HasSuffix(name, "/")) name.remove_suffix(1);
  if (name == ".") return true;
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string_view::npos) return false;
  for (std::string_view part : strings::Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Only these places are parsed; other files are read for their size alone.
bool Kept(std::string_view path) {
  // The prefixes include the slash, so a plain file called "resources" or a path such as
  // "promptsx/a" is not kept.
  return path == "pack.json" || strings::HasPrefix(path, "prompts/") ||
         strings::HasPrefix(path, "skills/") || strings::HasPrefix(path, "flows/") ||
         strings::HasPrefix(path, "resources/") || strings::HasPrefix(path, "instructions/");
}

// The files of an archive that passed the entry checks.
class MemoryTree : public FileTree {
 public:
  // Records the path and all its parents: "prompts/a/b" adds "prompts/a/b", "prompts/a" and
  // "prompts". List therefore works for archives that have no directory entries of their own. The
  // root "." adds nothing.
  void AddDir(std::string path) {
    while (!path.empty() && path != ".") {
      dirs_.insert(path);
      const size_t slash = path.rfind('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
  }
  void AddFile(const std::string& path, std::string data) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) AddDir(path.substr(0, slash));
    files_[path] = std::move(data);
  }

  // A member below resources/, measured as it was read.
  void AddContent(const std::string& path, ResourceFile content) {
    // The empty entry in files_ only makes List show the member; the bytes live in contents_.
    AddFile(path, "");
    contents_[path] = std::move(content);
  }

  Result<std::string> ReadFile(std::string_view path, int64_t limit) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return ErrTreeMissing();
    // contents_ has to be asked first, because files_ holds just the empty placeholder for a
    // resource. Once ReadContent has taken the resource, that placeholder is all that is left and
    // this returns an empty string.
    if (auto content = contents_.find(it->first); content != contents_.end()) {
      if (content->second.staged_path.empty()) {
        return content->second.data.substr(0, static_cast<size_t>(limit));
      }
      return ReadStaged(content->second.staged_path, limit);
    }
    return it->second.substr(0, static_cast<size_t>(limit));
  }

  // Hands the content over rather than copying it: each resource is read once.
  Result<ResourceFile> ReadContent(std::string_view path, int64_t limit) const override {
    auto it = contents_.find(std::string(path));
    if (it == contents_.end()) return FileTree::ReadContent(path, limit);
    ResourceFile out = std::move(it->second);
    contents_.erase(it);
    // Past the limit the content is cut there, as a read of limit bytes would give it; what
    // is cut can match no declaration, so its digest is left unknown.
    if (out.measured->size > limit) {
      ContentDigest& cut = *out.measured;
      cut.size = limit;
      cut.sha256.clear();
      cut.head.resize(std::min(cut.head.size(), static_cast<size_t>(limit)));
      // Only bytes in memory are shortened. A staged file keeps its full length on disk, while its
      // measured size says limit.
      if (out.staged_path.empty()) out.data.resize(static_cast<size_t>(limit));
    }
    return out;
  }

  Result<std::vector<TreeItem>> List(std::string_view dir) const override {
    if (dirs_.count(std::string(dir)) == 0) return ErrTreeMissing();
    const std::string prefix = std::string(dir) + "/";
    // The map sorts the names and holds each one once.
    std::map<std::string, bool> items;  // name -> directory
    auto take = [&](const std::string& path, bool directory) {
      if (!strings::HasPrefix(path, prefix)) return;
      const std::string rest = path.substr(prefix.size());
      // Keeps direct children only: for "prompts", "prompts/a.md" gives "a.md", while
      // "prompts/x/b.md" is dropped here and "x" comes from dirs_.
      if (rest.empty() || rest.find('/') != std::string::npos) return;
      items[rest] = directory;
    };
    for (const auto& [path, data] : files_) take(path, false);
    // Runs after the files, so a name present as both is listed as a directory.
    for (const std::string& d : dirs_) take(d, true);
    std::vector<TreeItem> out;
    for (const auto& [name, directory] : items) {
      out.push_back(TreeItem{.name = name, .directory = directory, .regular = !directory});
    }
    return out;
  }

 private:
  static Result<std::string> ReadStaged(const std::string& path, int64_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return SysError("open", path, errno);
    std::string out;
    char buffer[65536];
    // Reads until limit bytes are there or the file ends; a shorter file is not an error.
    while (static_cast<int64_t>(out.size()) < limit) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(sizeof buffer, limit - static_cast<int64_t>(out.size())));
      const ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("read", path, errno);
      if (n == 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  // Mutable because ReadContent is const yet removes the entry it hands over.
  mutable std::map<std::string, ResourceFile> contents_;
};

// A resource member as it streams by: hashed, its first bytes kept for sniffing, and the
// bytes appended to memory or written to the member's staging file.
class ContentSink {
 public:
  // A negative staging_dir keeps the bytes in memory.
  static Result<ContentSink> Open(int staging_dir, size_t index) {
    ContentSink sink;
    if (!sink.digest_.ok()) return Error("sha-256 is unavailable");
    if (staging_dir >= 0) {
      // The file is named after the entry's index, so no text from the archive becomes part of a
      // path on disk. O_EXCL makes the open fail if that name already exists in the directory,
      // instead of overwriting it.
      sink.name_ = Sprintf("member-%d", index);
      sink.fd_ = UniqueFd(
          ::openat(staging_dir, sink.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!sink.fd_) return SysError("open", "staged resource", errno);
    }
    return sink;
  }

  Error Write(std::string_view bytes) {
    digest_.Update(bytes);
    if (head_.size() < kSniffBytes) {
      // Tops head_ up to kSniffBytes across calls, so it does not matter how the member is split
      // into blocks.
      head_.append(bytes.substr(0, std::min(bytes.size(), kSniffBytes - head_.size())));
    }
    size_ += static_cast<int64_t>(bytes.size());
    if (!fd_) {
      data_.append(bytes);
      return Error();
    }
    if (int code = WriteAll(fd_.get(), bytes)) return SysError("write", "staged resource", code);
    return Error();
  }

  // The content, in memory or named by the staged file below staging_path.
  Result<ResourceFile> Finish(std::string_view staging_path) {
    std::string sha256 = digest_.HexDigest();
    if (sha256.empty()) return Error("sha-256 failed");
    ResourceFile out;
    out.measured =
        ContentDigest{.sha256 = std::move(sha256), .size = size_, .head = std::move(head_)};
    if (fd_) {
      // A failed write may only show when the file is closed, so the result counts before the path
      // is handed out.
      if (fd_.Close() != 0) return SysError("close", "staged resource", errno);
      out.staged_path = std::string(staging_path) + "/" + name_;
    } else {
      out.data = std::move(data_);
    }
    return out;
  }

 private:
  crypto::Sha256Stream digest_;
  // Empty when the bytes stay in memory; Write and Finish choose their branch by it.
  UniqueFd fd_;
  std::string name_;
  std::string head_;
  std::string data_;
  int64_t size_ = 0;
};

}  // namespace

namespace {

// An opened reader over the archive, or a failure.
using OpenReader = std::function<int(struct archive*)>;

// An empty staging_path keeps resources in memory; otherwise the directory must already exist. The
// files made in it are not removed here, even when a later entry fails.
Result<Bundle> ReadZip(const Context& ctx, const ZipBytes& zip, const OpenReader& open,
                       std::string_view staging_path = "") {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> stored, StoredNames(zip));
  UniqueFd staging;
  if (!staging_path.empty()) {
    // Held open so that every member file is created relative to this one directory. O_NOFOLLOW
    // refuses a symbolic link as the last part of the path.
    staging = UniqueFd(
        ::open(std::string(staging_path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging) return SysError("open", "resource staging directory", errno);
  }
  PLUVO_TRY(LoadArchiveLibrary());
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      open(a.get()) != ARCHIVE_OK) {
    return OpenFailed(a ? archive_error_string(a.get()) ? archive_error_string(a.get())
                                                        : "unreadable"
                        : "no reader");
  }

  MemoryTree tree;
  std::set<std::string> seen;
  int64_t total = 0;
  for (size_t index = 0;; ++index) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return OpenFailed(why != nullptr ? why : "unreadable entry");
    }
    // Guards the index below: without it an entry more than the directory lists would read past
    // the end of stored.
    if (index >= stored.size()) return OpenFailed("entry outside the central directory");
    const std::string& name = stored[index];
    if (!ValidRelativePath(name) || !seen.insert(name).second ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return Unsafe();
    }
    // An early refusal on the declared size, before any data is unpacked. An entry that declares
    // less, or nothing, is caught by the count in the read loop.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntryBytes) {
      return Errorf("%w: oversized archive entry", ErrInvalidPack());
    }

    const bool directory =
        archive_entry_filetype(entry) == AE_IFDIR || strings::HasSuffix(name, "/");
    std::string path = name;
    if (strings::HasSuffix(path, "/")) path.pop_back();
    const bool keep = !directory && Kept(path);
    const bool content = keep && strings::HasPrefix(path, "resources/");
    std::optional<ContentSink> sink;
    if (content) {
      PLUVO_ASSIGN_OR_RETURN(ContentSink opened,
                             ContentSink::Open(staging ? staging.get() : -1, index));
      sink.emplace(std::move(opened));
    }
    std::string data;
    int64_t read = 0;
    char buffer[65536];
    // Asks for at most one byte more than the limit. That extra byte tells an entry of exactly
    // kMaxEntryBytes, which passes, from a longer one, which stops the loop and is refused below.
    while (read <= kMaxEntryBytes) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(sizeof buffer, kMaxEntryBytes + 1 - read));
      const la_ssize_t n = archive_read_data(a.get(), buffer, want);
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        return Errorf("%w: reading %s: %w", ErrInvalidPack(), name,
                      Error(why != nullptr ? why : "unreadable data"));
      }
      if (n == 0) break;
      read += n;
      if (sink) {
        PLUVO_TRY(sink->Write(std::string_view(buffer, static_cast<size_t>(n))));
      } else if (keep) {
        data.append(buffer, static_cast<size_t>(n));
      }
    }
    if (read > kMaxEntryBytes) return Errorf("%w: oversized archive entry", ErrInvalidPack());
    // Counts the unpacked bytes of every entry, including directories and files that are not kept,
    // so unused members use up the archive limit too.
    total += read;
    if (total > kMaxArchiveBytes) return Errorf("%w: oversized archive", ErrInvalidPack());
    if (directory) {
      tree.AddDir(path);
    } else if (sink) {
      PLUVO_ASSIGN_OR_RETURN(ResourceFile measured, sink->Finish(staging_path));
      tree.AddContent(path, std::move(measured));
    } else if (keep) {
      tree.AddFile(path, std::move(data));
    }
  }
  return ParseFS(ctx, tree);
}

}  // namespace

// The lambda and MemoryZip both hold views of zip, which is enough because parsing is finished
// when ReadZip returns.
Result<Bundle> ParseZip(const Context& ctx, std::string_view zip) {
  return ReadZip(ctx, MemoryZip(zip), [zip](struct archive* a) {
    return archive_read_open_memory(a, zip.data(), zip.size());
  });
}

Result<Bundle> ParseZipFile(const Context& ctx, int fd, std::string_view staging_dir) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", "pack archive", errno);
  // The size from fstat and the reads at chosen offsets only make sense for a regular file, so
  // pipes and devices are refused.
  if (!S_ISREG(st.st_mode)) return Errorf("%w: archive is not a regular file", ErrInvalidPack());
  // Must outlive the archive handle that holds a pointer to it. ReadZip frees the handle before it
  // returns, and reader lives to the end of this function.
  auto reader = std::make_unique<FileReader>();
  reader->fd = fd;
  reader->size = st.st_size;
  return ReadZip(
      ctx, FileZip(fd, static_cast<uint64_t>(st.st_size)),
      [r = reader.get()](struct archive* a) {
        // The callbacks and their data have to be set before archive_read_open1, which starts
        // using them.
        archive_read_set_read_callback(a, ReadFileBlock);
        archive_read_set_seek_callback(a, SeekFile);
        archive_read_set_skip_callback(a, SkipFile);
        archive_read_set_callback_data(a, r);
        return archive_read_open1(a);
      },
      staging_dir);
}

}  // namespace pluvo::service::promptpacks::archive
