/*
 * Answers the asset-library tools: search, browse, get, preview, use, import, and folder and batch
 * changes. Each tool first passes Calls::Catalog, which checks the run, settles the scope word and
 * gives a CatalogAccess bound to that scope; after that come the input checks and the library
 * call. Library errors are turned into short texts by ToolErrorText on their way out. Tools that
 * write also derive an operation id from session, project, scope and tool. Previews report a
 * missing picture as a normal answer with a message, and hold file leases until the bytes are
 * read.
 */
#include "services/server/internal/mcpservers/assetlibrary/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/catalogfiles/import_source.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::mcpservers::assetlibrary {
namespace {

namespace catalog = service::assetcatalog;

// Refusals given to the tool's caller. They open with a code word, and most add a hint after a
// colon.
constexpr std::string_view kRunUnavailable = "run_unavailable: active Agent run required";
constexpr std::string_view kScopeUnnamed = "scope_mismatch: specify project or global";
constexpr std::string_view kNoProject = "scope_mismatch: no current project";
constexpr std::string_view kCatalogUnavailable = "catalog_unavailable";
constexpr std::string_view kInvalidOperation =
    "invalid_input: valid operationId and session required";
// These three are messages inside a successful preview answer, not errors: no usable local
// content, only a video's poster is shown so the whole video can't be judged from it, and a type
// that has no inline preview.
constexpr std::string_view kNoLocalContent = "素材没有可用的本地内容；可查看元数据。";
constexpr std::string_view kVideoPosterOnly = "仅展示视频封面，不能据此判断完整视频内容。";
constexpr std::string_view kUnsupportedPreview =
    "该类型不内嵌预览；可用 get_asset(includeLocalFile=true) 取得可信文件信息。";
// Counted in bytes, not characters: a query of three-byte UTF-8 characters may hold 333 of them.
constexpr size_t kMaxQueryBytes = 1000;
constexpr size_t kMaxCursorBytes = 4096;
constexpr size_t kMaxUseAssets = 20;

Error Fail(std::string_view text) { return Error(std::string(text)); }

// The library operations of one scope. The workspace library refuses every folder and asset
// change as read-only and changes nothing.
class CatalogAccess {
 public:
  CatalogAccess(std::shared_ptr<const catalog::Library> library, std::string project_id)
      : library_(std::move(library)), project_id_(std::move(project_id)) {}

  // A record without a local path is reported as not found, so the caller needs no separate check
  // for an empty path.
  Result<std::string> ContentPath(const Context& ctx, std::string_view asset_id) const {
    PLUVO_ASSIGN_OR_RETURN(catalog::AssetDetail detail, Detail(ctx, asset_id));
    if (detail.content_path.empty()) return domain::ErrCatalogRecordNotFound;
    return detail.content_path;
  }
  Result<domain::CatalogFolder> CreateLibraryFolder(const Context&,
                                                    const catalog::CreateFolderRequest&) const {
    return domain::ErrAssetLibraryReadOnly;
  }
  Result<catalog::AssetDetail> Detail(const Context& ctx, std::string_view asset_id) const {
    return library_->Detail(ctx, project_id_, asset_id);
  }
  Result<catalog::DirectoryPage> Entries(const Context& ctx,
                                         const catalog::EntriesRequest& request) const {
    return library_->Entries(ctx, project_id_, request);
  }
  Result<std::vector<catalog::LocalImportResult>> ImportLocalBatch(
      const Context& ctx, const catalog::LocalImportRequest& request,
      const catalog::LocalImportSource& source) const {
    return library_->ImportLocalBatch(ctx, project_id_, request, source);
  }
  // Gives an error on every call; Mutate relies on that and has no success path.
  Error MutateBatch(const Context&) const { return domain::ErrAssetLibraryReadOnly; }
  Result<catalog::QueryPage> Query(const Context& ctx, const catalog::QueryRequest& request) const {
    return library_->Query(ctx, project_id_, request);
  }
  Result<domain::CatalogRecord> Read(const Context& ctx, std::string_view asset_id) const {
    return library_->Read(ctx, project_id_, asset_id);
  }
  Result<domain::CatalogFolder> UpdateLibraryFolder(const Context&, std::string_view) const {
    return domain::ErrAssetLibraryReadOnly;
  }

 private:
  std::shared_ptr<const catalog::Library> library_;
  // Empty for the global scope.
  std::string project_id_;
};

// The access and the scope word that was settled on, which differs from the input when that was
// left empty.
struct Resolved {
  CatalogAccess access;
  std::string scope;
};

// Keeps the text and drops the error's identity, so Is() no longer matches afterwards. Map an
// error once, as the last step: mapped a second time, it would become the general
// "catalog_unavailable" text.
Error Mapped(const Error& err) { return Error(ToolErrorText(err)); }

// Width, height, duration and source are not part of the record and stay unset here; the callers
// that know them fill them in.
LibraryAsset AssetOf(const domain::CatalogRecord& r, std::string_view scope) {
  return LibraryAsset{.scope = std::string(scope),
                      .asset_id = r.id,
                      .revision = r.revision,
                      .filename = r.filename,
                      .kind = r.kind,
                      .mime_type = r.mime_type,
                      .status = r.status,
                      .storage_kind = r.storage_kind,
                      .folder_id = r.folder_id,
                      .size_bytes = r.size_bytes,
                      .created_at = r.created_at,
                      .updated_at = r.updated_at};
}

LibraryAsset BrowsedAssetOf(const catalog::BrowseAsset& a, std::string_view scope) {
  LibraryAsset out = AssetOf(a.record, scope);
  out.width = a.media.width;
  out.height = a.media.height;
  out.duration_seconds = a.media.duration_seconds;
  out.source = a.source_category;
  return out;
}

// A virtual folder carries its own name and parent, and parent_id is ignored. Any other folder is
// named by the last part of its path, "a/b/c" giving "c", and takes the parent the caller passes.
LibraryFolder FolderOf(const domain::CatalogFolder& f, std::string parent_id) {
  if (f.is_virtual) {
    return LibraryFolder{.folder_id = f.id,
                         .parent_folder_id = f.parent_id,
                         .name = f.name,
                         .root = std::string(domain::kCatalogRootLibrary),
                         .revision = f.revision};
  }
  std::string_view path = f.location.path;
  const size_t slash = path.rfind('/');
  return LibraryFolder{
      .folder_id = f.id,
      .parent_folder_id = std::move(parent_id),
      .name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)),
      .root = f.location.root,
      .path = f.location.path,
      .revision = f.revision};
}

// Of three items, three applied give "completed", one gives "partial" and none "failed". An empty
// batch counts as "completed", because 0 equals 0.
std::string BatchStatus(size_t applied, size_t total) {
  if (applied == total) return "completed";
  return applied == 0 ? "failed" : "partial";
}

// The width and height of a JPEG from its frame header; nullopt when none is found.
std::optional<std::pair<int, int>> JPEGSize(std::string_view b) {
  if (b.size() < 4 || static_cast<uint8_t>(b[0]) != 0xFF || static_cast<uint8_t>(b[1]) != 0xD8) {
    return std::nullopt;
  }
  // Walks the segments after the two-byte start marker. A segment is 0xFF, a marker byte and, for
  // most markers, a big-endian length that counts its own two bytes.
  size_t i = 2;
  // Four bytes must be left so that marker and length can be read without a further check.
  while (i + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
    // Extra 0xFF bytes may pad the space before a marker; step over one at a time.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone. Reading a length after them would take the next marker's bytes
    // for a number.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const size_t length = static_cast<uint8_t>(b[i + 2]) << 8 | static_cast<uint8_t>(b[i + 3]);
    // 0xC0 to 0xCF start a frame, except 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic coding), whose contents would be misread as a size.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Marker, length and a precision byte take five bytes, then come two of height and two of
      // width. The bytes 02 D0 05 00 give a height of 720 and a width of 1280.
      if (i + 9 > b.size()) return std::nullopt;
      const int height = static_cast<uint8_t>(b[i + 5]) << 8 | static_cast<uint8_t>(b[i + 6]);
      const int width = static_cast<uint8_t>(b[i + 7]) << 8 | static_cast<uint8_t>(b[i + 8]);
      return std::make_pair(width, height);
    }
    // The length leaves out the two marker bytes: a length of 16 moves on by 18. Even a length of
    // zero moves on by two, so the loop ends.
    i += 2 + length;
  }
  return std::nullopt;
}

// At most limit bytes of the file; a larger file gives limit + 1 bytes.
Result<std::string> ReadBounded(const std::string& path, int64_t limit) {
  // A symbolic link as the last part of the path fails to open instead of being followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysError("open", path, errno);
  UniqueFd file(fd);
  std::string out;
  char buffer[64 * 1024];
  // Reading goes on at exactly limit bytes, so that a file that ends there can be told from a
  // longer one. With a limit of 100, a file of 1000000 bytes is read once, 65536 bytes, and cut to
  // 101.
  while (static_cast<int64_t>(out.size()) <= limit) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(out.size()) > limit + 1) out.resize(static_cast<size_t>(limit + 1));
  return out;
}

// Runs release when it leaves scope, on every path.
struct Released {
  // May be empty. Don't copy the struct: the copy would run release a second time.
  std::function<void()> release;
  ~Released() {
    if (release) release();
  }
};

class Calls {
 public:
  // Keeps a reference to the options, so the object must not outlive them; the tools make one on
  // the stack for each call.
  explicit Calls(const Options& options) : o_(options) {}

  // The run check, the scope and the library access of one call.
  Result<Resolved> Catalog(const Context& ctx, std::string_view scope, bool write) const {
    if (ctx.Done()) return Mapped(ctx.Err());
    // The run is checked before anything else, and a missing check counts as no run. An Error that
    // tests true is a failure.
    if (!o_.authorize || o_.authorize(ctx)) return Fail(kRunUnavailable);
    std::string word(scope);
    // A read may leave the scope out: it becomes "project" on a server with a project and "global"
    // on one without. A write has to name its scope.
    if (word.empty() && !write) word = o_.project_id.empty() ? "global" : "project";
    if (word != "project" && word != "global") return Fail(kScopeUnnamed);
    // Stays empty for the global scope; that empty id is what the library calls then receive.
    std::string bound;
    if (word == "project") {
      if (o_.project_id.empty()) return Fail(kNoProject);
      bound = o_.project_id;
    }
    // The check is asked about the server's project and not about the chosen scope, so a "global"
    // write on a project server must pass it too.
    if (write && o_.require_write) {
      if (Error err = o_.require_write(ctx, o_.project_id)) return Mapped(err);
    }
    if (!o_.library) return Fail(kCatalogUnavailable);
    // Asked before the access is handed out, so a scope the library does not support fails here
    // and not inside each tool.
    if (Error err = o_.library->Supports(ctx, bound).error()) return Mapped(err);
    return Resolved{CatalogAccess(o_.library, std::move(bound)), std::move(word)};
  }

  // Adds the server's session and project to the caller's id.
  Result<std::string> Operation(std::string_view scope, std::string_view kind,
                                std::string_view operation_id) const {
    return DeriveOperationID(o_.session_id, o_.project_id, scope, kind, operation_id);
  }

  // A preview that is not there, or the context's failure once the call has ended.
  Result<AssetPreview> Unavailable(const Context& ctx, AssetPreview preview,
                                   std::string_view message) const {
    if (ctx.Done()) return Mapped(ctx.Err());
    // Kind and message replace what an earlier step set, and type and bytes are cleared, so no
    // half-filled picture goes out. The asset's own data stays in the answer.
    preview.output.preview_kind = "unavailable";
    preview.output.message = std::string(message);
    preview.output.mime_type.clear();
    preview.bytes.clear();
    return preview;
  }

  // Steps of a preview of a local source through the preview service.
  Result<AssetPreview> Scaled(const Context& ctx, AssetPreview preview,
                              const std::string& source) const {
    // The caller sets kind and message beforehand. Success keeps them and adds type and bytes;
    // each failure goes through Unavailable, which overwrites them.
    if (!o_.previews) return Unavailable(ctx, std::move(preview), "preview_unavailable");
    Result<service::imagepreview::Leased> leased = o_.previews->GenerateLeased(ctx, source);
    if (!leased.ok()) {
      return Unavailable(ctx, std::move(preview),
                         "preview_unavailable: unable to create image preview");
    }
    // Declared before the read, so the lease is given back after it, whichever return is taken.
    Released lease{leased->release};
    Result<std::string> bytes = ReadBounded(leased->result.file_path, kMaxPreviewBytes);
    if (!bytes.ok()) return Unavailable(ctx, std::move(preview), "preview_unavailable");
    // ReadBounded gives one byte more than the limit for a larger file, which is what this
    // comparison detects.
    if (static_cast<int64_t>(bytes->size()) > kMaxPreviewBytes) {
      return Unavailable(ctx, std::move(preview), "preview_too_large");
    }
    // The size the model receives is the preview file's own, not the source's.
    std::optional<std::pair<int, int>> size = JPEGSize(*bytes);
    // Without a readable JPEG header the size is worked out from the reported one, shrunk so that
    // the longer side meets the bound. With a bound of 1000, 4000x3000 becomes 1000x750 and
    // 800x600 stays; the division rounds down.
    if (!size) {
      const int longest = std::max(leased->result.width, leased->result.height);
      const int bound = o_.previews->options().max_dimension;
      size = longest > bound && longest > 0
                 ? std::make_pair(leased->result.width * bound / longest,
                                  leased->result.height * bound / longest)
                 : std::make_pair(leased->result.width, leased->result.height);
    }
    // Applies to the size read from the file as well as to the estimate; either side over the
    // limit refuses the picture.
    if (size->first > kMaxPreviewDimension || size->second > kMaxPreviewDimension) {
      return Unavailable(ctx, std::move(preview), "preview_too_large");
    }
    preview.output.mime_type = leased->result.mime_type;
    preview.bytes = std::move(bytes).value();
    return preview;
  }

 private:
  const Options& o_;
};

}  // namespace

// The same inputs give the same id, so a repeated call names the same operation. Scope and kind
// are part of it: one operationId used for an import and for a folder makes two ids. Session s1
// without a project, importing globally, hashes "s1//global/import/" followed by the operation id.
Result<std::string> DeriveOperationID(std::string_view session_id, std::string_view project_id,
                                      std::string_view scope, std::string_view kind,
                                      std::string_view operation_id) {
  // The operation id must be a valid catalog id, and a blank session is refused because it would
  // not tell one session's ids from another's.
  if (!domain::ValidCatalogID(operation_id) || strings::TrimSpace(session_id).empty()) {
    return Fail(kInvalidOperation);
  }
  std::string text;
  for (std::string_view part : {session_id, project_id, scope, kind}) {
    text.append(part);
    text += '/';
  }
  text.append(operation_id);
  return "mcp-asset-" + crypto::Sha256Hex(text);
}

// The first match wins, so a new, narrower error belongs above the one it wraps.
std::string ToolErrorText(const Error& err) {
  if (Is(err, domain::ErrAssetLibraryReadOnly) || Is(err, domain::ErrLegacyProjectReadOnly)) {
    return "read_only: this operation is unavailable";
  }
  if (Is(err, service::catalogfiles::ErrImportSourceNotAuthorized)) {
    return "source_not_allowed: use a regular file in the current Agent work or session "
           "temporary directory; symlinks are not supported";
  }
  if (Is(err, catalog::ErrImportFileTooLarge)) {
    return "file_too_large: each import must be at most 200 MiB";
  }
  if (Is(err, ErrCanceled())) return "cancelled";
  if (Is(err, ErrDeadlineExceeded())) {
    return "timeout: retry the original request with the same operationId";
  }
  // The busy error wraps the conflict error: it is told apart first.
  if (Is(err, domain::ErrCatalogMetadataBusy)) return "catalog_busy: retry later";
  if (Is(err, domain::ErrCatalogConflict)) {
    return "catalog_conflict: refresh revisions and check destination name";
  }
  if (Is(err, domain::ErrCatalogRecordNotFound) || IsNotExist(err)) {
    return "asset_missing: item or local content unavailable";
  }
  if (Is(err, domain::ErrInvalidCatalogData)) {
    return "invalid_input: check scope, IDs, names, revisions and destination";
  }
  if (Is(err, catalog::ErrCloudAssetNeedsLocalLease)) {
    return "local_content_required: linked asset cannot be downloaded by this tool";
  }
  // Anything not recognised gets this general text, so paths or database details in the error do
  // not reach the caller.
  return "catalog_unavailable: operation could not be completed";
}

// Inputs are checked after the run and scope, so a call of an ended run hears about the run and
// not about its filters.
Result<AssetSearchOutput> Server::SearchAssets(const Context& ctx, AssetSearchInput in) const {
  PLUVO_ASSIGN_OR_RETURN(Resolved r, Calls(options_).Catalog(ctx, in.scope, false));
  // Limits above 50 are refused, not lowered; zero means the default of 20 set below.
  if (in.query.size() > kMaxQueryBytes || in.cursor.size() > kMaxCursorBytes || in.limit < 0 ||
      in.limit > 50) {
    return Fail("invalid_input: invalid search filter or limit");
  }
  // An absent folder and an empty one both pass the check and go to the library as they are, since
  // the field is optional and the two may differ there.
  if (in.folder_id && !in.folder_id->empty() && !domain::ValidCatalogID(*in.folder_id)) {
    return Fail("invalid_input: folderId");
  }
  // An empty selection keeps only ready assets.
  catalog::QueryRequest request{.folder_id = in.folder_id,
                                .search = in.query,
                                .include_descendants = in.include_descendants,
                                .selection = domain::CatalogSelection{},
                                .cursor = in.cursor,
                                .limit = in.limit == 0 ? 20 : static_cast<int>(in.limit)};
  Result<catalog::QueryPage> page = r.access.Query(ctx, request);
  if (!page.ok()) return Mapped(page.error());
  AssetSearchOutput out{.scope = r.scope,
                        .next_cursor = page->next_cursor,
                        .catalog_revision = page->revision,
                        .sync_state = page->sync_state};
  for (const catalog::BrowseAsset& a : page->items) out.items.push_back(BrowsedAssetOf(a, r.scope));
  return out;
}

// Lists one folder level with its ancestors. Zero as limit means 30, at most 100 are allowed, and
// an empty root means the library root.
Result<AssetBrowseOutput> Server::BrowseAssetLibrary(const Context& ctx,
                                                     AssetBrowseInput in) const {
  PLUVO_ASSIGN_OR_RETURN(Resolved r, Calls(options_).Catalog(ctx, in.scope, false));
  if (in.limit < 0 || in.limit > 100 || in.cursor.size() > kMaxCursorBytes ||
      (!in.folder_id.empty() && !domain::ValidCatalogID(in.folder_id))) {
    return Fail("invalid_input: browse parameters");
  }
  catalog::EntriesRequest request{
      .query = {.folder_id = in.folder_id,
                .cursor = in.cursor,
                .limit = in.limit == 0 ? 30 : static_cast<int>(in.limit)},
      .root = in.root.empty() ? std::string(domain::kCatalogRootLibrary) : in.root};
  Result<catalog::DirectoryPage> page = r.access.Entries(ctx, request);
  if (!page.ok()) return Mapped(page.error());
  AssetBrowseOutput out{.scope = r.scope,
                        .root = page->root,
                        .next_cursor = page->next_cursor,
                        .catalog_revision = page->revision,
                        .sync_state = page->sync_state};
  // Each ancestor becomes the parent of the next, and the last one that of the current folder:
  // with ancestors a and b above c, the parents are "" for a, a for b and b for c. This relies on
  // the page listing ancestors from the top down.
  std::string parent;
  for (const domain::CatalogFolder& f : page->ancestors) {
    out.ancestors.push_back(FolderOf(f, parent));
    parent = f.id;
  }
  if (page->current_folder) out.current_folder = FolderOf(*page->current_folder, parent);
  for (const catalog::DirectoryEntry& e : page->items) {
    LibraryEntry entry{.type = e.type};
    // Folders on the page lie in the folder that was asked for, so its id serves as their parent.
    if (e.folder) entry.folder = FolderOf(*e.folder, in.folder_id);
    if (e.asset) entry.asset = BrowsedAssetOf(*e.asset, r.scope);
    out.items.push_back(std::move(entry));
  }
  return out;
}

// The answer has up to three parts: the record, the local file when it was asked for and exists,
// and the media facts when they can be had.
Result<AssetGetOutput> Server::GetAsset(const Context& ctx, AssetGetInput in) const {
  PLUVO_ASSIGN_OR_RETURN(Resolved r, Calls(options_).Catalog(ctx, in.scope, false));
  if (!domain::ValidCatalogID(in.asset_id)) return Fail("invalid_input: assetId");
  Result<catalog::AssetDetail> detail = r.access.Detail(ctx, in.asset_id);
  if (!detail.ok()) return Mapped(detail.error());
  const domain::CatalogRecord& record = detail->asset;
  AssetGetOutput out{.asset = AssetOf(record, r.scope), .catalog_revision = detail->revision};
  // When the file was asked for but has no local path, local_file stays unset and the call still
  // succeeds.
  if (in.include_local_file && !detail->content_path.empty()) {
    out.local_file = AssetLocalFile{.path = detail->content_path,
                                    .sha256 = record.content_hash,
                                    .size_bytes = record.size_bytes,
                                    .revision = record.revision};
  }
  // Media facts are best-effort: without them the asset is still answered.
  const bool ready = record.status == domain::kCatalogStatusReady;
  // Records the database manages are measured by the library, other local ones by the media
  // facade. The choice is made once: a failed library analysis does not fall back to the facade.
  if (options_.library && record.database_managed && ready) {
    const std::string project = r.scope == "project" ? options_.project_id : "";
    if (Result<catalog::AssetAnalysis> a = options_.library->Analysis(ctx, project, record.id);
        a.ok()) {
      out.asset.width = a->width;
      out.asset.height = a->height;
      out.asset.duration_seconds = a->duration_seconds;
    }
  } else if (options_.media && ready && record.storage_kind == domain::kStorageLocal) {
    if (Result<service::media::AssetAnalysis> a = options_.media->AnalyzeCatalogAsset(ctx, record);
        a.ok()) {
      out.asset.width = a->width;
      out.asset.height = a->height;
      out.asset.duration_seconds = a->duration_seconds;
    }
  }
  return out;
}

// Takes one of several ways to a picture: the stored cover for an image or video with an object, a
// scaled copy for a local image, a scaled poster for a local video. Other kinds get the
// "unsupported" answer. An invalid id or a record that can't be read is an error; later failures
// mostly come back as an "unavailable" preview.
Result<AssetPreview> Server::PreviewAsset(const Context& ctx, AssetPreviewInput in) const {
  const Calls calls(options_);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, in.scope, false));
  if (!domain::ValidCatalogID(in.asset_id)) return Fail("invalid_input: assetId");
  Result<domain::CatalogRecord> record = r.access.Read(ctx, in.asset_id);
  if (!record.ok()) return Mapped(record.error());
  AssetPreview preview{.output = {.asset = AssetOf(*record, r.scope)}};
  // Linked or unfinished assets stop here, before any path is looked up or file opened.
  if (record->storage_kind == domain::kStorageLinked ||
      record->status != domain::kCatalogStatusReady) {
    return calls.Unavailable(ctx, std::move(preview), kNoLocalContent);
  }
  const bool video = record->kind == "video";
  if (record->object && options_.library && (record->kind == "image" || video)) {
    // Cloud content: its cover, a JPEG the library made when it took the asset.
    const std::string project = r.scope == "project" ? options_.project_id : "";
    Result<catalog::LibraryFileLease> cover =
        options_.library->AcquireFile(ctx, project, record->id, /*cover=*/true);
    if (!cover.ok()) {
      return calls.Unavailable(ctx, std::move(preview),
                               "preview_unavailable: cover is pending or unavailable");
    }
    // The lambda refers to cover, which is declared earlier and so destroyed later; swapping the
    // two would release through a dead object.
    Released lease{[&cover] { cover->Release(); }};
    Result<std::string> bytes = ReadBounded(cover->Path(), kMaxPreviewBytes);
    // The cover is sent as stored, without scaling, so one over the byte limit gives no preview.
    if (!bytes.ok() || static_cast<int64_t>(bytes->size()) > kMaxPreviewBytes) {
      return calls.Unavailable(ctx, std::move(preview), "preview_unavailable");
    }
    preview.output.preview_kind = video ? "video_poster" : "image";
    if (video) preview.output.message = std::string(kVideoPosterOnly);
    preview.output.mime_type = "image/jpeg";
    preview.bytes = std::move(bytes).value();
    return preview;
  }

  Result<std::string> content = r.access.ContentPath(ctx, record->id);
  if (!content.ok()) {
    // The message comes from the mapped error, so a record without a local path reads as
    // "asset_missing".
    preview.output.preview_kind = "unavailable";
    preview.output.message = ToolErrorText(content.error());
    return preview;
  }
  if (record->kind == "image") {
    preview.output.preview_kind = "image";
    return calls.Scaled(ctx, std::move(preview), *content);
  }
  if (!video) {
    preview.output.preview_kind = "unsupported";
    preview.output.message = std::string(kUnsupportedPreview);
    return preview;
  }
  // Set ahead of the steps below: Scaled leaves both in place when it succeeds.
  preview.output.preview_kind = "video_poster";
  preview.output.message = std::string(kVideoPosterOnly);
  if (!options_.media) {
    return calls.Unavailable(ctx, std::move(preview),
                             "preview_unavailable: video poster service unavailable");
  }
  Result<std::function<void()>> borrowed = options_.media->BorrowPosterCache(ctx);
  if (!borrowed.ok()) return calls.Unavailable(ctx, std::move(preview), "preview_unavailable");
  // The loan must last from before the poster is made until Scaled has read it. It does, because
  // the return value is built before this object is destroyed.
  Released poster_cache{*borrowed};
  Result<std::string> poster = options_.media->EnsurePosterFilePath(ctx, record->id);
  if (!poster.ok()) {
    return calls.Unavailable(ctx, std::move(preview),
                             "preview_unavailable: unable to create video poster");
  }
  return calls.Scaled(ctx, std::move(preview), *poster);
}

// Links library assets into the server's project one by one; a failed asset is noted in its item
// and the rest go on.
Result<AssetUseOutput> Server::UseAssets(const Context& ctx, AssetUseInput in) const {
  const Calls calls(options_);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, in.scope, true));
  // Needed whatever the scope word says: a global asset is also linked into the current project.
  if (options_.project_id.empty() || !options_.use) {
    return Fail("scope_mismatch: use requires current project");
  }
  const bool reference = in.purpose == "reference";
  const bool candidate = in.purpose == "candidate";
  // Takes 1 to 20 assets. A "reference" must come without a target and a "candidate" with one.
  if (in.asset_ids.empty() || in.asset_ids.size() > kMaxUseAssets || !(reference || candidate) ||
      (reference && in.target) || (candidate && !in.target)) {
    return Fail("invalid_input: purpose, target or assets");
  }
  // The derived id itself is not used; the call is made for its check of session and operationId.
  PLUVO_TRY(calls.Operation(r.scope, "use", in.operation_id).error());
  // With scope "global" Catalog asked about the empty id, so support for the project has to be
  // asked here. The library is not null, as Catalog has checked it.
  if (Error err = options_.library->Supports(ctx, options_.project_id).error()) return Mapped(err);
  // A well-formed candidate request gets this far and is then told where to go instead; nothing
  // has been linked.
  if (!reference) {
    return Fail("not_available: use the generation workbench to select resource candidates");
  }
  AssetUseOutput out{.operation_id = in.operation_id};
  size_t applied = 0;
  // Ids are not deduplicated: an id given twice is linked twice and gives two items, in input
  // order.
  for (const std::string& id : in.asset_ids) {
    // A run replaced part-way stops the loop; links already made stay.
    if (Error err = options_.authorize(ctx)) return err;
    AssetUseItem item{.source_asset_id = id};
    // A missing media facade becomes an error in each item, so the call itself succeeds with the
    // status "failed".
    Result<service::media::MediaAsset> linked =
        options_.media ? options_.media->EnsureProjectLocalAsset(ctx, options_.project_id, id, {})
                       : Result<service::media::MediaAsset>(Error("media facade unavailable"));
    if (linked.ok()) {
      item.project_asset_id = linked->id;
      item.sha256 = linked->content_hash;
      ++applied;
    } else {
      item.error = ToolErrorText(linked.error());
    }
    out.items.push_back(std::move(item));
  }
  out.status = BatchStatus(applied, out.items.size());
  return out;
}

Result<AssetImportOutput> Server::ImportAssets(const Context& ctx, AssetImportInput in) const {
  const Calls calls(options_);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, in.scope, true));
  // On a project server every import is linked to the project, whatever the scope word.
  CatalogAccess access = r.access;
  // Catalog has approved the scope the caller named; the project may be another one, so its
  // support is asked separately before the access is swapped.
  if (!options_.project_id.empty()) {
    if (Error err = options_.library->Supports(ctx, options_.project_id).error()) {
      return Mapped(err);
    }
    access = CatalogAccess(options_.library, options_.project_id);
  }
  // Uses the caller's scope word, not the swapped access: the same operationId under "project" and
  // "global" makes two operations.
  PLUVO_ASSIGN_OR_RETURN(std::string operation,
                         calls.Operation(r.scope, "import", in.operation_id));
  if (!options_.import_source) {
    return Fail("source_unavailable: current Agent import directories are unavailable");
  }
  // Fetched for this import, so the directories and their checks belong to this call's context.
  Result<catalog::LocalImportSource> source = options_.import_source(ctx);
  if (!source.ok()) return Mapped(source.error());
  // Hands the run check to the library along with the directories, so that the batch can ask for
  // itself whether the run still holds.
  source->authorize = options_.authorize;
  catalog::LocalImportRequest request{
      .operation_id = operation, .folder_id = in.folder_id, .policy = in.policy};
  for (const AssetImportFile& f : in.files) {
    request.files.push_back({.path = f.path, .filename = f.filename});
  }
  Result<std::vector<catalog::LocalImportResult>> results =
      access.ImportLocalBatch(ctx, request, *source);
  if (!results.ok()) return Mapped(results.error());
  // The caller gets back its own operationId; the derived one stays inside.
  AssetImportOutput out{.operation_id = in.operation_id};
  size_t applied = 0;
  for (const catalog::LocalImportResult& result : *results) {
    AssetImportItem item{.path = result.path};
    // A file that fails does not fail the call. Its error becomes text in its item, and
    // BatchStatus sums up the whole.
    if (result.err) {
      item.status = "failed";
      item.error = ToolErrorText(result.err);
    } else {
      item.status = "applied";
      item.asset = AssetOf(result.record, r.scope);
      ++applied;
    }
    out.items.push_back(std::move(item));
  }
  out.status = BatchStatus(applied, out.items.size());
  return out;
}

Result<AssetFolderOutput> Server::CreateAssetFolder(const Context& ctx,
                                                    AssetFolderCreateInput in) const {
  const Calls calls(options_);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, in.scope, true));
  // Derived before the library is asked, so a bad operationId is reported as invalid input and not
  // as a read-only library.
  PLUVO_ASSIGN_OR_RETURN(std::string operation,
                         calls.Operation(r.scope, "create-folder", in.operation_id));
  Result<domain::CatalogFolder> folder = r.access.CreateLibraryFolder(
      ctx, {.operation_id = operation, .parent_id = in.parent_folder_id, .name = in.name});
  if (!folder.ok()) return Mapped(folder.error());
  return AssetFolderOutput{
      .scope = r.scope, .operation_id = in.operation_id, .folder = FolderOf(*folder, "")};
}

Result<AssetFolderOutput> Server::UpdateAssetFolder(const Context& ctx,
                                                    AssetFolderUpdateInput in) const {
  const Calls calls(options_);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, in.scope, true));
  // Made for the check alone; the library call below does not take the id.
  PLUVO_ASSIGN_OR_RETURN(std::string operation,
                         calls.Operation(r.scope, "update-folder", in.operation_id));
  (void)operation;
  Result<domain::CatalogFolder> folder = r.access.UpdateLibraryFolder(ctx, in.folder_id);
  if (!folder.ok()) return Mapped(folder.error());
  return AssetFolderOutput{
      .scope = r.scope, .operation_id = in.operation_id, .folder = FolderOf(*folder, "")};
}

namespace {

// Shared by update and move, which differ in the kind that goes into the operation id. Run, scope,
// write permission and operationId are checked in that order, and a call that passes them all ends
// in the read-only refusal.
Result<AssetMutationOutput> Mutate(const Options& options, const Context& ctx,
                                   std::string_view scope, std::string_view kind,
                                   std::string_view operation_id) {
  const Calls calls(options);
  PLUVO_ASSIGN_OR_RETURN(Resolved r, calls.Catalog(ctx, scope, true));
  PLUVO_TRY(calls.Operation(r.scope, kind, operation_id).error());
  // The workspace library applies no batch change.
  return Mapped(r.access.MutateBatch(ctx));
}

}  // namespace

Result<AssetMutationOutput> Server::UpdateAssets(const Context& ctx, AssetUpdateInput in) const {
  return Mutate(options_, ctx, in.scope, "update", in.operation_id);
}

Result<AssetMutationOutput> Server::MoveAssets(const Context& ctx, AssetMoveInput in) const {
  return Mutate(options_, ctx, in.scope, "move", in.operation_id);
}

Result<std::shared_ptr<pluvo::mcp::sdk::Server>> NewServer(Options options,
                                                           std::string_view transport) {
  // The project id is copied here, before options is moved into the server below; the order must
  // stay.
  pluvo::mcp::server::MCPServerConfig config{.project_id = options.project_id,
                                             .transport = std::string(transport)};
  // The family shares ownership of the server, so the options that its calls refer to live as long
  // as the family does.
  auto family = std::make_shared<Family>(std::make_shared<Server>(std::move(options)));
  return pluvo::mcp::server::NewAssetLibraryServer(std::move(family), config);
}

}  // namespace pluvo::mcpservers::assetlibrary
