// Host compatibility: what this host offers plug-in packages (manifest versions, protocol
// versions and host services) and the services a manifest's declarations require.
//
//   PLUVO_TRY(manifest.CheckHost(DefaultHostSupport()));
//   HostRequirements needs = RequirementsFor(&descriptor, &contributions, {});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc {

struct HostSupport {
  std::vector<int64_t> manifest_versions;
  std::vector<int64_t> rpc_versions;
  std::vector<std::string> services;
};

// This host: manifest version 4, protocol version 1 and its host services.
const HostSupport& DefaultHostSupport();

// rpc 1 and the sorted, distinct services the declarations need; either pointer may be null.
HostRequirements RequirementsFor(const Descriptor* descriptor,
                                 const modelplugins::pluginapi::Contributions* contributions,
                                 const std::vector<std::string>& extra);

}  // namespace pluvo::generationengine::pluginrpc
