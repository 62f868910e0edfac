// PluginAdmission: the hook through which the runtime takes a use lease on a plug-in's
// installed package before its code runs, so the package is not updated or removed under a
// running call. The host assembly binds it to the package manager; without a hook no lease
// is needed.
//
//   RuntimeHooks hooks{.admit_plugin = [manager](const std::string& id) {
//     return manager->Acquire(id);
//   }};
#pragma once

#include <functional>
#include <string>

#include "packages/base/result.h"

namespace pluvo::service::generationplugins {

// Gives the lease back; runs its work once however often it is called.
using AdmissionRelease = std::function<void()>;

// A refusal's error is returned to the caller unchanged.
using PluginAdmission = std::function<Result<AdmissionRelease>(const std::string& plugin_id)>;

}  // namespace pluvo::service::generationplugins
