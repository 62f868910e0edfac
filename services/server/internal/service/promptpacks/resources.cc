// Pack resources: the file store below the pack files directory, its reads and writes with
// their checks, uploads, the linked lookup of local packs and the pinned store of flow runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "packages/base/base64.h"
#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_definition.h"

namespace pluvo::service::promptpacks {

using archive::Resource;
using archive::ResourceFile;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using namespace internal;

namespace {

// Keeps each resource as a directory with metadata.json and content, filed under a hash of its
// owner: a pack id, or one fixed owner for copies pinned for flow runs. Writes fill a temporary
// sibling directory and rename it into place, so a reader finds a whole resource or none. Reads
// validate the record and content again. A local pack can also obtain a resource through a linked
// flow entry, which leaves a copy in its own store. ValidateBundleResources checks a bundle's
// resources against the flows that refer to them.
constexpr int64_t kResourceReadCap = archive::kMaxResourceBytes + 1;

std::string TrimmedID(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The keys must match those RecordFromJSON looks up, since that is how metadata.json is read back.
std::string RecordJSON(const Resource& r) {
  nlohmann::ordered_json doc;
  doc["id"] = r.id;
  doc["name"] = r.name;
  doc["kind"] = r.kind;
  doc["mimeType"] = r.mime_type;
  doc["size"] = r.size;
  return doc.dump();
}

// An absent key leaves the field at its default, while malformed text or a value of the wrong type
// throws and becomes an error. A document without an id thus parses here and is caught by the
// identity check in ReadResource.
Result<Resource> RecordFromJSON(const std::string& text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    Resource r;
    if (auto it = doc.find("id"); it != doc.end()) r.id = it->get<std::string>();
    if (auto it = doc.find("name"); it != doc.end()) r.name = it->get<std::string>();
    if (auto it = doc.find("kind"); it != doc.end()) r.kind = it->get<std::string>();
    if (auto it = doc.find("mimeType"); it != doc.end()) r.mime_type = it->get<std::string>();
    if (auto it = doc.find("size"); it != doc.end()) r.size = it->get<int64_t>();
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Errorf("decoding resource metadata: %s", e.what());
  }
}

// Reads at most limit bytes of the file; the descriptor closes on every path.
Result<std::string> ReadCapped(const std::string& path, int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  char buf[1 << 16];
  while (static_cast<int64_t>(out.size()) < limit) {
    // Shrinks the last read so the result never passes the limit: with 10 bytes left, only 10 are
    // requested although the buffer holds 65536.
    const size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// O_EXCL makes an existing file an error instead of overwriting it. The data is flushed to disk
// before returning, so the later directory rename does not publish content that is still
// unwritten.
Error WriteNewFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", path, errno);
  if (int code = WriteAll(fd.get(), data)) return SysError("write", path, code);
  if (::fsync(fd.get()) != 0) return SysError("fsync", path, errno);
  return Error();
}

// Moves content the archive reader staged into place, durable first as WriteNewFile makes
// a file written here.
Error PlaceStaged(const std::string& staged, const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the staged file. A read-only descriptor is enough for
  // fsync.
  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", staged, errno);
  if (::fsync(fd.get()) != 0) return SysError("fsync", staged, errno);
  if (fd.Close() != 0) return SysError("close", staged, errno);
  // Moves the file instead of copying it, so the staged path is gone afterwards and both paths
  // must be on the same filesystem.
  if (::rename(staged.c_str(), path.c_str()) != 0) return SysError("rename", staged, errno);
  return Error();
}

// True for anything at the path, not only a directory; lstat also counts a symbolic link whose
// target is gone.
bool DirExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The owner id is hashed, so slashes or other characters in it cannot shape the path. The resource
// id is used as it stands, which is why it must pass ValidResourceID first. The result looks like
// resources/<64 hex digits>/<resource id> below the pack files directory, and nothing is created
// here.
Result<std::string> PromptPackService::ResourceDirectory(std::string_view owner_id,
                                                         std::string_view resource_id) const {
  if (pack_files_dir_.empty()) {
    return Errorf("%w: pack resource storage unavailable", ErrInvalidPack());
  }
  if (!archive::ValidResourceID(resource_id)) {
    return Errorf("%w: invalid resource id", ErrInvalidPack());
  }
  return filepath::Join(pack_files_dir_, "resources", crypto::Sha256Hex(owner_id), resource_id);
}

Result<ResourceFile> PromptPackService::ReadResource(std::string_view owner_id,
                                                     std::string_view resource_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::string dir, ResourceDirectory(owner_id, resource_id));
  Result<std::string> meta = ReadCapped(filepath::Join(dir, "metadata.json"), 1 << 20);
  // Every failure to read the metadata, a permission error included, is reported as a resource to
  // upload again. A failure on the content file below keeps its system error.
  if (!meta.ok()) {
    return Errorf("%w: 技能包素材缺失，请重新上传（%s）", ErrInvalidPack(), resource_id);
  }
  PLUVO_ASSIGN_OR_RETURN(Resource record, RecordFromJSON(*meta));
  // The cap is one byte above the largest allowed resource, so an oversized file yields a string
  // longer than the limit instead of one cut to a size that looks acceptable.
  PLUVO_ASSIGN_OR_RETURN(std::string data,
                         ReadCapped(filepath::Join(dir, "content"), kResourceReadCap));
  // The record must name the directory it was found in, otherwise one resource could be served
  // under another's id.
  if (record.id != resource_id) return Errorf("%w: resource identity mismatch", ErrInvalidPack());
  ResourceFile file{.resource = std::move(record), .data = std::move(data)};
  if (Error err = archive::ValidateResource(file)) return InvalidPack(err);
  return file;
}

// Writing a resource that is already stored is not an error, so callers can repeat it. A staged
// file is moved into the store, after which the caller's staged_path no longer points to anything.
Error PromptPackService::WriteResource(std::string_view owner_id, const ResourceFile& file) const {
  if (Error err = archive::ValidateResource(file)) return InvalidPack(err);
  PLUVO_ASSIGN_OR_RETURN(std::string dir, ResourceDirectory(owner_id, file.resource.id));
  // An existing resource is never rewritten. It is read back instead, and the outcome of that read
  // is the result: success if it is intact, its error if it is damaged.
  if (DirExists(dir)) return ReadResource(owner_id, file.resource.id).error();
  const std::string owner_dir = filepath::Dir(dir);
  PLUVO_TRY(MkdirAll(owner_dir, 0700));
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  // A sibling of the final directory keeps the rename within one filesystem, and the random suffix
  // keeps parallel uploads apart.
  const std::string fresh = filepath::Join(owner_dir, ".upload-" + suffix);
  if (::mkdir(fresh.c_str(), 0700) != 0) return SysError("mkdir", fresh, errno);
  // Removes the temporary directory on every early return. After a successful rename nothing is
  // left at that path and the removal does nothing; its errors are ignored.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{fresh};
  PLUVO_TRY(WriteNewFile(filepath::Join(fresh, "metadata.json"), RecordJSON(file.resource)));
  if (file.staged_path.empty()) {
    PLUVO_TRY(WriteNewFile(filepath::Join(fresh, "content"), file.data));
  } else {
    PLUVO_TRY(PlaceStaged(file.staged_path, filepath::Join(fresh, "content")));
  }
  // The step that publishes the resource. It fails if another writer has put a filled directory
  // there since the check above; if that copy reads back correctly, the write counts as done.
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    const Error err = SysError("rename", fresh, errno);
    if (ReadResource(owner_id, file.resource.id).ok()) return Error();
    return err;
  }
  return Error();
}

// The gate for authoring access: the pack must exist and be local. Any failure to load the row is
// reported as pack not found.
Error PromptPackService::CheckResourceAuthor(const Context& ctx, std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  Result<PackModel> row = repository_->GetPack(TrimmedID(pack_id));
  if (!row.ok()) return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(pack_id));
  if (NormalizePackSource(row->source) != kSourceLocal) {
    return Errorf("%w: only copied local packs can be modified: %s", ErrPackReadOnly(), row->id);
  }
  return Error();
}

Result<Resource> PromptPackService::UploadResource(const Context& ctx, std::string_view pack_id,
                                                   std::string_view file_name,
                                                   std::string_view kind, std::string data) const {
  const std::string id = TrimmedID(pack_id);
  PLUVO_TRY(CheckResourceAuthor(ctx, id));
  // Only the last component of the file name is kept, so a client path such as "a/b/cat.png"
  // becomes "cat.png".
  Result<ResourceFile> file =
      archive::NewResource(filepath::Base(file_name), kind, std::move(data));
  if (!file.ok()) return InvalidPack(file.error());
  PLUVO_TRY(WriteResource(id, *file));
  // Read back so that the caller gets the stored record. If the id was already in the store, that
  // is the earlier record, not the one just built.
  PLUVO_ASSIGN_OR_RETURN(ResourceFile stored, ReadResource(id, file->resource.id));
  return stored.resource;
}

// The pack's own store comes first. Any failure there, not only an absent resource, leads to the
// lookup through linked flows.
Result<ResourceFile> PromptPackService::AuthorResource(const Context& ctx, std::string_view pack_id,
                                                       std::string_view resource_id) const {
  const std::string id = TrimmedID(pack_id);
  PLUVO_TRY(CheckResourceAuthor(ctx, id));
  Result<ResourceFile> own = ReadResource(id, resource_id);
  if (own.ok()) return own;
  return LinkedAuthorResource(ctx, id, resource_id);
}

// Finds a linked flow of the pack that uses the resource, reads the file from the pack at the end
// of the link and copies it to pack_id, so the next AuthorResource call finds it locally. The
// caller has already trimmed pack_id and checked that the pack is local.
Result<ResourceFile> PromptPackService::LinkedAuthorResource(const Context& ctx,
                                                             std::string_view pack_id,
                                                             std::string_view resource_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  for (const Entry& entry : ResolvePackEntryModels(rows, pack_id)) {
    if (entry.kind != "flow" || !entry.linked || entry.reference_missing) continue;
    Result<workflow::FlowDefinition> definition = ParseFlowEntryDefinition(entry.slug, entry.body);
    // A flow that cannot be parsed is skipped, so it does not hide the resource in another flow.
    if (!definition.ok()) continue;
    Result<std::vector<workflow::FlowResourceReference>> refs =
        workflow::UploadedFlowResources(*definition);
    if (!refs.ok()) continue;
    for (const workflow::FlowResourceReference& ref : *refs) {
      if (ref.resource_id != resource_id) continue;
      const std::string owner = ResourceOwner(rows, entry);
      // The owning pack must be local as well. From here on errors end the search: the first
      // matching reference decides, and later flows are not tried.
      PLUVO_TRY(CheckResourceAuthor(ctx, owner));
      PLUVO_ASSIGN_OR_RETURN(ResourceFile file, ReadResource(owner, resource_id));
      PLUVO_TRY(WriteResource(pack_id, file));
      return file;
    }
  }
  return Errorf("%w: 技能包素材缺失，请重新上传", ErrInvalidPack());
}

Result<ResourceFile> PromptPackService::ViewResource(const Context& ctx, std::string_view pack_id,
                                                     std::string_view resource_id) const {
  PLUVO_ASSIGN_OR_RETURN(Pack pack, GetPack(ctx, pack_id));
  // Imported packs read only their own store. Other packs take the authoring path, which may write
  // a copy even though the caller just wants to view.
  if (pack.source == kSourceImported) return ReadResource(pack.id, resource_id);
  return AuthorResource(ctx, pack_id, resource_id);
}

// Copies the media constants of a flow to the snapshot owner, where PinnedFlowResource finds them
// whatever later happens to the pack's files. A resource used by two nodes is written once, since
// the second write finds it stored. If a later node fails, the copies already made remain.
Error PromptPackService::PinFlowResources(const Context& ctx, std::string_view pack_id,
                                          const workflow::FlowDefinition& definition) {
  if (!definition.private_graph.nodes) return Error();
  for (const workflow::GraphNode& node : *definition.private_graph.nodes) {
    if (!node.value || node.value->resource_id.empty()) continue;
    // Checked for each node that has a resource, so a cancelled request stops between files.
    PLUVO_TRY(ctx.Err());
    PLUVO_ASSIGN_OR_RETURN(ResourceFile file, ReadResource(pack_id, node.value->resource_id));
    if (file.resource.kind != node.kind) {
      return Errorf("%w: constant media kind mismatch", ErrInvalidPack());
    }
    PLUVO_TRY(WriteResource(kFlowSnapshotOwner, file));
  }
  return Error();
}

// Reads only the snapshot owner's store, so the resource must have been pinned by PinFlowResources
// first. The bytes are returned inside a data URL, for example "data:image/png;base64,..." for a
// PNG image.
Result<workflow::FlowValueItem> PromptPackService::PinnedFlowResource(const Context& ctx,
                                                                      std::string_view resource_id,
                                                                      std::string_view kind) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(ResourceFile file, ReadResource(kFlowSnapshotOwner, resource_id));
  if (file.resource.kind != kind) {
    return Errorf("%w: pinned resource kind mismatch", ErrInvalidPack());
  }
  return workflow::FlowValueItem{.url = "data:" + file.resource.mime_type + ";base64," +
                                        EncodeBase64(file.data)};
}

namespace internal {

// Follows the links from entry to entry and returns the pack where the chain ends. If a/flow/x
// links to b/flow/x and that one is not linked, the result is "b".
std::string ResourceOwner(const std::vector<PackEntryModel>& rows, const Entry& entry) {
  // The keys are views into the ids of rows, which therefore must not change while the index is in
  // use. With duplicate ids the first row wins.
  std::map<std::string_view, const PackEntryModel*> index;
  for (const PackEntryModel& row : rows) index.emplace(row.id, &row);
  Entry current = entry;
  // Starts from the stored row where there is one, so the walk follows the links as stored and not
  // the caller's view of the entry.
  if (auto it = index.find(entry.id); it != index.end()) current = EntryFromModel(*it->second);
  std::set<std::string> seen;
  // The set of visited ids ends a circular chain: for a to b to a, the second visit to a stops the
  // loop. A link whose target has no row also stops, at the last entry found.
  while (current.linked && seen.insert(current.id).second) {
    auto it = index.find(current.reference_entry_id);
    if (it == index.end()) break;
    current = EntryFromModel(*it->second);
  }
  return current.pack_id;
}

// Hides where the bytes are: in memory, or in a file the archive reader staged. The staged read
// has the same one-byte-over cap as stored content.
Result<std::string> ResourceContent(const ResourceFile& file) {
  if (file.staged_path.empty()) return file.data;
  return ReadCapped(file.staged_path, kResourceReadCap);
}

// Resources are checked first, each alone and then for unique ids and total size, because the flow
// checks below rely on the finished id-to-kind map. A resource that no flow refers to is accepted.
Error ValidateBundleResources(const archive::Bundle& bundle) {
  std::map<std::string, std::string, std::less<>> kinds;
  int64_t total = 0;
  for (const ResourceFile& file : bundle.resources) {
    if (Error err = archive::ValidateResource(file)) return InvalidPack(err);
    total += file.resource.size;
    if (!kinds.emplace(file.resource.id, file.resource.kind).second ||
        total > archive::kMaxResourcesBytes) {
      return Errorf("%w: invalid pack resources", ErrInvalidPack());
    }
  }
  for (const archive::Entry& entry : bundle.entries) {
    if (entry.kind != "flow") continue;
    PLUVO_ASSIGN_OR_RETURN(workflow::FlowDefinition definition,
                           ParseFlowEntryDefinition(entry.slug, entry.body));
    Result<std::vector<workflow::FlowResourceReference>> refs =
        workflow::UploadedFlowResources(definition);
    if (!refs.ok()) return Errorf("%w: flow %s: %v", ErrInvalidPack(), entry.slug, refs.error());
    for (const workflow::FlowResourceReference& ref : *refs) {
      auto it = kinds.find(ref.resource_id);
      // The kind must match too: a node expecting an image is refused if the id belongs to a
      // resource of another kind.
      if (it == kinds.end() || it->second != ref.kind) {
        return Errorf("%w: flow %s node %s: missing or mismatched resource", ErrInvalidPack(),
                      entry.slug, ref.node_id);
      }
    }
  }
  return Error();
}

// Adds the slug to a parse failure, so that a pack with many flows shows which one is broken.
Result<workflow::FlowDefinition> ParseFlowEntryDefinition(std::string_view slug,
                                                          std::string_view body) {
  Result<workflow::FlowDefinition> definition = workflow::ParseFlowDefinition(body);
  if (!definition.ok()) {
    return Errorf("%w: flow %q: %w", ErrInvalidPack(), slug, definition.error());
  }
  return definition;
}

}  // namespace internal

}  // namespace pluvo::service::promptpacks
