// The setup of a plug-in whose setup form, status and sign-in live inside its executable:
// every setup operation is one plug-in call that sends exactly the caller's values. The
// sign-in is start-and-poll for "device", one run with published challenges for
// "interactive", and only the logout otherwise.
//
//   SetupCapability setup = RemoteSetup(client, descriptor.authentication, descriptor.fields);
//   PLUVO_ASSIGN_OR_RETURN(SetupStatus status, setup.inspect(ctx, values));
#pragma once

#include <string>
#include <vector>

#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/setup.h"

namespace pluvo::generationengine::pluginrpc {

// Labelled "CLI"; callers that know the plug-in's name relabel it. A reply without its
// setup record fails "missing setup result".
SetupCapability RemoteSetup(const Client& client, const std::string& authentication,
                            const std::vector<SetupField>& fields);

}  // namespace pluvo::generationengine::pluginrpc
