// The HTTP answer of one plug-in page file (GET /plugin-ui/:session/*asset): the bytes with
// their type and headers that keep the page from reaching the studio, or 404 with an empty
// body for any refusal. Pages run sandboxed, as an origin of their own that may run scripts
// (no same-origin access), so a page's script cannot call /api/v1 with the user's rights.
//
//   WritePageFile(w, pages->UIAsset(session, asset), ContentTypeForName(asset));
#pragma once

#include <string_view>

#include "packages/base/result.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kPageContentSecurityPolicy = "sandbox allow-scripts";

// The asset path of the route's wildcard: one leading slash removed.
[[nodiscard]] std::string_view PageAssetPath(std::string_view wildcard);

void WritePageFile(httpserver::ResponseWriter& w, const Result<std::string>& bytes,
                   std::string_view content_type);

}  // namespace pluvo::service::pluginstore
