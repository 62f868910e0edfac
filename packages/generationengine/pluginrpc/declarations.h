// The rules that make a manifest's declarations agree with each other and keep a package
// inside what it owns: management and its connection store, the contributions with the
// hosted definitions an official integration must match, and an executor's contributions
// against what its routes imply. Steps of Manifest::Validate.
//
//   PLUVO_TRY(internal::ValidateManagement(manifest, official));
//   PLUVO_TRY(internal::ValidateContributions(manifest, official));
#pragma once

#include "packages/base/error.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc::internal {

Error ValidateManagement(const Manifest& manifest, bool official);
Error ValidateContributions(const Manifest& manifest, bool official);
Error ValidateRPCContributions(const Manifest& manifest, bool official);
// The entry point of a package without a descriptor that runs agent tools.
Error ValidateToolEntrypoint(const Manifest& manifest);
// A package-relative path in clean form that stays inside the package.
bool ValidPackagePath(std::string_view path);

}  // namespace pluvo::generationengine::pluginrpc::internal
