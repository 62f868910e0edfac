// Leases on plug-ins: a lease keeps a plug-in's package in place (not disabled, removed or
// replaced under a running call) until its release runs. This header is all a caller needs
// to take leases through an interface of its own, without the package manager's headers.
//
//   LeaseAcquirer acquire = PluginLeases(manager);          // at assembly
//   PLUVO_ASSIGN_OR_RETURN(Release release, acquire("quorvel.image"));
//   RunCall();  release();
#pragma once

#include <functional>
#include <string>

#include "packages/base/result.h"

namespace pluvo::service::pluginstore {

class Service;

// Runs its work once, on its first call only; later calls do nothing.
using Release = std::function<void()>;

// Takes a lease on an enabled and ready plug-in by id; a refusal's error says why.
using LeaseAcquirer = std::function<Result<Release>(const std::string& plugin_id)>;

// Acquire of the service. The service must outlive the function and every release it gives.
LeaseAcquirer PluginLeases(Service& service);

}  // namespace pluvo::service::pluginstore
