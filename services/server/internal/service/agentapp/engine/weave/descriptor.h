// The weave descriptor: the Backend the web target's agent module turns into the primary
// engine, with the writing engine's factory, the weave session preparer, the model catalog of
// the account's official Responses connections, how the user's choices become engine
// options, which provider and model a checkpoint names, and when a weave session may be
// continued in a new one.
//
//   Backend weave = NewBackend({.connections = ..., .open_model_request = ...});
//   weave.existing.emplace("pi", pi_backend);   // sessions already on pi stay there
//   PLUVO_ASSIGN_OR_RETURN(auto engine, weave.CreateEngine({.run_plans = plans}));
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "packages/agent/engine.h"
#include "packages/agent/engine_checkpoint.h"
#include "packages/agent/session.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/weave/engine.h"

namespace pluvo::service::agentapp::engine::weave {

inline constexpr std::string_view kRuntimeVersion = "weave/0.9.21";
inline constexpr std::string_view kContinuationSourceRefused =
    "只有已失败或取消的会话可以在新会话中恢复";

// Never fails.
[[nodiscard]] Backend NewBackend(BackendConfig config);

[[nodiscard]] pluvo::agent::EngineOptions WeaveRunOptions(
    const modelplugins::pluginapi::AgentSelection& selection, std::string_view reasoning,
    std::string_view permission);

// (provider, model) of a weave checkpoint, two empty texts for another one.
[[nodiscard]] std::pair<std::string, std::string> WeaveCheckpointModel(
    const pluvo::agent::EngineCheckpoint& checkpoint);

// The model and permission choices of the usable connections.
[[nodiscard]] AgentRuntimeConfigResponse WeaveRuntimeConfig(const AgentConnections& connections);

}  // namespace pluvo::service::agentapp::engine::weave
