// Uploads into the library: the stream received and hashed into a file the back end
// staged, stored once under a fresh asset id, and published with its bookkeeping row in
// one transaction; replays by operation id answer the first asset.
#include <chrono>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"

namespace pluvo::service::assetcatalog {
namespace {

// Measured on the kept last element, not on the path the caller sent, and in bytes, so a name in a
// multi-byte script reaches the limit with fewer characters.
constexpr size_t kMaxUploadNameBytes = 512;
// Leaves out the leading dot, which is why UploadExtension compares with one more than this.
constexpr size_t kMaxExtensionChars = 10;
// Clean-up after a failed publish outlives the request: a client that went away must not
// leave a half-published upload.
constexpr auto kRemoveTimeout = std::chrono::seconds(10);
// Bounds the lookup after a failed publish, which runs detached from the request's cancellation
// and so needs a limit of its own.
constexpr auto kReplayLookupTimeout = std::chrono::seconds(3);

// The digest parts. Their field names and order are stored in every bookkeeping row, so
// they never change.
struct ContentDigest {
  std::string project;
  std::string name;
  std::string mime;
  std::string hash;
  int64_t size = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Project", &ContentDigest::project), json::Field("Name", &ContentDigest::name),
      json::Field("MIME", &ContentDigest::mime), json::Field("Hash", &ContentDigest::hash),
      json::Field("Size", &ContentDigest::size));
};
// This struct and the two below wrap the digest computed so far in Content and add one optional
// part. A part the request does not use adds no layer, so the digest of a plain upload is that of
// ContentDigest alone.
struct OriginsDigest {
  std::string content;
  std::vector<domain::CatalogOrigin> origins;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Content", &OriginsDigest::content),
                      json::Field("Origins", &OriginsDigest::origins));
};
struct FolderDigest {
  std::string content;
  std::string folder;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Content", &FolderDigest::content), json::Field("Folder", &FolderDigest::folder));
};
struct ContextDigest {
  std::string content;
  std::string context;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Content", &ContextDigest::content),
                      json::Field("Context", &ContextDigest::context));
};

// The last element of a slash path, as a display name: "." for nothing at all.
std::string KeptName(std::string_view filename) {
  // Backslashes count as separators too, so "C:\shots\cat.PNG" sent by a Windows client keeps
  // "cat.PNG" and not the whole path.
  std::string name = strings::ReplaceAll(strings::TrimSpace(filename), "\\", "/");
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // White space alone ends up here, and the "." it yields is what ValidUploadName refuses.
  if (name.empty()) return ".";
  // The cut after the last slash would turn this name into an empty string.
  if (name == "/") return name;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The set of refused bytes is given with its length of 3, because a plain C string would end at
// the leading NUL and leave the set empty.
bool ValidUploadName(std::string_view name) {
  return name != "." && name.size() <= kMaxUploadNameBytes &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The lower-cased extension of the name when it is a dot and 1 to 10 ASCII letters or
// digits, ".bin" otherwise.
std::string UploadExtension(std::string_view name) {
  // The last dot decides: "photo.JPEG" gives ".jpeg", while "archive.tar-gz" gives ".bin" because
  // of its hyphen.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return ".bin";
  }
  const std::string ext = strings::ToLowerASCII(name.substr(dot));
  // Sizes include the dot, so a name that ends in a dot (size 1) and "notes.abcdefghijk" (size 12,
  // with 11 allowed) both become ".bin".
  if (ext.size() < 2 || ext.size() > kMaxExtensionChars + 1) return ".bin";
  for (size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".bin";
  }
  return ext;
}

// Picks the type from the first source that knows it: the caller's declaration, then the
// extension, then the first bytes of the body. A declared "application/octet-stream" counts as no
// declaration, so "clip.mp4" sent that way still becomes video/mp4.
std::string ChooseMIMEType(std::string_view declared, std::string_view extension,
                           std::string_view head) {
  std::string type = platform::fsutil::NormalizeMIMEType(declared);
  if (!type.empty() && type != "application/octet-stream") return type;
  type = platform::fsutil::NormalizeMIMEType(TypeByExtension(extension));
  if (!type.empty()) return type;
  return SniffContentType(head);
}

// Matches the origin that an upload without origins is given later, so a request that spells this
// default out has the same digest as one that leaves it out.
bool PlainUploadOrigin(const domain::CatalogOrigin& origin) {
  return origin.source == "upload" && origin.url.empty();
}

// Hashes what makes two requests the same upload, in layers whose order is fixed: content, then
// origins, folder and context. With only a folder "f" the result is the digest of {digest of
// content, "f"}. Reordering the layers would change the digests of repeats, and stored operations
// would then answer a conflict.
Result<std::string> UploadDigest(std::string_view project_id, const std::string& name,
                                 const std::string& mime, const UploadSpool& file,
                                 const ImportRequest& request) {
  PLUVO_ASSIGN_OR_RETURN(std::string digest,
                         RequestDigest(ContentDigest{std::string(project_id), name, mime,
                                                     file.sha256_hex(), file.size()}));
  if (!request.origins.empty() && !PlainUploadOrigin(request.origins.front())) {
    PLUVO_ASSIGN_OR_RETURN(digest, RequestDigest(OriginsDigest{digest, request.origins}));
  }
  if (!request.folder_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(digest, RequestDigest(FolderDigest{digest, request.folder_id}));
  }
  if (!request.request_context.empty()) {
    PLUVO_ASSIGN_OR_RETURN(digest, RequestDigest(ContextDigest{digest, request.request_context}));
  }
  return digest;
}

}  // namespace

// Binds the library to the context once; the steps that follow run on that bound instance.
Result<domain::CatalogRecord> Library::Upload(const Context& ctx, std::string_view project_id,
                                              assetstorage::Reader& body,
                                              const ImportRequest& request) const {
  return ForContext(ctx).UploadBound(ctx, project_id, body, request);
}

// The spool is created inside the callback, so a request refused by the early checks stages no
// file and reads nothing of the body. It is owned here because UploadReceivedBound uses it through
// a plain pointer until it returns.
Result<domain::CatalogRecord> Library::UploadBound(const Context& ctx, std::string_view project_id,
                                                   assetstorage::Reader& body,
                                                   const ImportRequest& request) const {
  std::unique_ptr<UploadSpool> spool;
  return UploadReceivedBound(ctx, project_id, request, [&]() -> Result<UploadSpool*> {
    PLUVO_ASSIGN_OR_RETURN(spool, NewUploadSpool());
    // One byte above the limit may come in, so that the size check later can tell a body of
    // exactly the limit from a longer one.
    PLUVO_TRY(ReceiveUpload(ctx, body, *spool, kMaxUploadBytes + 1));
    return spool.get();
  });
}

Result<std::unique_ptr<UploadSpool>> Library::NewUploadSpool() const {
  // The back end stages the file itself, so that PutStaged can take it over later; the local one
  // stores this very file instead of a copy.
  PLUVO_ASSIGN_OR_RETURN(assetstorage::StagedFile file, storage_->Stage());
  return UploadSpool::New(std::move(file));
}

// Takes a spool the caller has already filled. The caller keeps ownership and must keep it alive
// for the whole call.
Result<domain::CatalogRecord> Library::UploadSpooled(const Context& ctx,
                                                     std::string_view project_id,
                                                     UploadSpool& spool,
                                                     const ImportRequest& request) const {
  return ForContext(ctx).UploadReceivedBound(ctx, project_id, request,
                                             [&]() -> Result<UploadSpool*> {
                                               // Ends the writing before the size, head and hash
                                               // are read below.
                                               PLUVO_TRY(spool.Finish());
                                               return &spool;
                                             });
}

// Runs the shared part of both upload paths: checks that need no body, receiving, digest, replay
// lookup, storing, publishing. The body is received even for a repeat, because its hash is part of
// the digest that tells a repeat from a conflict.
Result<domain::CatalogRecord> Library::UploadReceivedBound(
    const Context& ctx, std::string_view project_id, const ImportRequest& request,
    const std::function<Result<UploadSpool*>()>& receive) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, RequireWritable(ctx, project_id));
  const std::string name = KeptName(request.filename);
  if (!domain::ValidCatalogID(request.operation_id) || !ValidUploadName(name) ||
      !request.role.empty()) {
    return domain::ErrInvalidCatalogData;
  }
  // The folder is looked up in the view the upload is made from, the project's own folders for a
  // project upload, although the record itself gets the scope from RequireWritable.
  if (!request.folder_id.empty()) {
    const domain::CatalogScope folder_scope =
        project_id.empty() ? scope
                           : domain::CatalogScope{std::string(domain::kCatalogScopeProject),
                                                  std::string(project_id)};
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder folder,
                           repo_.LibraryFolder(ctx, folder_scope, request.folder_id));
    if (!folder.is_virtual) return domain::ErrAssetLibraryReadOnly;
  }

  // Gives 32 hex characters, drawn anew for each attempt. Racing attempts of one operation
  // therefore store under different keys, and a loser can remove its object without touching the
  // winner's.
  PLUVO_ASSIGN_OR_RETURN(std::string asset_id, crypto::RandomHex(16));
  const std::string extension = UploadExtension(name);
  Result<UploadSpool*> received = receive();
  if (!received.ok()) return received.error();
  UploadSpool& file = **received;
  if (file.size() > kMaxUploadBytes) {
    return Errorf("%w: 文件超过 200 MiB", domain::ErrInvalidCatalogData);
  }
  const std::string mime = ChooseMIMEType(request.mime_type, extension, file.head());
  PLUVO_ASSIGN_OR_RETURN(std::string digest, UploadDigest(project_id, name, mime, file, request));

  Result<repository::assetcatalog::LibraryUploadModel> earlier =
      repo_.LibraryUpload(ctx, request.operation_id);
  // A repeat is answered from the asset stored first and stores nothing; the same operation id
  // with another digest is a conflict.
  if (earlier.ok()) {
    if (earlier->request_hash != digest) return domain::ErrCatalogConflict;
    return ReadBound(ctx, project_id, earlier->asset_id);
  }
  // Only a definite "not found" lets the upload go on; with the lookup failing, a second asset
  // might be stored for the same operation.
  if (!Is(earlier.error(), domain::ErrCatalogRecordNotFound)) return earlier.error();

  // Done after the digest, which covers the type as chosen. Hashing the canonical spelling instead
  // would turn repeats of stored operations into conflicts wherever the two differ.
  const std::string record_mime = platform::fsutil::CanonicalMIMEType(mime);
  std::vector<domain::CatalogOrigin> origins = request.origins;
  if (origins.empty()) origins.push_back({.source = "upload"});

  const bool local = storage_->Backend() == domain::kStorageLocal;
  // An id starting with "ab" is stored below "ab/", which spreads the assets over at most 256
  // directories.
  const std::string tail = asset_id.substr(0, 2) + "/" + asset_id + "/source" + extension;
  std::string key = local ? "library/" + tail : scope.id + "/" + tail;
  if (!account_id_.empty()) key = "accounts/" + key;
  const domain::AssetObject object = storage_->Reference(key);
  {
    // Only the storing waits its turn: receiving the body took no room, and the record is
    // written after the room is given back.
    PLUVO_ASSIGN_OR_RETURN(UploadSlots::Held slot, slots_->Acquire(ctx, file.size()));
    PLUVO_TRY(storage_->PutStaged(ctx, object, file.file(), file.size(), record_mime));
  }
  // Until the record is published the object is this call's to remove.
  bool keep_object = false;
  // Not a scope guard: each way out below has to call it or set keep_object. The removal's own
  // error is dropped, since the upload's answer is already decided.
  auto remove_object = [&] {
    if (keep_object) return;
    auto [remove_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kRemoveTimeout);
    (void)storage_->Remove(remove_ctx, object);
    cancel();
  };

  const Time now = Time::Now();
  const std::string now_text = domain::StringFromTime(now);
  domain::CatalogRecord record;
  record.schema_version = domain::kCatalogSchemaVersion;
  record.revision = 1;
  record.id = asset_id;
  record.scope = scope;
  // A local record names its file by a path below the library root, any other by its object
  // reference; a record carries one of the two.
  if (local) {
    record.storage_kind = std::string(domain::kStorageLocal);
    record.location = domain::CatalogLocation{std::string(domain::kCatalogRootLibrary),
                                              std::string(strings::TrimPrefix(key, "library/"))};
  } else {
    record.storage_kind = storage_->Backend();
    record.object = object;
  }
  record.kind = platform::fsutil::KindFromMIMEType(record_mime);
  record.filename = name;
  record.mime_type = record_mime;
  record.size_bytes = file.size();
  record.content_hash = file.sha256_hex();
  record.url = "/api/v1/asset-catalog/assets/" + asset_id + "/content";
  record.status = std::string(domain::kCatalogStatusReady);
  record.folder_id = request.folder_id;
  record.origins = std::move(origins);
  record.created_at = now_text;
  record.updated_at = now_text;
  record.database_managed = true;

  const repository::assetcatalog::LibraryMediaColumns media{.metadata_status = "pending"};
  Error published = repo_.PublishLibraryUpload(ctx, request.operation_id, asset_id, digest,
                                               project_id, now, record, media);
  // An Error is true when it holds a failure, so this is the success branch.
  if (!published) {
    keep_object = true;
    // Its cover is made at once rather than at the worker's next tick.
    if (record.kind == "video") metadata_wake_->Signal();
    return record;
  }

  // Another attempt with the same operation id may have published first.
  auto [lookup_ctx, cancel_lookup] = WithTimeout(WithoutCancel(ctx), kReplayLookupTimeout);
  Result<repository::assetcatalog::LibraryUploadModel> winner =
      repo_.LibraryUpload(lookup_ctx, request.operation_id);
  cancel_lookup();
  if (winner.ok()) {
    if (winner->request_hash != digest) {
      remove_object();
      return domain::ErrCatalogConflict;
    }
    // The publish reported an error and yet this attempt's own row is there, as when a commit
    // succeeds but its answer is lost. The object then belongs to the record and the call below
    // does nothing.
    if (winner->asset_id == asset_id) keep_object = true;
    remove_object();
    return ReadBound(ctx, project_id, winner->asset_id);
  }
  // No row means that nothing refers to the object, so it can go.
  if (Is(winner.error(), domain::ErrCatalogRecordNotFound)) remove_object();
  // With the lookup itself failing nobody knows whether the row exists: the object stays.
  return published;
}

// Answers what an operation id stored, without its body or digest. An upload made through another
// view is reported as not found, so its existence is not revealed to the asking project.
Result<domain::CatalogRecord> Library::UploadedRecord(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view operation_id) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(repository::assetcatalog::LibraryUploadModel row,
                         bound.repo_.LibraryUpload(ctx, operation_id));
  if (row.project_id != project_id) return domain::ErrCatalogRecordNotFound;
  return bound.ReadBound(ctx, project_id, row.asset_id);
}

}  // namespace pluvo::service::assetcatalog
