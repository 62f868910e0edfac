/*
 * Puts a fresh random token and the URL of the bound port into the process environment, where
 * children started later inherit them, and hands the same pair back to the caller; the first step
 * that fails ends the sequence with its error.
 */
#include "services/server/cmd/pluvo-server/internal_api.h"

#include <stdlib.h>

#include <cerrno>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "services/server/cmd/pluvo-server/listen.h"
#include "services/server/internal/config/env_vars.h"

namespace pluvo::cmd {

namespace {

// The 1 lets setenv replace an existing value, so a later publish overrides the earlier pair.
Error Export(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    return Errorf("exporting %s: %w", name, SysError("setenv", name, errno));
  }
  return Error();
}

}  // namespace

Result<std::string> GenerateServeInternalToken() {
  Result<std::string> token = crypto::RandomHex(16);
  if (!token.ok()) return Errorf("generating internal API token: %w", token.error());
  return *token;
}

Result<InternalAPI> PublishInternalAPI(std::string_view host, int port) {
  InternalAPI api;
  PLUVO_ASSIGN_OR_RETURN(api.token, GenerateServeInternalToken());
  api.url = "http://" + JoinHostPort(AgentBridgeHost(host), port);
  PLUVO_TRY(Export(config::kEnvInternalAPIURL, api.url));
  PLUVO_TRY(Export(config::kEnvInternalAPIToken, api.token));
  return api;
}

}  // namespace pluvo::cmd
