/*
 * Saves new media into the asset library from streams, base64 text, plain text, uploaded parts,
 * spooled files and remote URLs. The save methods differ in how they obtain the body and fill in
 * the options; they meet in SaveLibraryWith, which builds the import request, runs the upload and
 * reads the new row back through Get. Body readers are borrowed for the length of the call.
 * Without a library these saves end in a read-only error, as do the operations at the end that are
 * refused outright.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/media/base64_stream.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::media {
namespace {

// One budget for the download and the library save together, since both run under the same bounded
// context.
constexpr auto kRemoteSaveTimeout = std::chrono::seconds(120);

// A downloaded body read from its private file.
class FdReader final : public assetstorage::Reader {
 public:
  // Borrows the descriptor and does not close it, unlike FileReader in the reading code. The owner
  // of the file has to outlive this reader.
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Tries again after a signal; a result of zero is end of file and is returned as success.
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SysError("read", "downloaded media", errno);
    }
  }

 private:
  int fd_;
};

// Case and surrounding blanks do not matter, so " Image " passes; an empty kind does not.
bool IsSupportedMediaAssetKind(std::string_view kind) {
  std::string k = strings::ToLower(strings::TrimSpace(kind));
  return k == "image" || k == "video" || k == "audio" || k == "text";
}

}  // namespace

// The lambda captures body by reference, which works because the upload runs before
// SaveLibraryWith returns.
Result<MediaAsset> MediaAssets::SaveLibrary(const Context& ctx, assetstorage::Reader& body,
                                            std::string_view name, std::string_view mime_type,
                                            std::string_view source_url,
                                            const MediaAssetSaveOptions& options) const {
  return SaveLibraryWith(
      ctx, name, mime_type, source_url, options,
      [&body](const assetcatalog::Library& library, const Context& lib_ctx,
              std::string_view project_id, const assetcatalog::ImportRequest& request) {
        return library.Upload(lib_ctx, project_id, body, request);
      });
}

// Common end of the save paths. The upload function supplies the bytes; this method settles
// account, operation id, filename and source around it.
Result<MediaAsset> MediaAssets::SaveLibraryWith(const Context& ctx, std::string_view name,
                                                std::string_view mime_type,
                                                std::string_view source_url,
                                                const MediaAssetSaveOptions& options,
                                                const LibraryUploadFunc& upload) const {
  std::string account = domain::AccountID(ctx);
  // When the context names an account and this object has none, a scoped copy does the work. The
  // copy has account_scoped_ set, so the call recurses just once. An object that is already scoped
  // keeps its own account, which LibraryContext puts into the context.
  if (!account.empty() && !account_scoped_) {
    return ForAccount(account).SaveLibraryWith(ctx, name, mime_type, source_url, options, upload);
  }
  if (!library_) return domain::ErrAssetLibraryReadOnly;
  std::string operation_id = options.operation_id;
  // A caller that wants to recognize a repeated save must pass its own id, as two calls without
  // one get different random ids.
  if (operation_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(16));
    operation_id = "media-" + random;
  }
  // The explicit name wins, then options.filename, then a default derived from the MIME type.
  std::string filename(name);
  if (filename.empty()) filename = options.filename;
  if (filename.empty()) filename = DefaultAssetFilename("", mime_type);
  std::string source = options.source.empty() ? std::string("upload") : options.source;

  assetcatalog::ImportRequest request;
  request.operation_id = std::move(operation_id);
  request.filename = std::move(filename);
  request.mime_type = std::string(mime_type);
  request.folder_id = options.folder_id;
  domain::CatalogOrigin origin;
  origin.source = std::move(source);
  origin.url = std::string(source_url);
  request.origins.push_back(std::move(origin));
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record,
                         upload(*library_, LibraryContext(ctx), options.project_id, request));
  // The upload yields a catalog record, while callers need a MediaAsset with resolved paths, so
  // the row is loaded again by id.
  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset stored, Get(record.id));
  if (!stored.found) return domain::ErrCatalogRecordNotFound;
  // The result names the project the save was made for, as GetForProject does for library
  // projects.
  stored.asset.project_id = options.project_id;
  return std::move(stored.asset);
}

// Default options carry no project id, and SaveLibraryWith fills in "upload" as the source.
Result<MediaAsset> MediaAssets::SaveReader(const Context& ctx, assetstorage::Reader& body,
                                           std::string_view filename, std::string_view mime_type,
                                           std::string_view source_url) const {
  return SaveLibrary(ctx, body, filename, mime_type, source_url, {});
}

// The kind is ignored; the MIME type is what reaches the import request. The filename comes from
// the options.
Result<MediaAsset> MediaAssets::SaveReaderWithOptions(const Context& ctx,
                                                      assetstorage::Reader& body,
                                                      std::string_view /*kind*/,
                                                      std::string_view mime_type,
                                                      std::string_view source_url,
                                                      const MediaAssetSaveOptions& options) const {
  return SaveLibrary(ctx, body, options.filename, mime_type, source_url, options);
}

// Marks the asset as generated and runs without a deadline or cancellation, since it starts from a
// background context.
Result<MediaAsset> MediaAssets::SaveBase64(std::string_view kind, std::string_view mime_type,
                                           std::string_view payload, std::string_view source_url,
                                           std::string_view project_id) const {
  MediaAssetSaveOptions options;
  options.project_id = std::string(project_id);
  options.source = "generation";
  return SaveBase64WithContext(Context::Background(), kind, mime_type, payload, source_url,
                               options);
}

Result<MediaAsset> MediaAssets::SaveBase64WithOptions(std::string_view kind,
                                                      std::string_view mime_type,
                                                      std::string_view payload,
                                                      std::string_view source_url,
                                                      const MediaAssetSaveOptions& options) const {
  return SaveBase64WithContext(Context::Background(), kind, mime_type, payload, source_url,
                               options);
}

// Accepts bare base64 or a complete data URI. In a data URI the type in the header replaces the
// mime_type argument, even when it is empty.
Result<MediaAsset> MediaAssets::SaveBase64WithContext(const Context& ctx, std::string_view /*kind*/,
                                                      std::string_view mime_type,
                                                      std::string_view payload,
                                                      std::string_view source_url,
                                                      const MediaAssetSaveOptions& options) const {
  std::string type(mime_type);
  std::string_view trimmed = strings::TrimSpace(payload);
  // For "data:image/png;base64,AAAA" the comma is at 21, so the header has 21 characters. Taking
  // off 5 for "data:" and 7 for ";base64" leaves the 9 of "image/png", and the payload is "AAAA".
  if (strings::HasPrefix(trimmed, "data:")) {
    size_t comma = trimmed.find(',');
    if (comma == std::string_view::npos) return ErrInvalidDataURI;
    std::string_view header = trimmed.substr(0, comma);
    constexpr std::string_view kSuffix = ";base64";
    // The length test comes first because the subtraction is unsigned and would wrap on a header
    // shorter than the suffix.
    if (header.size() < kSuffix.size() ||
        header.substr(header.size() - kSuffix.size()) != kSuffix) {
      return ErrInvalidDataURI;
    }
    type = std::string(header.substr(5, header.size() - 5 - kSuffix.size()));
    payload = trimmed.substr(comma + 1);
  }
  // The limit counts encoded characters, not decoded bytes, and is tested before decoding starts.
  // A data URI header has been removed by now and does not count.
  if (static_cast<int64_t>(payload.size()) > kMaxBase64PayloadChars) return ErrAssetTooLarge;
  Base64DecodingReader body(payload);
  return SaveLibrary(ctx, body, options.filename, type, source_url, options);
}

// The type is fixed to text/plain. The text is copied into the reader, so the caller's buffer is
// not used by the upload.
Result<MediaAsset> MediaAssets::SaveTextWithOptions(std::string_view body,
                                                    std::string_view filename,
                                                    std::string_view source_url,
                                                    const MediaAssetSaveOptions& options) const {
  std::string name = strings::TrimSpaceCopy(filename);
  // The default is set here, before SaveLibraryWith would turn to options.filename.
  if (name.empty()) name = DefaultAssetFilename("text", "text/plain");
  assetstorage::StringReader reader{std::string(body)};
  return SaveLibrary(Context::Background(), reader, name, "text/plain", source_url, options);
}

// Settles the media type before saving, so bytes of an unsupported kind are refused without an
// upload.
Result<MediaAsset> MediaAssets::SaveBytesForProject(
    std::string_view bytes, std::string_view filename, std::string_view mime_type,
    std::string_view source_url, std::string_view project_id, std::string_view source) const {
  // Drops parameters: "text/plain; charset=utf-8" becomes "text/plain". Without a semicolon the
  // whole string is kept.
  std::string base = strings::TrimSpaceCopy(mime_type.substr(0, mime_type.find(';')));
  // A missing or generic type says nothing about the content, so the type is worked out from the
  // first bytes. Shorter input is fine, as substr stops at the end.
  if (base.empty() || base == "application/octet-stream") {
    base = platform::fsutil::NormalizeMIMEType(
        assetcatalog::SniffContentType(bytes.substr(0, assetcatalog::kSniffLength)));
  }
  if (!IsSupportedMediaAssetKind(platform::fsutil::KindFromMIMEType(base))) {
    return ErrUnsupportedMediaKind;
  }
  MediaAssetSaveOptions options;
  options.project_id = std::string(project_id);
  options.source = std::string(source);
  assetstorage::StringReader reader{std::string(bytes)};
  return SaveLibrary(Context::Background(), reader, filename, base, source_url, options);
}

Result<MediaAsset> MediaAssets::SaveMultipartFile(UploadedFilePart& part,
                                                  std::string_view project_id) const {
  MediaAssetSaveOptions options;
  options.project_id = std::string(project_id);
  options.source = "upload";
  return SaveMultipartFileWithOptions(part, "", options);
}

Result<MediaAsset> MediaAssets::SaveMultipartFileWithOptions(
    UploadedFilePart& part, std::string_view source_url,
    const MediaAssetSaveOptions& options) const {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<assetstorage::ReadCloser> body, part.Open());
  // The result is held, not returned at once, so that the body is closed after a failed save too.
  Result<MediaAsset> saved = SaveLibrary(Context::Background(), *body, part.Filename(),
                                         part.ContentType(), source_url, options);
  Error closed = body->Close();
  // An error from saving takes precedence over one from closing. If only the close fails, the
  // caller gets an error although the asset has been stored.
  if (saved.ok() && closed) return closed;
  return saved;
}

// First step of a spooled upload: the caller fills the spool and then hands it to
// SaveSpooledFileWithOptions.
Result<std::unique_ptr<assetcatalog::UploadSpool>> MediaAssets::NewUploadSpool() const {
  if (!library_) return domain::ErrAssetLibraryReadOnly;
  return library_->NewUploadSpool();
}

// Differs from SaveLibrary only in the library call it passes on. It takes no context, so an
// account has to come from calling ForAccount first.
Result<MediaAsset> MediaAssets::SaveSpooledFileWithOptions(
    assetcatalog::UploadSpool& spool, std::string_view filename, std::string_view content_type,
    std::string_view source_url, const MediaAssetSaveOptions& options) const {
  return SaveLibraryWith(
      Context::Background(), filename, content_type, source_url, options,
      [&spool](const assetcatalog::Library& library, const Context& lib_ctx,
               std::string_view project_id, const assetcatalog::ImportRequest& request) {
        return library.UploadSpooled(lib_ctx, project_id, spool, request);
      });
}

Result<MediaAsset> MediaAssets::SaveRemoteAsset(const Context& ctx, std::string_view kind,
                                                std::string_view url,
                                                std::string_view project_id) const {
  MediaAssetSaveOptions options;
  options.project_id = std::string(project_id);
  options.source = "generation";
  return SaveRemoteAssetWithOptions(ctx, kind, url, options);
}

// Downloads to a private file in dir_ and saves from there. The checks run from cheap to costly,
// so a refused project or URL causes no network traffic.
Result<MediaAsset> MediaAssets::SaveRemoteAssetWithOptions(
    const Context& ctx, std::string_view /*kind*/, std::string_view url,
    const MediaAssetSaveOptions& options) const {
  // Also refuses a blank project id and a project whose library lookup failed, since
  // DatabaseProject answers false for both.
  if (!DatabaseProject(options.project_id)) return domain::ErrAssetLibraryReadOnly;
  Result<URL> parsed = ParseURL(url);
  // Requires http or https, a host, and no user part in the URL.
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->host.empty() || parsed->user.has_value()) {
    return ErrInvalidMediaURL;
  }
  // From here on each way out calls cancel, which frees the timer without waiting for the timeout.
  // A new return needs the same call.
  auto [bounded, cancel] = WithTimeout(ctx, kRemoteSaveTimeout);
  // Provider and plug-in URLs are outside input on every target, so every download is
  // guarded, not only those of signed-in accounts.
  Result<DownloadedFile> download =
      GuardedDownload(bounded, state_->download_guard, url, dir_, kMaxInlineContentBytes);
  if (!download.ok()) {
    cancel();
    // Account callers get the bare error without the cause; others get the cause wrapped along
    // with it.
    if (account_scoped_) return ErrMediaDownloadFailed;
    return Errorf("%w: %w", ErrMediaDownloadFailed, download.error());
  }
  // Only the 2xx range counts as success. A final 304 or 404 ends here, and its body is not saved
  // as media.
  if (download->status < 200 || download->status > 299) {
    cancel();
    return Errorf("%w：HTTP %d", ErrMediaDownloadStatus, download->status);
  }
  // The download still owns the file and the reader only borrows it, so download must stay in
  // scope until SaveLibrary returns.
  FdReader body(download->file.get());
  Result<MediaAsset> saved =
      SaveLibrary(bounded, body, options.filename, download->content_type, url, options);
  cancel();
  return saved;
}

// Makes an asset usable in a project without copying content: library projects get a link, while
// others only have their existing file confirmed.
Result<MediaAsset> MediaAssets::EnsureProjectLocalAsset(
    const Context& ctx, std::string_view project_id, std::string_view asset_id,
    const ProjectCopyRequest& /*request*/) const {
  if (DatabaseProject(project_id)) {
    Context lib_ctx = LibraryContext(ctx);
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, library_->Read(lib_ctx, "", asset_id));
    // Checked before linking, so an unmanaged or unfinished asset leaves no link behind.
    if (!record.database_managed || record.status != "ready") {
      return domain::ErrAssetLibraryReadOnly;
    }
    // This read asks whether the asset is already linked to the project. Only a not-found answer
    // leads to SetProjects, so repeating the call writes nothing new; other errors are returned.
    Result<domain::CatalogRecord> linked = library_->Read(lib_ctx, project_id, asset_id);
    if (!linked.ok()) {
      if (!Is(linked.error(), domain::ErrCatalogRecordNotFound)) return linked.error();
      PLUVO_TRY(library_->SetProjects(lib_ctx, "", project_id, {std::string(asset_id)},
                                      /*remove=*/false));
    }
    PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, GetForProject(project_id, asset_id));
    if (!got.found) return domain::ErrCatalogRecordNotFound;
    return std::move(got.asset);
  }
  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(asset_id));
  if (!got.found) return domain::ErrCatalogRecordNotFound;
  // An asset that belongs to a different project is a conflict, whereas one without a project goes
  // on to the read-only error at the end.
  if (!got.asset.project_id.empty() && got.asset.project_id != project_id) {
    return domain::ErrCatalogConflict;
  }
  if (got.asset.project_id == project_id && !got.asset.file_path.empty() &&
      got.asset.storage_status == "ready") {
    // Only the error matters here: it shows whether the file can still be served. The path itself
    // is discarded.
    PLUVO_TRY(ServeFilePathWithContext(ctx, got.asset).error());
    return std::move(got.asset);
  }
  // Reached when a link or copy would be needed, for example an asset without a project requested
  // for "p1", or one that is not ready.
  return domain::ErrAssetLibraryReadOnly;
}

Result<FoundMediaAsset> MediaAssets::UpdateFilename(std::string_view asset_id,
                                                    std::string_view filename) const {
  if (!library_) return domain::ErrAssetLibraryReadOnly;
  Context ctx = LibraryContext(Context::Background());
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, library_->Read(ctx, "", asset_id));
  assetcatalog::UpdateRequest request;
  // The revision just read goes along with the change, so the library can tell whether the record
  // was altered in between.
  request.expected_revision = record.revision;
  request.filename = std::string(filename);
  PLUVO_TRY(library_->Update(ctx, "", asset_id, request).error());
  // Reads the row again so the caller sees the stored state; found can be unset if the row is
  // gone.
  return Get(asset_id);
}

// Refuses whatever the id, without looking it up.
Result<bool> MediaAssets::Delete(std::string_view /*asset_id*/) const {
  return domain::ErrAssetLibraryReadOnly;
}

// Refuses before touching its arguments, so nothing is downloaded.
Result<MediaAsset> MediaAssets::ImportReferenceURL(const Context& /*ctx*/, std::string_view /*a*/,
                                                   std::string_view /*b*/,
                                                   std::string_view /*c*/) const {
  return domain::ErrAssetLibraryReadOnly;
}

// Linked assets are refused as well; SaveRemoteAssetWithOptions is the way to store content from a
// URL.
Result<MediaAsset> MediaAssets::SaveLinkedAssetWithOptions(
    std::string_view /*url*/, std::string_view /*filename*/, std::string_view /*mime_type*/,
    const MediaAssetSaveOptions& /*options*/) const {
  return domain::ErrAssetLibraryReadOnly;
}

}  // namespace pluvo::service::media
