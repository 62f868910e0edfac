// AgentRuntime: the agent runtime configuration the web client fills its model, reasoning
// and permission pickers from, for a project or the global agent. An account whose model
// catalog fails learns why; every other failure answers 503 with one fixed text.
//
//   AgentRuntime runtime = NewAgentRuntime([inspector](auto& ctx, auto project) {
//     return inspector->Inspect(ctx, project);
//   });
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"

namespace pluvo::http::agentroutes {

inline constexpr std::string_view kAgentRuntimeUnavailableMessage =
    "Agent 运行环境暂不可用，请检查运行配置后重试";

using InspectAgentRuntimeFunc =
    std::function<Result<service::agentapp::engine::AgentRuntimeConfigResponse>(
        const Context& ctx, std::string_view project_id)>;

class AgentRuntime {
 public:
  explicit AgentRuntime(InspectAgentRuntimeFunc inspect) : inspect_(std::move(inspect)) {}

  void HandleAgentRuntimeConfig(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentRuntimeConfig(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;

 private:
  void Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
              std::string_view project_id) const;
  InspectAgentRuntimeFunc inspect_;
};

[[nodiscard]] AgentRuntime NewAgentRuntime(InspectAgentRuntimeFunc inspect);

}  // namespace pluvo::http::agentroutes
