// The project read-only guard of the API group: a write (any method but GET, HEAD and
// OPTIONS) to a route with a projectId parameter runs the project write check first and
// is refused with 403 and the check's own text when it fails. MCP endpoints (patterns
// ending in "-mcp") and routes without the parameter pass.
//
//   api.Use(middleware::ProjectReadOnly(handlers.RequireProjectWritable));
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

// No error when the project may be written.
using ProjectWriteCheck = std::function<pluvo::Error(std::string_view project_id)>;

// Without a write check the guard lets everything through.
httpserver::Middleware ProjectReadOnly(ProjectWriteCheck require_writable);

}  // namespace pluvo::http::middleware
