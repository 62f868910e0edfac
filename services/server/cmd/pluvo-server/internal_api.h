// The internal API of a serving process: the URL and token its child processes (MCP
// commands, plug-ins) use to reach it, published in the process environment as
// VESK_INTERNAL_API_URL and VESK_INTERNAL_API_TOKEN before any child is started.
//
//   PLUVO_ASSIGN_OR_RETURN(InternalAPI api, PublishInternalAPI(cfg.host, bound_port));
//   config.agent_bridge_url = api.url + "/api/v1/internal/agent/spawn";
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::cmd {

struct InternalAPI {
  std::string url;    // "http://<bridge host>:<port>"
  std::string token;  // a secret; never logged
};

// 16 bytes of the secure random source as 32 lowercase hexadecimal characters.
[[nodiscard]] Result<std::string> GenerateServeInternalToken();

// A fresh token and the URL over the bridge host of host and the bound port, both
// exported to the process environment.
[[nodiscard]] Result<InternalAPI> PublishInternalAPI(std::string_view host, int port);

}  // namespace pluvo::cmd
