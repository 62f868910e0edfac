// The two host integrations an official executor may implement: the CLI integration (a
// shipped command-line program with host sign-in, project and session bindings) and the
// connection integration (snapshots of a connection store, one catalog partition and queue
// per connection). The records are in manifest.h; these are their contract checks.
//
//   PLUVO_TRY(internal::ValidateCLIContract(manifest));
#pragma once

#include "packages/base/error.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc::internal {

Error ValidateCLIContract(const Manifest& manifest);
Error ValidateConnectionContract(const Manifest& manifest);

}  // namespace pluvo::generationengine::pluginrpc::internal
