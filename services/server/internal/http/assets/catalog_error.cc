#include "services/server/internal/http/assets/catalog_error.h"

#include "packages/base/context.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::http::assets {

namespace {

const response::ErrorTable& CatalogErrors() {
  static const response::ErrorTable table({
      {domain::ErrAssetInUse, {.status = 409, .message = domain::ErrAssetInUse.Message()}},
      // Before the plain conflict, which it also is.
      {domain::ErrCatalogMetadataBusy,
       {.status = 503,
        .message = kCatalogBusyMessage,
        .headers = {{"Cache-Control", "no-store"}, {"Retry-After", "1"}}}},
      {{domain::ErrLegacyProjectReadOnly, domain::ErrProjectWritesPending}, {.status = 403}},
      // The library's design refuses these writes: the client reads why, nothing is logged,
      // and no Retry-After, since asking again changes nothing.
      {domain::ErrAssetLibraryReadOnly,
       {.status = 503, .message = domain::ErrAssetLibraryReadOnly.Message(), .standing = true}},
      {domain::ErrInvalidCatalogData, {.status = 400}},
      {{domain::ErrCatalogRecordNotFound, domain::ErrCatalogProjectNotFound}, {.status = 404}},
      {IsNotExist, {.status = 404}},
      {{domain::ErrCatalogConflict, domain::ErrUnsupportedCatalogVersion,
        service::generation::tasks::ErrAssetRequiresLocalMaterialization()},
       {.status = 409}},
      {ErrCanceled(), {.status = 408}},
      // The object store or another service the library writes through is out of reach: the
      // client sends the same operation again later.
      {[](const Error& err) { return err.Kind() == ErrorKind::kUnavailable && ErrnoOf(err) == 0; },
       {.status = 503, .message = std::string(kCatalogStorageUnavailableMessage)}},
  });
  return table;
}

}  // namespace

void CatalogError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  CatalogErrors().Answer(req, w, err);
}

}  // namespace pluvo::http::assets
