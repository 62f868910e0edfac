// The media routes that answer files: content, image thumbnails and video posters, each
// local file sandboxed and never sniffed, cloud objects by a redirect to a signed address.

#include <functional>
#include <optional>
#include <string>

#include "services/server/internal/http/assets/file_answer.h"
#include "services/server/internal/http/assets/image_thumbnail.h"
#include "services/server/internal/http/assets/media_assets.h"
#include "services/server/internal/http/assets/preview_cache.h"
#include "services/server/internal/http/assets/preview_error.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/http/response/user_content.h"

namespace pluvo::http::assets {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace media = service::media;

// The content route gives this one text for an unknown id, a failed lease and a file that cannot
// be served, so the client cannot tell them apart.
constexpr char kMediaAssetNotFound[] = "media asset not found";

// Runs release however the answer ends, a client that went away included.
struct ReleasedAtEnd {
  // May be empty, in which case there is nothing to give back.
  std::function<void()> release;
  // Keep the guard as a named local: a copy would run release a second time, and a temporary would
  // run it before the file is sent.
  ~ReleasedAtEnd() {
    if (release) release();
  }
};

// With nullopt the 400 is already written, so the caller must return without touching the answer.
std::optional<std::string> FileRouteAssetID(Request& req, ResponseWriter& w) {
  std::string id = request::PathParam(req, "assetId");
  if (id.empty()) {
    response::Error(req, w, 400, "asset id is required");
    return std::nullopt;
  }
  return id;
}

// Text and binary content is a download; other kinds show inline only when browsers
// render their type without running anything.
bool MediaContentInline(const media::MediaAsset& asset) {
  // The kind is looked at first, so a text asset stays a download whatever its MIME type says.
  if (asset.kind == "text" || asset.kind == "binary") return false;
  return response::SafeInlineMediaType(asset.mime_type);
}

// Must run before the answer starts, since headers set after that are not sent.
void SetSandbox(ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
}

}  // namespace

// True means the request has been answered, by a redirect or by an error, and the caller must
// stop. False means nothing was written and the local file is to be served.
bool MediaAssets::RedirectCloud(Request& req, ResponseWriter& w, bool cover,
                                const std::string& content_type, const std::string& filename,
                                const media::MediaAsset& asset) const {
  // The bytes come from the object store, not from this answer, so type and disposition go into
  // the request for the address.
  const std::string disposition = response::ContentDispositionWithFilename("inline", filename);
  Result<std::string> address =
      media_->AccessURL(req.Context(), cover, content_type, disposition, asset);
  // A failure counts as answered; returning false here would let the caller write a second answer
  // from the local file.
  if (!address.ok()) {
    PreviewError(req, w, address.error());
    return true;
  }
  if (address->empty()) return false;
  // Replaces whatever cache rule the caller set, so that the signed address is not kept.
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("Location", *address);
  w.WriteHeader(307);
  return true;
}

void MediaAssets::HandleMediaAssetContent(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = FileRouteAssetID(req, w);
  if (!id) return;
  // Two ways to fail: a lookup that broke is a 500, a lookup that worked and found nothing is a
  // 404.
  Result<media::FoundMediaAsset> got = media_->Get(*id);
  if (!got.ok()) return response::Fail(req, w, 500, response::kInternalErrorMessage, got.error());
  if (!got->found) return response::Error(req, w, 404, kMediaAssetNotFound);
  const media::MediaAsset& asset = got->asset;
  // Comes before the lease, so an asset with a cloud address never needs a local file.
  if (RedirectCloud(req, w, /*cover=*/false, asset.mime_type, asset.filename, asset)) return;
  Result<media::MediaFileLease> lease = media_->AcquireFile(req.Context(), asset);
  if (!lease.ok()) return response::Error(req, w, 404, kMediaAssetNotFound);
  // Lives to the end of the function, past ServeLocalFile, so the file stays leased while it is
  // sent.
  ReleasedAtEnd released{lease->release};

  // Stored bytes are the user's: never sniffed, sandboxed, text and binary as downloads.
  SetSandbox(w);
  w.Header().Set("Content-Type", asset.mime_type);
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename(
                     MediaContentInline(asset) ? "inline" : "attachment", asset.filename));
  // The cause is recorded on the request because the client sees only the fixed text. The
  // disposition is taken off first: otherwise the 404 for a text asset notes.txt would itself be
  // an attachment of that name.
  ServeLocalFile(req, w, lease->path, asset.mime_type, [&](const Error& err) {
    req.AddError(err);
    w.Header().Del("Content-Disposition");
    response::Error(req, w, 404, kMediaAssetNotFound);
  });
}

void MediaAssets::HandleMediaAssetThumbnail(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = FileRouteAssetID(req, w);
  if (!id) return;
  // Set ahead of the lookup, so the error answers that follow are not stored by a cache.
  w.Header().Set("Cache-Control", "no-store");
  Result<media::FoundMediaAsset> got = media_->Get(*id);
  if (!got.ok()) return PreviewError(req, w, got.error());
  if (!got->found) return response::Error(req, w, 404, kMediaAssetNotFound);
  const media::MediaAsset& asset = got->asset;
  if (asset.kind != "image") return response::Error(req, w, 422, "media asset is not an image");
  // An asset a1 gives a1-thumbnail.jpg, for the cloud object and the local thumbnail alike.
  const std::string name = asset.id + "-thumbnail.jpg";
  if (RedirectCloud(req, w, /*cover=*/true, "image/jpeg", name, asset)) return;
  Result<media::MediaFileLease> lease = media_->AcquireFile(req.Context(), asset);
  if (!lease.ok()) return PreviewError(req, w, lease.error());
  ReleasedAtEnd released{lease->release};
  // Gets both names: the original's serves when the type cannot be decoded and the source file
  // itself is sent. A null thumbnail service is answered with a 500.
  ServeImageThumbnail(req, w, thumbnails_.get(), lease->path, asset.mime_type, asset.filename,
                      name);
}

void MediaAssets::HandleMediaAssetPoster(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = FileRouteAssetID(req, w);
  if (!id) return;
  w.Header().Set("Cache-Control", "no-store");
  Result<media::FoundMediaAsset> got = media_->Get(*id);
  if (!got.ok()) return PreviewError(req, w, got.error());
  if (!got->found) return response::Error(req, w, 404, kMediaAssetNotFound);
  const media::MediaAsset& asset = got->asset;
  const std::string name = asset.id + "-poster.jpg";
  if (RedirectCloud(req, w, /*cover=*/true, "image/jpeg", name, asset)) return;

  // Storage maintenance stays away from the poster cache until the poster has been sent.
  Result<std::function<void()>> borrow = media_->BorrowPosterCache(req.Context());
  if (!borrow.ok()) return PreviewError(req, w, borrow.error());
  // Locals are destroyed in reverse, so the lease declared below is released first and the cache
  // borrow last.
  ReleasedAtEnd borrow_released{*borrow};
  Result<media::MediaFileLease> lease = media_->AcquirePosterFile(req.Context(), asset.id);
  if (!lease.ok()) return PreviewError(req, w, lease.error());
  ReleasedAtEnd lease_released{lease->release};

  w.Header().Set("Content-Type", "image/jpeg");
  // Replaces the no-store from above only now that the poster is leased; every earlier exit keeps
  // its own rule.
  w.Header().Set("Cache-Control", PreviewCacheControl(req));
  w.Header().Set("Content-Disposition", response::ContentDispositionWithFilename("inline", name));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The poster's name must not stay on an error body. PreviewError then picks the status from the
  // cause, for example 404 for a file that does not exist.
  ServeLocalFile(req, w, lease->path, "image/jpeg", [&](const Error& err) {
    w.Header().Del("Content-Disposition");
    PreviewError(req, w, err);
  });
}

}  // namespace pluvo::http::assets
