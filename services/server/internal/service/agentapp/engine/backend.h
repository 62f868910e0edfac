// Backend: the descriptor of one agent engine: how to build its coordinator Engine, its
// session preparer and model catalog, how the user's choices become engine options, how
// a checkpoint names the model a run used, and how a session of it is continued in a new
// one. CreateEngine gives the one Engine the coordinator runs: a router that runs each
// run on the engine its session is bound to when the backend keeps that engine among its
// Existing ones, and on the backend's own engine otherwise.
//
//   PLUVO_TRY(backend.Validate());
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<pluvo::agent::Engine> engine,
//                          backend.CreateEngine({.run_plans = plans}));
//   engine::Backend pi = backend.ForEngine("pi");   // the session's own descriptor
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/engine.h"
#include "packages/agent/engine_checkpoint.h"
#include "packages/agent/prompt_plan.h"
#include "packages/agent/run.h"
#include "packages/agent/session.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"

namespace pluvo::service::chat {
// The chat view of a session, rebuilt from its journal.
struct AgentChatStateResponse;
}  // namespace pluvo::service::chat

namespace pluvo::service::agentapp::engine {

// The model, reasoning and permission choices an engine offers.
struct AgentRuntimeConfigResponse;

// What a session's next run starts its history from.
struct RunHistory {
  std::string bootstrap;
  std::string path;
  std::string digest;
  bool allow_missing = false;
};

// One visible history message handed between engines and into continuation files.
struct HistoryMessage {
  std::string role;
  std::string content;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("role", &HistoryMessage::role), json::Field("content", &HistoryMessage::content));
};

struct SessionPreparation {
  uint64_t source_revision = 0;  // the session revision the preparation was made from
  std::optional<pluvo::agent::SessionEngineRebind> rebind;
  std::function<Result<RunHistory>(const Context&)> prepare_run;
};

class SessionPreparer {
 public:
  virtual ~SessionPreparer() = default;
  virtual Result<chat::AgentChatStateResponse> DecorateHistory(
      const Context& ctx, const pluvo::agent::Session& session,
      const chat::AgentChatStateResponse& chat) = 0;
  virtual Result<SessionPreparation> Prepare(const Context& ctx,
                                             const pluvo::agent::Session& session) = 0;
  // The engine the session is already prepared for, or empty.
  virtual std::string PreparedEngine(const pluvo::agent::Session& session) = 0;
};

// The agent application's functions a session preparer works with.
struct SessionPreparationDependencies {
  std::function<Result<std::string>(std::string_view project_id, std::string_view session_id)>
      session_directory;
  std::function<Result<pluvo::agent::Session>(const Context&, std::string_view project_id,
                                              std::string_view session_id)>
      load_session;
  std::function<Result<chat::AgentChatStateResponse>(std::string_view project_id,
                                                     std::string_view session_id)>
      load_chat;
  std::function<Result<pluvo::agent::Run>(const Context&, std::string_view session_id)>
      read_session_checkpoint;
};

struct CatalogRequest {
  std::string workspace_dir;
  std::string project_id;
  std::string working_dir;
};

struct PreparedCatalog {
  // Identifies the catalog's inputs, so that a caller can cache what Load gives.
  std::function<Result<std::array<uint8_t, 32>>()> fingerprint;
  std::function<Result<AgentRuntimeConfigResponse>(const Context&)> load;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual Result<PreparedCatalog> PrepareCatalog(const Context& ctx,
                                                 const CatalogRequest& request) = 0;
};

// How a session of an engine is continued in a new session.
struct ContinuationPolicy {
  std::string file_name;  // the continuation file inside the session directory
  std::string title_suffix;
  std::string prompt_prefix;
  std::string read_error_prefix;
  std::string invalid_format_message;
  std::function<Error(const pluvo::agent::Session&)> validate_source;
};

// What every engine is built with.
struct EngineDependencies {
  std::map<std::string, std::string> debug_info;  // "buildId", "runtimeVersion"
  std::shared_ptr<RunDiagnosticsStore> debug;
  std::shared_ptr<CoordinatorRunPlanRegistry> run_plans;
};

// What a session's first run is likely to start with, known before its message: the request
// without run, prompt or attachments, the instructions, the engine options of the default
// model, and the names (never the values) of the run's own variables.
struct LikelyRun {
  agentcontracts::AgentRunRequest request;
  pluvo::agent::PromptPlan prompt;
  pluvo::agent::EngineOptions options;
  std::vector<std::string> run_environment_names;
};
using LikelyRunFunc = std::function<Result<LikelyRun>(const Context&)>;

struct Backend {
  std::string id;  // the EngineID that bindings of this engine's sessions carry
  std::function<Result<std::shared_ptr<pluvo::agent::Engine>>(const EngineDependencies&)>
      new_engine;
  std::function<std::shared_ptr<SessionPreparer>(const SessionPreparationDependencies&)>
      new_session_preparer;
  std::shared_ptr<ModelCatalog> catalog;
  std::function<pluvo::agent::EngineOptions(const modelplugins::pluginapi::AgentSelection&,
                                            std::string_view reasoning,
                                            std::string_view permission)>
      run_options;
  // Provider and model of a checkpoint; two empty texts for another engine's.
  std::function<std::pair<std::string, std::string>(const pluvo::agent::EngineCheckpoint&)>
      checkpoint_model;
  ContinuationPolicy continuation;
  // Ends what the engine keeps for a session once the session is deleted (a pi kept for its
  // next run); none keeps nothing.
  std::function<void(const pluvo::agent::Session&)> forget_session;
  // Prepares, off the calling thread, what the session's first run would start (a pi kept for
  // that run), from what likely gives there; false when nothing is started (none kept, one
  // already kept or starting for the session, the bound reached). None starts nothing ahead.
  std::function<bool(const pluvo::agent::Session&, LikelyRunFunc likely)> start_ahead;
  // Set when this engine can run nothing on this machine (its runtime is not in place):
  // a message is refused with it before any run is admitted.
  Error unavailable;
  // Engines that keep serving the sessions already bound to them, by engine id.
  std::map<std::string, Backend> existing;

  // "Agent engine backend is incomplete" without an id or one of the functions and the
  // catalog; "Agent engine continuation policy is incomplete" without a continuation file
  // name or source check. Existing is not examined.
  [[nodiscard]] Error Validate() const;
  // The Existing entry under exactly engine_id, else this backend.
  [[nodiscard]] Backend ForEngine(std::string_view engine_id) const;
  // Builds this backend's engine and every Existing one into the router. This backend is
  // not validated here (its callers do that first); Existing ones are.
  [[nodiscard]] Result<std::shared_ptr<pluvo::agent::Engine>> CreateEngine(
      const EngineDependencies& deps) const;
};

}  // namespace pluvo::service::agentapp::engine
