// The database gate: while the database cannot be reached, every API request but health
// answers 503 "database unavailable" at once instead of failing somewhere inside (a 500,
// or a 404 of an account check that could not read its rows). Health itself reports the
// outage as not ready. A request that met the database out of reach tells it to failed,
// so that the next requests and health know at once.
//
//   router.Use(middleware::DatabaseGate([watch] { return watch->Outage(); },
//                                       [watch](const Error& e) { watch->Report(e); }));
#pragma once

#include <functional>

#include "packages/base/error.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// Nothing while the database answers; else why not.
using DatabaseOutage = std::function<pluvo::Error()>;
// Told of a request's failure to reach the database.
using DatabaseFailed = std::function<void(const pluvo::Error&)>;

httpserver::Middleware DatabaseGate(DatabaseOutage outage, DatabaseFailed failed = {});

}  // namespace pluvo::http::middleware
