/*
 * Answers the storage settings requests, each along the same path: refuse with 503 when there is
 * no service, read the input, call the service, then write its error or its result. A preview's
 * answer carries an id, which the client posts back as previewId to have that plan cleaned. The
 * handlers keep no state of their own between the two requests, so the link between them lives in
 * the service.
 */
#include "services/server/internal/http/storage/storage.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::storage {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct StoragePreviewRequest {
  std::vector<std::string> categories;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("categories", &StoragePreviewRequest::categories));
};

struct StorageCleanupRequest {
  std::string preview_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("previewId", &StorageCleanupRequest::preview_id));
};

// The words strconv-style boolean parsing accepts.
std::optional<bool> ParseBool(std::string_view text) {
  // The comparison is exact: "tRUE" and " true" match neither list and end as nullopt, which the
  // caller can tell apart from a parsed false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

void Unavailable(Request& req, ResponseWriter& w) {
  response::Error(req, w, 503, "storage unavailable");
}

}  // namespace

Storage NewStorage(std::shared_ptr<service::storage::Service> service) {
  return Storage(std::move(service));
}

void Storage::HandleInventory(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  // A request without the parameter keeps this default; only a value that parses can change it, so
  // "refresh=0" and no parameter ask for the same thing.
  bool refresh = false;
  // Present but empty ("?refresh=") is not a boolean either.
  if (const std::optional<std::string> raw = req.FindQuery("refresh")) {
    std::optional<bool> parsed = ParseBool(*raw);
    if (!parsed) return response::Error(req, w, 400, "invalid refresh value");
    refresh = *parsed;
  }
  Result<service::storage::Inventory> inventory = service_->Inspect(req.Context(), refresh);
  if (!inventory.ok()) {
    return response::Fail(req, w, 500, "storage inspection failed", inventory.error());
  }
  response::OK(req, w, *inventory);
}

void Storage::HandlePreview(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  // The limit of 65536 bytes has to be in place before DecodeJSON reads the body.
  req.SetBodyLimit(kMaxStorageBodyBytes);
  Result<StoragePreviewRequest> body = request::DecodeJSON<StoragePreviewRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<service::storage::Preview> plan = service_->Preview(req.Context(), body->categories, 0);
  // The service's refusal is the poster's to correct, such as a category that cannot be cleaned,
  // so 400 is passed along with its error.
  if (!plan.ok()) return response::ErrorFromStatus(req, w, 400, plan.error());
  response::OK(req, w, *plan);
}

void Storage::HandleCleanup(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  req.SetBodyLimit(kMaxStorageBodyBytes);
  Result<StorageCleanupRequest> body = request::DecodeJSON<StorageCleanupRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<service::storage::CleanupResult> done = service_->Clean(req.Context(), body->preview_id);
  if (!done.ok()) {
    // Built on the first failed cleanup and reused by later ones. It pairs the expired-preview
    // error with 409, the answer a client gets when it posts the same previewId a second time.
    static const response::ErrorTable table(
        {{service::storage::ErrCleanupPreviewExpired, {.status = 409}}});
    return table.Answer(req, w, done.error());
  }
  response::OK(req, w, *done);
}

}  // namespace pluvo::http::storage
