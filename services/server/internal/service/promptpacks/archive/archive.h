// The pack archive: a ZIP with "pack.json" at its root, prompts/<name>.md,
// skills/<name>.skill.md, flows/<slug>.flow.json and resources/<id>, read into a Bundle.
// The reader is a pure function of its input; its own failures carry ErrInvalidPack().
//
//   PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, archive::ParseZip(ctx, zip_bytes));
//   for (const archive::Entry& e : bundle.entries) Store(e.id, e.body);
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::promptpacks::archive {

// "invalid prompt pack" of the reader (a value of its own, not the service's).
const Error& ErrInvalidPack();

inline constexpr int64_t kMaxEntryBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxArchiveBytes = int64_t{272} << 20;
inline constexpr int64_t kMaxResourceBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxResourcesBytes = int64_t{256} << 20;
// Every listing and every run reads a pack's entries, categories and description whole, so
// an archive beyond these is refused rather than installed.
inline constexpr size_t kMaxPackEntries = 5000;
inline constexpr size_t kMaxPackCategories = 500;
inline constexpr size_t kMaxPackDescriptionBytes = size_t{16} << 10;
// A pack id names stored files and must fit a file name with room to spare.
inline constexpr size_t kMaxPackIDBytes = 128;

struct Category {
  std::string id;
  std::string label;
  int64_t order = 0;
  bool operator==(const Category&) const = default;
};

struct Resource {
  std::string id;  // lowercase hex SHA-256 of the content
  std::string name;
  std::string kind;  // "image", "audio" or "video"
  std::string mime_type;
  int64_t size = 0;
  bool operator==(const Resource&) const = default;
};

// What the reader measured of a resource's content while it read it, so that the checks
// after it never hash the content again.
struct ContentDigest {
  std::string sha256;  // lowercase hex
  int64_t size = 0;
  std::string head;  // the first kSniffBytes, all the content type is sniffed from
};
inline constexpr size_t kSniffBytes = 512;

struct ResourceFile {
  Resource resource;
  std::string data;  // the content, unless it is staged
  // Set by the reader for the content it read; data and the staged file never change after.
  std::optional<ContentDigest> measured;
  // The file the reader streamed the content to (data is then empty); see ParseZipFile.
  std::string staged_path;
};

struct Manifest {
  std::vector<std::string> derived_from_package_ids;
  std::vector<Resource> resources;
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::vector<Category> categories;
};

// "prompt", "skill" or "flow".
Error ValidateKind(std::string_view kind);

struct Entry {
  std::string id;
  std::string pack_id;
  std::string kind;
  std::string slug;
  std::string name;
  std::string title;
  std::string description;
  std::string body;
  nlohmann::json metadata = nlohmann::json::object();
  std::string raw;
};

struct Bundle {
  std::vector<ResourceFile> resources;
  Manifest manifest;
  std::vector<Category> categories;  // sorted by order, then id
  std::vector<Entry> entries;        // sorted by kind, then slug
};

// A read-only tree of files, as a ZIP or a directory holds them. Paths use "/".
struct TreeItem {
  std::string name;
  bool directory = false;
  bool regular = true;  // false for links and other special files
};
class FileTree {
 public:
  virtual ~FileTree() = default;
  // ErrTreeMissing() when there is no such file.
  virtual Result<std::string> ReadFile(std::string_view path, int64_t limit) const = 0;
  // The items directly inside dir, in name order; ErrTreeMissing() when there is no dir.
  virtual Result<std::vector<TreeItem>> List(std::string_view dir) const = 0;
  // A resource's content, at most limit bytes, measured. Each path is asked for once.
  virtual Result<ResourceFile> ReadContent(std::string_view path, int64_t limit) const;
};
const Error& ErrTreeMissing();

Result<Bundle> ParseZip(const Context& ctx, std::string_view zip);
// The same over an archive in a regular file, read a block at a time rather than whole.
// With a staging directory (an empty one the caller made, and removes when done) every
// member below resources/ is streamed to a file of it and hashed on the way, instead of
// being held in memory: its ResourceFile then names that file.
Result<Bundle> ParseZipFile(const Context& ctx, int fd, std::string_view staging_dir = "");
// Reads only regular files and directories below dir: a link (to anything, inside or out)
// and a device or FIFO are refused without being opened for reading.
Result<Bundle> ParseDir(const Context& ctx, std::string_view dir);
Result<Bundle> ParseFS(const Context& ctx, const FileTree& tree);

std::string EntryID(std::string_view pack_id, std::string_view kind, std::string_view slug);
std::string ResourcePath(std::string_view resource_id);
bool ValidResourceID(std::string_view id);
Result<ResourceFile> NewResource(std::string_view file_name, std::string_view kind,
                                 std::string data);
// Checks the declared metadata against the content, from file.measured when the reader
// measured it (without hashing again), else from file.data.
Error ValidateResource(const ResourceFile& file);
// Measures content held in memory.
ContentDigest MeasureContent(std::string_view data);

// Identifier rules; each trims first.
bool ValidPackID(std::string_view id);
bool ValidSlug(std::string_view slug);
bool ValidCategoryID(std::string_view id);
bool IsSafeSkillName(std::string_view name);

// One member of a written ZIP.
struct ZipMember {
  std::string name;
  std::string data;
};
// The members, in order, as a ZIP of Deflate members with zero dates and mode 0644: the same
// members always give the same bytes.
Result<std::string> WriteZip(const std::vector<ZipMember>& members);

// The content type the sniffing rules give for image, audio and video signatures, else
// "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace pluvo::service::promptpacks::archive
