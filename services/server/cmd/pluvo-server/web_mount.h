// MountedWebHandler: in the hosted web target a gateway may publish the web client and
// the API under prefixes of its own. The mount maps the web base onto the root and the
// API base onto "/api/v1"; the application's own paths keep working unprefixed.
//
//   PLUVO_ASSIGN_OR_RETURN(httpserver::Handler handler,
//                          MountedWebHandler(app->Handler(), "/studio", "/studio-api"));
//   // GET /studio          -> 308 to /studio/ (query kept)
//   // GET /studio-api/x?q  -> the application sees /api/v1/x?q
//   // GET /studio/a.js     -> the application sees /a.js
#pragma once

#include <string_view>

#include "packages/base/result.h"
#include "packages/httpserver/router.h"

namespace pluvo::cmd {

inline constexpr char kInvalidMountPaths[] =
    "web_base_path and web_api_base_path must be distinct non-overlapping root-relative paths";

// Both paths empty give inner unchanged. Otherwise both must be clean root-relative paths
// ("/" alone, a trailing "/" on the API base, "\\", "?", "#" and "%" are refused), differ,
// and neither may lie inside the other; one trailing "/" of the web base is dropped.
[[nodiscard]] Result<httpserver::Handler> MountedWebHandler(httpserver::Handler inner,
                                                            std::string_view web_base_path,
                                                            std::string_view api_base_path);

}  // namespace pluvo::cmd
