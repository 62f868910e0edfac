// ParseZip: the entry checks run over the archive's own directory, and every size limit is
// counted on the bytes actually read, so a header that understates an entry gains nothing.

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "packages/base/archive_library.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"

namespace pluvo::service::promptpacks::archive {
using namespace ::pluvo::archivelib;
namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error Unsafe() { return Errorf("%w: unsafe or duplicate archive entry", ErrInvalidPack()); }
Error OpenFailed(std::string_view why) {
  return Errorf("%w: opening zip: %w", ErrInvalidPack(), Error(std::string(why)));
}

uint64_t ReadLE(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

bool HasSignature(std::string_view bytes, uint64_t at, std::string_view signature) {
  return at <= bytes.size() && bytes.size() - at >= signature.size() &&
         bytes.substr(at, signature.size()) == signature;
}

// The entry names exactly as the central directory stores them, in directory order. The
// reader rewrites some names (a backslash becomes a slash), so the checks look at these.
Result<std::vector<std::string>> StoredNames(std::string_view zip) {
  constexpr size_t kEndSize = 22;
  if (zip.size() < kEndSize) return OpenFailed("no end of central directory");
  size_t end = std::string_view::npos;
  const size_t lowest = zip.size() > kEndSize + 65535 ? zip.size() - kEndSize - 65535 : 0;
  for (size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (HasSignature(zip, at, "PK\x05\x06")) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return OpenFailed("no end of central directory");
  uint64_t count = ReadLE(zip, end + 10, 2);
  uint64_t offset = ReadLE(zip, end + 16, 4);
  if (count == 0xffff || offset == 0xffffffff) {
    if (end < 20 || !HasSignature(zip, end - 20, "PK\x06\x07")) return OpenFailed("bad zip64");
    const uint64_t record = ReadLE(zip, end - 20 + 8, 8);
    if (record > zip.size() || zip.size() - record < 56 ||
        !HasSignature(zip, record, "PK\x06\x06")) {
      return OpenFailed("bad zip64");
    }
    count = ReadLE(zip, record + 32, 8);
    offset = ReadLE(zip, record + 48, 8);
  }
  std::vector<std::string> names;
  uint64_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (at > zip.size() || zip.size() - at < 46 || !HasSignature(zip, at, "PK\x01\x02")) {
      return OpenFailed("bad central directory");
    }
    const size_t name_len = ReadLE(zip, at + 28, 2);
    const size_t extra_len = ReadLE(zip, at + 30, 2);
    const size_t comment_len = ReadLE(zip, at + 32, 2);
    if (zip.size() - at - 46 < name_len + extra_len + comment_len) {
      return OpenFailed("bad central directory");
    }
    names.emplace_back(zip.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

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
  return path == "pack.json" || strings::HasPrefix(path, "prompts/") ||
         strings::HasPrefix(path, "skills/") || strings::HasPrefix(path, "flows/") ||
         strings::HasPrefix(path, "resources/") || strings::HasPrefix(path, "instructions/");
}

// The files of an archive that passed the entry checks.
class MemoryTree : public FileTree {
 public:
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

  Result<std::string> ReadFile(std::string_view path, int64_t limit) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return ErrTreeMissing();
    return it->second.substr(0, static_cast<size_t>(limit));
  }

  Result<std::vector<TreeItem>> List(std::string_view dir) const override {
    if (dirs_.count(std::string(dir)) == 0) return ErrTreeMissing();
    const std::string prefix = std::string(dir) + "/";
    std::map<std::string, bool> items;  // name -> directory
    auto take = [&](const std::string& path, bool directory) {
      if (!strings::HasPrefix(path, prefix)) return;
      const std::string rest = path.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string::npos) return;
      items[rest] = directory;
    };
    for (const auto& [path, data] : files_) take(path, false);
    for (const std::string& d : dirs_) take(d, true);
    std::vector<TreeItem> out;
    for (const auto& [name, directory] : items) {
      out.push_back(TreeItem{.name = name, .directory = directory, .regular = !directory});
    }
    return out;
  }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
};

}  // namespace

Result<Bundle> ParseZip(const Context& ctx, std::string_view zip) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> stored, StoredNames(zip));
  PLUVO_TRY(LoadArchiveLibrary());
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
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
    if (index >= stored.size()) return OpenFailed("entry outside the central directory");
    const std::string& name = stored[index];
    if (!ValidRelativePath(name) || !seen.insert(name).second ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return Unsafe();
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntryBytes) {
      return Errorf("%w: oversized archive entry", ErrInvalidPack());
    }

    const bool directory =
        archive_entry_filetype(entry) == AE_IFDIR || strings::HasSuffix(name, "/");
    std::string path = name;
    if (strings::HasSuffix(path, "/")) path.pop_back();
    const bool keep = !directory && Kept(path);
    std::string data;
    int64_t read = 0;
    char buffer[65536];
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
      if (keep) data.append(buffer, static_cast<size_t>(n));
    }
    if (read > kMaxEntryBytes) return Errorf("%w: oversized archive entry", ErrInvalidPack());
    total += read;
    if (total > kMaxArchiveBytes) return Errorf("%w: oversized archive", ErrInvalidPack());
    if (directory) {
      tree.AddDir(path);
    } else if (keep) {
      tree.AddFile(path, std::move(data));
    }
  }
  return ParseFS(ctx, tree);
}

}  // namespace pluvo::service::promptpacks::archive
