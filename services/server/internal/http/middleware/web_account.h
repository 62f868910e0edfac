// The web account check: in the web target every API request (except health and the
// account routes, and requests an agent run already authorised) is bound to the signed-in
// account; the project and agent session the route names must belong to it, and a client
// that still believes it is another account is told to reload.
//
//   router.Use(middleware::WebAccount(options.web_mode, lookup, handlers.RequireAccountProject,
//                                     {handlers.RequireAccountSession}));
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// The signed-in account of a request context ("" when nobody is signed in).
using AccountLookup = std::function<Result<std::string>(const Context& ctx)>;
// Fails with an error of kind not found when the project is not the account's, and with
// domain::ErrDatabaseUnavailable when the database cannot be reached.
using AccountProjectCheck =
    std::function<pluvo::Error(std::string_view account_id, std::string_view project_id)>;
using AccountSessionCheck = std::function<pluvo::Error(
    const Context& ctx, std::string_view project_id, std::string_view session_id)>;

// A pass-through in the desktop target. Only the first session check is used.
httpserver::Middleware WebAccount(bool web_mode, AccountLookup lookup,
                                  AccountProjectCheck project_check,
                                  std::vector<AccountSessionCheck> session_checks);

}  // namespace pluvo::http::middleware
