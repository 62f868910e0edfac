#include "services/server/internal/http/assets/preview_error.h"

#include "packages/base/context.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::http::assets {

void PreviewError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  w.Header().Set("Cache-Control", "no-store");
  if (Is(err, domain::ErrAssetLibraryReadOnly)) {
    return response::Error(req, w, 503, domain::ErrAssetLibraryReadOnly.Message());
  }
  // Before the plain conflict it also is.
  if (Is(err, domain::ErrCatalogMetadataBusy)) {
    w.Header().Set("Retry-After", "1");
    return response::Error(req, w, 503, "media preview temporarily unavailable");
  }
  if (Is(err, ErrCanceled())) return response::Error(req, w, 408, "media preview request canceled");
  if (Is(err, ErrDeadlineExceeded()))
    return response::Error(req, w, 504, "media preview timed out");
  if (Is(err, domain::ErrCatalogRecordNotFound) || IsNotExist(err)) {
    return response::Error(req, w, 404, "media asset not found");
  }
  if (Is(err, domain::ErrCatalogConflict) || Is(err, domain::ErrUnsupportedCatalogVersion)) {
    return response::Error(req, w, 409, "media asset is unavailable");
  }
  if (Is(err, domain::ErrInvalidCatalogData)) {
    return response::Error(req, w, 422, "invalid media asset");
  }
  // A video the media tools cannot read; asking again fails the same way until it changes.
  if (Is(err, service::media::ErrUnusableMediaFile)) {
    return response::Error(req, w, 422, "asset is not a supported video");
  }
  response::Fail(req, w, 500, "media preview failed", err);
}

}  // namespace pluvo::http::assets
