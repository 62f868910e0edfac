// The weave engine: runs an agent turn inside the server for a signed-in web account. Each
// run loads its plan, checks it against the request, resolves the admitted official model,
// opens the session's history, offers the run's MCP servers as tools and drives at most 64
// model calls against the account's Responses endpoint, saving a history snapshot and a
// checkpoint after every change. Steering inputs arrive through one forwarder thread per
// run. Only the snapshot the newest checkpoint names is kept of those a run writes.
//
//   auto engine = NewWritingEngine(config, plans);
//   PLUVO_ASSIGN_OR_RETURN(agentapp::RunResult result, engine->Run(ctx, request, sink));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "packages/agent/engine.h"
#include "packages/base/clock.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"

namespace pluvo::service::agentapp::engine::weave {

class HistoryStore;

inline constexpr int kMaxModelSteps = 64;
inline constexpr size_t kMaxPendingInputs = 8;
inline constexpr size_t kMaxModelRequestBytes = 33554432;

inline constexpr std::string_view kStepLimitMessage =
    "本轮已达到执行步数上限，历史已保留，请发送新消息继续";

struct BackendConfig {
  // The account's current agent model connections.
  std::function<Result<std::map<std::string, modelplugins::pluginapi::AgentConnection>>(
      const Context&)>
      connections;
  // Sends one model request through the signed-in account (the context carries the account
  // id); the answer goes to the handler as it arrives, and the result is its head.
  std::function<Result<httpclient::Response>(
      const Context&, std::string_view method, std::string_view path, std::string_view body,
      const httpclient::Headers& headers, const httpclient::StreamHandler& answer)>
      open_model_request;
  // Takes the plug-in lease of a connection for the length of a run; optional.
  std::function<Result<std::function<void()>>(const std::string& connection_id)> acquire_connection;
  // Where retry waits are timed; null: the real clock.
  const TimeSource* time = nullptr;
  // Where the history snapshots are kept (the engine's and the session preparer's); null:
  // files below the session directory.
  std::shared_ptr<HistoryStore> history;
};

// The HTTP transport of a run's model client: only POST https://<placeholder>/v1/responses
// naming model, re-authorised by the plan, reaches open_model_request.
[[nodiscard]] std::shared_ptr<httpclient::Transport> NewModelTransport(BackendConfig config,
                                                                       CoordinatorRunPlan plan,
                                                                       std::string model);

[[nodiscard]] std::shared_ptr<pluvo::agent::Engine> NewWritingEngine(
    BackendConfig config, std::shared_ptr<CoordinatorRunPlanRegistry> plans);

}  // namespace pluvo::service::agentapp::engine::weave
