// The body binding of the asset-catalog routes: one JSON value, fields the record does not
// declare ignored, an empty body refused. Every failure is domain::ErrInvalidCatalogData,
// so that a route answers 400 "invalid catalog data" whatever the fault.
//
//   Result<RevisionBody> body = BindCatalogBody<RevisionBody>(req);
//   if (!body.ok()) return CatalogError(req, w, body.error());
#pragma once

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::http::assets {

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
