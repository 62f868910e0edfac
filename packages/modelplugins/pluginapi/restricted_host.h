// RestrictedHost: the host handle given to plug-in code, passing on only calls of the host
// services the plug-in declared. Everything else fails with "undeclared host service"
// without reaching the host.
//
//   RestrictedHost host(session_host, tools.host_services);
//   host.Call(ctx, "connection-store@1/list", input);   // forwarded when declared
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::modelplugins::pluginapi {

class RestrictedHost : public ToolHost, public StreamingToolHost {
 public:
  RestrictedHost(std::shared_ptr<ToolHost> host, std::vector<std::string> services)
      : host_(std::move(host)), services_(std::move(services)) {}

  // Forwarded unchanged when allowed; the host's own errors pass through.
  Result<json::Raw> Call(const Context& ctx, std::string_view method,
                         const json::Raw& input) override;
  // To the host's CallWithEvents when it streams, else to its Call (no events then).
  Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                   const json::Raw& input, const ToolEventFunc& emit) override;

  // A method is allowed when the text before its first "/" is a declared service exactly.
  bool Allowed(std::string_view method) const;

 private:
  std::shared_ptr<ToolHost> host_;
  std::vector<std::string> services_;
};

}  // namespace pluvo::modelplugins::pluginapi
