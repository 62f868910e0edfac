// The one error answer of the asset-catalog routes: each catalog failure of the library
// (and of the services behind the reopen and copy routes) maps to its status, tested on
// the error chain in a fixed order, so that a wrapped error answers like its cause.
//
//   Result<domain::CatalogRecord> record = library.Read(req.Context(), "", id);
//   if (!record.ok()) return CatalogError(req, w, record.error());
#pragma once

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::assets {

// The message of a busy catalog lock; the answer asks the client to retry in a second.
inline constexpr char kCatalogBusyMessage[] = "asset catalog temporarily unavailable";
// A write whose storage (the object store of a hosted deployment) is out of reach.
inline constexpr char kCatalogStorageUnavailableMessage[] =
    "素材存储暂时无法访问，请稍后用同一操作重试 / The asset storage is out of reach; send the "
    "same operation again later";

// Asset in use 409, metadata busy 503 (retry after a second, never cached), project not
// writable 403, library read-only 503 "internal error", invalid data 400, not found or a
// missing file 404, conflicts 409, a cancelled request 408, anything else 500 "internal
// error". Only the 5xx answers are logged; no answer carries a reason.
void CatalogError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);

}  // namespace pluvo::http::assets
