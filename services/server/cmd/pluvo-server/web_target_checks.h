// The settings the web target cannot serve without, checked before anything is opened: a
// wrong one would otherwise surface only to users (every write refused, every request
// unable to verify its account, stored secrets sealed under a key the other instances do
// not have). Each failure is one line naming the variable to set.
//
//   if (web_mode) PLUVO_TRY(CheckWebTargetSettings(cfg, env.lookup));
#pragma once

#include "packages/base/env.h"
#include "packages/base/error.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::cmd {

// QUORVEL_WEB_ORIGIN is an http(s) origin (no path); the account service's address was
// given (QUORVEL_KOLVANE_API_BASE_URL, or QUORVEL_KOLVANE_BASE_URL which it follows, or
// the file) and is an http(s) URL; QUORVEL_SECRETS_KEY holds a 32-byte key.
[[nodiscard]] Error CheckWebTargetSettings(const config::ServerConfig& cfg,
                                           const EnvLookup& lookup);

}  // namespace pluvo::cmd
