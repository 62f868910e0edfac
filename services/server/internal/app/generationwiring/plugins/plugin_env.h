// The host environment as generation plug-ins may see it: setup defaults taken from an
// environment variable and the variables a plug-in child inherits never reveal the server's
// own settings or secrets.
//
//   client.host_env = PluginHostEnv(ProcessEnv());
#pragma once

#include <string_view>

#include "packages/base/env.h"

namespace pluvo::app::generationwiring::plugins {

// True for the server's own variables ("QUORVEL_…", "VESK_…") and for variables that hold
// database, storage or token secrets of the server.
bool ServerPrivateVariable(std::string_view name);

// The lookup without the server's private variables: they read as unset.
EnvLookup PluginHostEnv(EnvLookup host);

}  // namespace pluvo::app::generationwiring::plugins
