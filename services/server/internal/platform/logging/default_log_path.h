// Where the log goes when nothing names a file: the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config) / quorvel-pluvo/logs/server.log, else
// ~/.quorvel-pluvo/logs/server.log, else the relative .quorvel-pluvo/logs/server.log.
//
//   std::string path = DefaultLogPath();
#pragma once

#include <string>

#include "packages/base/env.h"

namespace pluvo::platform::logging {

std::string DefaultLogPath(const EnvLookup& env = ProcessEnv());

}  // namespace pluvo::platform::logging
