// SessionService: the agent session index (one row per session in the workspace database)
// with an in-memory cache of its rows and of the runs started through the service. It answers
// statuses and lists, archives, restores and deletes sessions, keeps titles and engine
// bindings, and at start-up pauses the runs a previous process left running. Until the agent
// application takes over, it is also the run guard of approval and selection decisions.
//
//   auto sessions = std::make_shared<sessions::SessionService>(repos.agent_sessions);
//   sessions->ReconcileInterruptedRuns(ctx);
//   auto [status, err] = sessions->StatusForProject(ctx, "session-1", "demo");
//
// One lock guards the cache and every index access; every public operation holds it
// throughout, including repository calls, cancel functions and WithRunStatus's decision.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"
#include "services/server/internal/service/agentcontracts/run_request.h"
#include "services/server/internal/service/approvals/run_decision_guard.h"

namespace pluvo::service::agentapp::sessions {

// Error values, tested by identity.
[[nodiscard]] const Error& ErrAgentSessionNotFound();         // "agent session not found"
[[nodiscard]] const Error& ErrAgentSessionProjectMismatch();  // "agent session project mismatch"
[[nodiscard]] const Error& ErrAgentSessionActiveRun();  // "agent session already has an active run"
[[nodiscard]] const Error&
ErrAgentSessionBindingChanged();  // "agent session engine binding changed"
// "binding Agent engine: incomplete engine binding"
[[nodiscard]] const Error& ErrIncompleteAgentEngineBinding();
// Wrapped as "binding Agent engine for run %q: run not found".
[[nodiscard]] const Error& ErrAgentRunNotFound();
// Wrapped as "unsupported agent session lifecycle %q".
[[nodiscard]] const Error& ErrUnsupportedAgentSessionLifecycle();

inline constexpr std::string_view kRunRunningMessage = "Agent 运行中。";
inline constexpr std::string_view kRunCancelledMessage = "Agent 运行已中断。";
inline constexpr std::string_view kRunPausedByRestartMessage = "上次运行已因应用重启暂停。";

// "completed", "failed", "cancelled", "interrupted", "paused" and "finished" end a run; any
// other non-empty status is live.
[[nodiscard]] bool IsTerminalRunStatus(std::string_view status);

struct AgentRun {
  std::string run_id;
  std::function<void()> cancel;
  std::string status;
  std::string message;
  std::string agent_tag;
};

using AgentEngineBindingState = agentcontracts::AgentEngineBindingState;

struct AgentRunFinishResult {
  AgentSessionStatus status;
  bool terminal = true;
};

class SessionService : public approvals::RunDecisionGuard {
 public:
  // Without a repository every operation works on the cache alone and the lifecycle
  // operations answer ErrAgentSessionNotFound.
  explicit SessionService(std::shared_ptr<repository::agents::AgentSessionRepository> repo);

  // Caches the session from the index, or creates and writes it there.
  void Create(const Context& ctx, std::string_view session_id, std::string_view project_id);
  // A session that cannot be found answers a status holding only its id.
  [[nodiscard]] AgentSessionStatus Status(const Context& ctx, std::string_view session_id);
  // The status with ErrAgentSessionProjectMismatch (or ErrAgentSessionNotFound), a status
  // holding only the session id, when the session is not of that project.
  [[nodiscard]] std::pair<AgentSessionStatus, Error> StatusForProject(const Context& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view project_id);
  // The project's latest live session.
  [[nodiscard]] std::optional<std::string> ProjectSessionID(const Context& ctx,
                                                            std::string_view project_id);

  // The project's live sessions, newest first; from the cache when the index fails.
  [[nodiscard]] std::vector<AgentSessionSummary> List(const Context& ctx,
                                                      std::string_view project_id);
  // "" or "active": List; "archived": the archived sessions; anything else fails.
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListByLifecycle(
      const Context& ctx, std::string_view project_id, std::string_view lifecycle);
  // Every session that runs or whose last status is "running" or "waiting".
  [[nodiscard]] std::vector<AgentSessionSummary> ListRunning(const Context& ctx);

  [[nodiscard]] Result<AgentSessionSummary> ArchiveForProject(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view project_id);
  [[nodiscard]] Result<AgentSessionSummary> RestoreForProject(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view project_id);
  [[nodiscard]] Error DeleteForProject(const Context& ctx, std::string_view session_id,
                                       std::string_view project_id);

  // Records a new live run and gives the session's engine binding, if complete.
  [[nodiscard]] Result<std::optional<AgentEngineBindingState>> StartRun(
      const Context& ctx, std::string_view session_id, std::string_view project_id,
      std::string_view run_id, std::function<void()> cancel, std::string_view agent_tag);
  [[nodiscard]] std::optional<AgentRun> Run(std::string_view session_id, std::string_view run_id);
  // Calls callback with the cached run's status and true, or "" and false for a run not
  // started here, while no run of the service can change; its error is answered.
  [[nodiscard]] Error WithRunStatus(const Context& ctx, std::string_view session_id,
                                    std::string_view run_id,
                                    const Callback& callback) const override;
  // Cancels every live run of the session; false when none was live.
  [[nodiscard]] std::pair<AgentSessionStatus, bool> CancelRun(const Context& ctx,
                                                              std::string_view session_id);
  // Records the run's end once; an empty status is "completed".
  [[nodiscard]] AgentRunFinishResult FinishRun(const Context& ctx, std::string_view session_id,
                                               std::string_view run_id, std::string_view status,
                                               std::string_view message);
  // Replaces the session's binding when it still equals expected (none: no binding).
  [[nodiscard]] Error BindEngineState(const Context& ctx, std::string_view session_id,
                                      std::string_view run_id,
                                      const std::optional<AgentEngineBindingState>& expected,
                                      const AgentEngineBindingState& binding);

  [[nodiscard]] bool NeedsTitle(const Context& ctx, std::string_view session_id);
  [[nodiscard]] bool SetTitleIfEmpty(const Context& ctx, std::string_view session_id,
                                     std::string_view title);

  // Pauses, with kRunPausedByRestartMessage, the index rows a previous process left
  // "running" or "waiting" (global sessions and projects kept in the document database).
  // Best effort: a failure is logged, never returned.
  void ReconcileInterruptedRuns(const Context& ctx);

 private:
  struct CachedSession {
    std::string project_id;
    std::string title;
    std::string engine_id;
    std::string engine_session_id;
    std::string engine_instruction_digest;
    std::string engine_runtime_route;
    std::map<std::string, AgentRun> runs;
    std::string last_root_run_id;
    std::string last_status;
    std::string last_message;

    bool HasLiveRun() const;
    bool HasBinding() const;
  };

  CachedSession* FindLocked(const Context& ctx, const std::string& session_id);
  std::optional<CachedSession> LoadLocked(const Context& ctx, const std::string& session_id) const;
  Error PersistLocked(const Context& ctx, const std::string& session_id,
                      const CachedSession& session) const;
  AgentSessionStatus StatusLocked(const std::string& session_id,
                                  const CachedSession& session) const;
  AgentSessionSummary SummaryFromRow(const repository::agents::AgentSessionModel& row) const;
  void CacheRowLocked(const repository::agents::AgentSessionModel& row);
  void EnrichLocked(AgentSessionSummary& summary) const;
  std::vector<AgentSessionSummary> CachedSummariesLocked(std::string_view project_id,
                                                         bool all_projects) const;
  Result<repository::agents::AgentSessionModel> LifecycleRowLocked(const Context& ctx,
                                                                   const std::string& session_id,
                                                                   const std::string& project_id);
  bool BusyLocked(const std::string& session_id,
                  const repository::agents::AgentSessionModel& row) const;

  std::shared_ptr<repository::agents::AgentSessionRepository> repo_;
  mutable std::mutex mu_;
  std::map<std::string, CachedSession> sessions_;
};

}  // namespace pluvo::service::agentapp::sessions
