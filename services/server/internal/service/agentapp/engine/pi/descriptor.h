// The descriptor of the pi engine: the Backend the agent module turns into the coordinator's
// engine, with the coordinator engine's factory, the session preparer, the model catalog, how
// the user's model, reasoning and permission choices become engine options, which provider
// and model a checkpoint names, and when a pi session may be continued in a new one.
//
//   Backend pi = NewBackend({.process_config = NewProcessConfig(options)});
//   PLUVO_TRY(pi.Validate());
//   PLUVO_ASSIGN_OR_RETURN(auto engine, pi.CreateEngine({.run_plans = plans}));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/agent/engine.h"
#include "packages/agent/engine_checkpoint.h"
#include "packages/agent/session.h"
#include "packages/base/error.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"

namespace pluvo::service::agentapp::engine::pi {

inline constexpr std::string_view kPiContinuationFile = "pi-continuation.json";
inline constexpr std::string_view kPiContinuationSourceRefused =
    "只有已失败或取消的 Pi 会话可以在新会话中恢复";

struct BackendConfig {
  ProcessConfigResolver process_config;  // required
  // Why the bundle is not in place (ResolvePiBundle's unavailable); none when it is.
  Error unavailable;
  // Changes when the account signed in through pi's bridge changes; only the catalog reads
  // it.
  std::function<uint64_t()> account_revision;
  std::function<Result<std::function<void()>>(const std::string& connection_id)> acquire_connection;
  std::function<Result<CoordinatorPiEngineConfig::OpenedTools>(
      const Context&, const agentcontracts::AgentRunRequest&)>
      open_tools;
  // Keeps a local session's pi between its runs; none starts pi for every run.
  std::shared_ptr<agentpi::WarmProcesses> warm;
};

// Never fails; Validate of the result tells whether it is complete.
[[nodiscard]] Backend NewBackend(BackendConfig config);

// The engine options of a selection: its model, the trimmed reasoning and permission, and
// the selection's connection as "model_provider".
[[nodiscard]] pluvo::agent::EngineOptions PiRunOptions(
    const modelplugins::pluginapi::AgentSelection& selection, std::string_view reasoning,
    std::string_view permission);

// The provider and model a pi checkpoint names, or two empty texts.
[[nodiscard]] std::pair<std::string, std::string> PiCheckpointModel(
    const pluvo::agent::EngineCheckpoint& checkpoint);

// A pi session may be continued only after its last run failed or was cancelled; a session
// of another engine, or of none, always may.
[[nodiscard]] Error ValidatePiContinuationSource(const pluvo::agent::Session& session);

}  // namespace pluvo::service::agentapp::engine::pi
