// The project read-only guard of the API group: a request to a route with a projectId
// parameter runs the project write check first. A project the check does not find is
// answered 404 kProjectNotFoundMessage, whatever the method; a write (any method but GET,
// HEAD and OPTIONS) the check refuses for another cause is refused with 403 and the
// check's own text. A route without the parameter whose query names a projectId gets the
// same 404 for a project that does not exist, and nothing more. MCP endpoints (patterns
// ending in "-mcp") and requests that name no project pass.
//
//   api.Use(middleware::ProjectReadOnly(handlers.RequireProjectWritable));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// The answer to a project that does not exist.
inline constexpr std::string_view kProjectNotFoundMessage = "项目不存在";

// No error when the project may be written; an error of kind not-found when there is no
// such project.
using ProjectWriteCheck = std::function<pluvo::Error(std::string_view project_id)>;

// Without a write check the guard lets everything through.
httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable);

}  // namespace pluvo::http::middleware
