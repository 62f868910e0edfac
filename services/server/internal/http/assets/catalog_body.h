// The body binding of the asset-catalog routes: one JSON value, fields the record does not
// declare ignored, an empty body refused. Every failure is domain::ErrInvalidCatalogData,
// so that a route answers 400 "invalid catalog data" whatever the fault.
//
//   Result<RevisionBody> body = BindCatalogBody<RevisionBody>(req);
//   if (!body.ok()) return CatalogError(req, w, body.error());
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::http::assets {

// The body of a change that names the revision it was made against (trash, restore, folder
// delete).
struct RevisionBody {
  std::string operation_id;
  int64_t expected_revision = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &RevisionBody::operation_id),
                      json::Field("expectedRevision", &RevisionBody::expected_revision));
};

template <typename T>
[[nodiscard]] Result<T> BindCatalogBody(httpserver::Request& req) {
  Result<std::string_view> body = req.Body();
  if (!body.ok()) return domain::ErrInvalidCatalogData;
  T record{};
  if (!json::UnmarshalPrefix(*body, &record, {.allow_unknown_fields = true}).ok()) {
    return domain::ErrInvalidCatalogData;
  }
  return record;
}

}  // namespace pluvo::http::assets
