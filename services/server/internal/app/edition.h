// The edition extension: the build may attach one runtime extension that adds its
// middleware, routes and account to the server. Without one the server is the community
// edition and answers with that edition word.
//
//   PLUVO_TRY(app::ConfigureEdition(&config));             // the compiled-in edition
//   app::EditionName(config.runtime_extensions);            // "community" without one
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/http/router/runtime_extension.h"

namespace pluvo::app {

// The extension this build attaches: none, in the community edition.
[[nodiscard]] std::shared_ptr<http::router::RuntimeExtension> CompiledEditionExtension();

// Appends the edition to the configuration's runtime extensions after checking its
// identity: a name of lower-case ASCII letters, digits and hyphens, starting with a
// letter, at most 64 bytes. No edition adds nothing.
[[nodiscard]] Error ConfigureEdition(
    Config* config,
    std::shared_ptr<http::router::RuntimeExtension> edition = CompiledEditionExtension());

}  // namespace pluvo::app
