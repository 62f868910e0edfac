// PluginConnectionHost: the host a plug-in with its own connection store sees. Methods of
// "connection-store@1/" are answered by that store; every other method goes to the host
// it wraps.
//
//   auto host = std::make_shared<PluginConnectionHost>(session_host, store);
//   host->Call(ctx, "connection-store@1/list", json::Raw("{}"));   // reaches store->Call
#pragma once

#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/connections.h"
#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::modelplugins::pluginapi {

// A plug-in's connection store: operations such as "list", "create", "update", "delete" and
// "resolve" with one request each, answered with encoded JSON.
class ConnectionStore {
 public:
  virtual ~ConnectionStore() = default;
  virtual Result<json::Raw> Call(const Context& ctx, std::string_view operation,
                                 const ConnectionStoreRequest& request) = 0;
};

// Connection-store inputs above this size are refused before they are decoded.
inline constexpr size_t kMaxConnectionRequestBytes = 1048576;

class PluginConnectionHost : public ToolHost, public StreamingToolHost {
 public:
  PluginConnectionHost(std::shared_ptr<ToolHost> base, std::shared_ptr<ConnectionStore> store)
      : base_(std::move(base)), store_(std::move(store)) {}

  Result<json::Raw> Call(const Context& ctx, std::string_view method,
                         const json::Raw& input) override;
  // Connection-store methods emit no events; other methods stream when the base host can.
  Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                   const json::Raw& input, const ToolEventFunc& emit) override;

 private:
  Result<json::Raw> CallStore(const Context& ctx, std::string_view operation,
                              const json::Raw& input);

  std::shared_ptr<ToolHost> base_;
  std::shared_ptr<ConnectionStore> store_;
};

}  // namespace pluvo::modelplugins::pluginapi
