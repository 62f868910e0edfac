// StaticAgentConnector: an agent connector that answers a fixed list of connections, or a
// fixed error, for tests of code that reads agent connections.
//
//   StaticAgentConnector connector({connection});
//   PLUVO_ASSIGN_OR_RETURN(auto connections, connector.Connections(ctx));
#pragma once

#include <utility>
#include <vector>

#include "packages/modelplugins/pluginapi/contributions.h"

namespace pluvo::modelplugins::pluginapi::testing {

class StaticAgentConnector : public AgentConnector {
 public:
  explicit StaticAgentConnector(std::vector<AgentConnection> connections)
      : connections_(std::move(connections)) {}
  explicit StaticAgentConnector(Error error) : error_(std::move(error)) {}

  Result<std::vector<AgentConnection>> Connections(const Context& ctx) override {
    if (Error err = ctx.Err()) return err;
    if (error_) return error_;
    return connections_;
  }

 private:
  std::vector<AgentConnection> connections_;
  Error error_;
};

}  // namespace pluvo::modelplugins::pluginapi::testing
