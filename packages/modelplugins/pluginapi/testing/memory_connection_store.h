// MemoryConnectionStore: a plug-in connection store over a list held in memory that records
// every call, for tests of the hosts in front of a store.
//
//   auto store = std::make_shared<MemoryConnectionStore>(connections);
//   PluginConnectionHost host(base, store);
//   host.Call(ctx, "connection-store@1/list", json::Raw("{}"));
//   EXPECT_EQ(store->Calls()[0].operation, "list");
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "packages/modelplugins/pluginapi/connection_host.h"
#include "packages/modelplugins/pluginapi/connections.h"

namespace pluvo::modelplugins::pluginapi::testing {

class MemoryConnectionStore : public ConnectionStore {
 public:
  struct Received {
    std::string operation;
    ConnectionStoreRequest request;
  };

  explicit MemoryConnectionStore(std::vector<StoredConnection> connections = {})
      : connections_(std::move(connections)) {}

  // "list" answers every connection, "resolve" the one with the request's id; any other
  // operation fails with "unsupported connection store operation".
  Result<json::Raw> Call(const Context& ctx, std::string_view operation,
                         const ConnectionStoreRequest& request) override;

  std::vector<Received> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<StoredConnection> connections_;
  std::vector<Received> calls_;
};

}  // namespace pluvo::modelplugins::pluginapi::testing
