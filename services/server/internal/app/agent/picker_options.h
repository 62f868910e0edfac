// RuntimeConfigInspector: the models, reasoning levels and permission modes the agent engine
// offers in a scope, for the client's pickers. Loading them may start the coding agent or
// ask a model service, so concurrent callers share one load, results are kept for five
// minutes under the catalog's fingerprint of the load's inputs (at most 64 of them; a
// failure is not kept), a load is retried when the configuration changes under it, every
// load is bounded to 30 seconds and Close stops them.
//
//   auto inspector = RuntimeConfigInspector::New(app_ctx, {.workspace = ..., .catalog = ...});
//   PLUVO_ASSIGN_OR_RETURN(AgentRuntimeConfigResponse config, inspector->Inspect(ctx, "p1"));
//   inspector->Close(ctx);   // at shutdown
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"

namespace pluvo::app::agentmodule {

namespace agentengine = ::pluvo::service::agentapp::engine;

inline constexpr size_t kRuntimeConfigCacheEntries = 64;
inline constexpr std::chrono::seconds kRuntimeConfigCacheTTL{300};
inline constexpr std::chrono::seconds kRuntimeConfigLoadLimit{30};

struct RuntimeConfigWorkspace {
  std::function<std::string()> dir;
  std::function<Result<std::string>(std::string_view project_id)> project_dir;
};

struct RuntimeConfigDependencies {
  RuntimeConfigWorkspace workspace;
  std::shared_ptr<agentengine::ModelCatalog> catalog;
  // The enabled agent connections; optional.
  std::function<Result<agentengine::AgentConnections>(const Context&)> connections;
  const TimeSource* time = nullptr;  // the real clock when unset
};

class RuntimeConfigInspector {
 public:
  // The inspector's loads live no longer than app_ctx.
  static std::shared_ptr<RuntimeConfigInspector> New(const Context& app_ctx,
                                                     RuntimeConfigDependencies deps);
  ~RuntimeConfigInspector();

  // An empty project id is the global agent.
  [[nodiscard]] Result<agentengine::AgentRuntimeConfigResponse> Inspect(
      const Context& ctx, std::string_view project_id);
  // Ends every load and waits for the running inspections, or for ctx.
  Error Close(const Context& ctx);

  struct State;

 private:
  explicit RuntimeConfigInspector(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pluvo::app::agentmodule
