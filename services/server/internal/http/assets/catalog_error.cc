#include "services/server/internal/http/assets/catalog_error.h"

#include "packages/base/context.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::http::assets {

void CatalogError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  if (Is(err, domain::ErrAssetInUse)) {
    return response::Error(req, w, 409, domain::ErrAssetInUse.Message());
  }
  // Before the plain conflict, which it also is.
  if (Is(err, domain::ErrCatalogMetadataBusy)) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Retry-After", "1");
    return response::Fail(req, w, 503, kCatalogBusyMessage, err);
  }
  if (Is(err, domain::ErrLegacyProjectReadOnly) || Is(err, domain::ErrProjectWritesPending)) {
    return response::Error(req, w, 403, err.Message());
  }
  if (Is(err, domain::ErrAssetLibraryReadOnly)) {
    return response::Fail(req, w, 503, response::kInternalErrorMessage, err);
  }
  if (Is(err, domain::ErrInvalidCatalogData)) return response::Error(req, w, 400, err.Message());
  if (Is(err, domain::ErrCatalogRecordNotFound) || IsNotExist(err)) {
    return response::Error(req, w, 404, err.Message());
  }
  if (Is(err, domain::ErrCatalogConflict) || Is(err, domain::ErrUnsupportedCatalogVersion) ||
      Is(err, service::generation::tasks::ErrAssetRequiresLocalMaterialization())) {
    return response::Error(req, w, 409, err.Message());
  }
  if (Is(err, ErrCanceled())) return response::Error(req, w, 408, err.Message());
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace pluvo::http::assets
