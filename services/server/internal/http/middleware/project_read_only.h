// The project read-only guard of the API group. A write (any method but GET, HEAD and
// OPTIONS) to a route with a projectId parameter runs the project write check first and is
// refused with 403 and the check's own text when it fails, an unregistered project
// included. Every other request goes to its handler, whose answer stands, with one
// exception: a 5xx that meets a project that does not exist (the path's project, or on a
// route without the parameter the query's projectId) is answered 404 kProjectNotFoundMessage
// instead, since what failed was the request's project, not the server. The id is cleaned
// as the handlers clean it, so both mean the same project. MCP endpoints (patterns ending in
// "-mcp"), requests that name no project and the account-wide scope "global" pass.
//
//   api.Use(middleware::ProjectReadOnly(handlers.RequireProjectWritable));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// The answer to a project that does not exist, where the route itself failed on it.
inline constexpr std::string_view kProjectNotFoundMessage = "项目不存在";

// No error when the project may be written; an error of kind not-found when there is no
// such project.
using ProjectWriteCheck = std::function<pluvo::Error(std::string_view project_id)>;

// Without a write check the guard lets everything through.
httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable);

}  // namespace pluvo::http::middleware
