/*
 * Turns a failed preview into an HTTP answer through one table from causes to statuses.
 * PreviewError forbids caching first and then lets the table write the answer; a cause the table
 * does not name gets 500.
 */
#include "services/server/internal/http/assets/preview_error.h"

#include "packages/base/context.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::http::assets {

namespace {

// Answers are written as they are: only the fallback is logged.
const response::ErrorTable& PreviewErrors() {
  // Built once on the first call, even when several threads arrive together, and shared from then
  // on. The order of the entries is part of the rules: with the conflict listed first, a busy
  // catalog would answer 409 instead of 503 with its Retry-After.
  static const response::ErrorTable table(
      {
          {domain::ErrAssetLibraryReadOnly,
           {.status = 503, .message = domain::ErrAssetLibraryReadOnly.Message(), .standing = true}},
          // Before the plain conflict it also is.
          {domain::ErrCatalogMetadataBusy,
           {.status = 503,
            .message = "media preview temporarily unavailable",
            .headers = {{"Retry-After", "1"}},
            .quiet = true}},
          {ErrCanceled(), {.status = 408, .message = "media preview request canceled"}},
          {ErrDeadlineExceeded(),
           {.status = 504, .message = "media preview timed out", .quiet = true}},
          {domain::ErrCatalogRecordNotFound, {.status = 404, .message = "media asset not found"}},
          {IsNotExist, {.status = 404, .message = "media asset not found"}},
          {{domain::ErrCatalogConflict, domain::ErrUnsupportedCatalogVersion},
           {.status = 409, .message = "media asset is unavailable"}},
          {domain::ErrInvalidCatalogData, {.status = 422, .message = "invalid media asset"}},
          // A video the media tools cannot read; asking again fails the same way until it
          // changes.
          {service::media::ErrUnusableMediaFile,
           {.status = 422, .message = "asset is not a supported video"}},
      },
      {.status = 500, .message = "media preview failed"});
  return table;
}

}  // namespace

// Call it before any of the answer is written, since the header set here must go out with the
// status.
void PreviewError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  w.Header().Set("Cache-Control", "no-store");
  PreviewErrors().Answer(req, w, err);
}

}  // namespace pluvo::http::assets
