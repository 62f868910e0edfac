// The edition extension: the build attaches at most one runtime extension that adds its
// middleware, routes and account to the server. Without one the server is the community
// edition and answers with that edition word.
//
//   PLUVO_TRY(app::ConfigureEdition(&config, extension));   // refuses a bad identity
//   PLUVO_ASSIGN_OR_RETURN(auto identity, app::Normalize({"Commercial", "0.1.20", {}}));
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/http/router/runtime_extension.h"

namespace pluvo::app {

// An edition identity in normal form: the name trimmed and lower-cased, one of "community"
// and "commercial"; the version trimmed and not empty; the capabilities trimmed, none
// empty, no repeats, in their given order.
[[nodiscard]] Result<http::router::RuntimeExtensionIdentity> Normalize(
    const http::router::RuntimeExtensionIdentity& identity);

// Appends the edition to the configuration's runtime extensions after checking that its
// identity normalises. No edition adds nothing.
[[nodiscard]] Error ConfigureEdition(Config* config,
                                     std::shared_ptr<http::router::RuntimeExtension> edition);

}  // namespace pluvo::app
