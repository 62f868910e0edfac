// AgentSessions: the handlers through which the web client lists, opens, continues,
// prepares, cancels, archives, restores and deletes agent sessions of a project or of the
// account-wide agent (the empty project id). They only adapt HTTP: every operation goes to
// AgentSessionOperations, which the agent facade implements. The two session error
// writers are shared with the other agent endpoints.
//
//   AgentSessions sessions = NewAgentSessions(facade, platform::id::RandomID)
//       .WithAgentSessionFileDelete(remove_files);
//   project.Post("/agent/sessions", [sessions](auto& req, auto& w) {
//     sessions.HandleCreateSession(req, w);
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"

namespace pluvo::http::agentroutes {

using service::agentapp::sessions::AgentSessionStatus;
using service::agentapp::sessions::AgentSessionSummary;

// The session operations of the facade. Ids come session first, then project; the empty
// project id is the account-wide agent. Session errors use the kinds of the session
// service ("agent session not found", "agent session project mismatch", "agent session
// already has an active run") so that the writers below can tell them apart.
class AgentSessionOperations {
 public:
  virtual ~AgentSessionOperations() = default;
  using CancelOutcome = service::agentapp::sessions::SessionCancelResult;
  virtual std::pair<AgentSessionStatus, Error> AgentSessionStatusForProject(
      const Context& ctx, std::string_view session_id, std::string_view project_id) = 0;
  virtual Result<AgentSessionSummary> ArchiveAgentSession(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view project_id) = 0;
  virtual CancelOutcome CancelAgentSession(const Context& ctx, std::string_view session_id,
                                           std::string_view project_id) = 0;
  virtual Error ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                                     std::string_view project_id,
                                     std::string_view source_session_id) = 0;
  virtual Error CreateAgentSession(const Context& ctx, std::string_view session_id,
                                   std::string_view project_id) = 0;
  virtual Error DeleteAgentSession(const Context& ctx, std::string_view session_id,
                                   std::string_view project_id) = 0;
  virtual Result<std::vector<AgentSessionSummary>> ListAgentSessions(
      const Context& ctx, std::string_view project_id, std::string_view lifecycle) = 0;
  virtual Result<std::vector<AgentSessionSummary>> ListRunningAgentSessions(const Context& ctx) = 0;
  virtual std::pair<AgentSessionStatus, Error> PreparePiAgentSession(
      const Context& ctx, std::string_view session_id, std::string_view project_id) = 0;
  virtual Result<std::pair<std::string, bool>> ProjectAgentSessionID(
      const Context& ctx, std::string_view project_id) = 0;
  virtual Result<AgentSessionSummary> RestoreAgentSession(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view project_id) = 0;
};

struct AgentSessionRequest {
  std::string project_id;  // only logged: the route decides the project
  bool new_session = false;
  std::string continue_from_session_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &AgentSessionRequest::project_id, json::kOmitEmpty),
      json::Field("newSession", &AgentSessionRequest::new_session, json::kOmitEmpty),
      json::Field("continueFromSessionId", &AgentSessionRequest::continue_from_session_id,
                  json::kOmitEmpty));
};

struct AgentSessionResponse {
  std::string session_id;
  std::string continued_from_session_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &AgentSessionResponse::session_id),
      json::Field("continuedFromSessionId", &AgentSessionResponse::continued_from_session_id,
                  json::kOmitEmpty));
};

struct AgentSessionsResponse {
  std::vector<AgentSessionSummary> sessions;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sessions", &AgentSessionsResponse::sessions));
};

using NewIDFunc = std::function<Result<std::string>(std::string_view prefix)>;
using SessionFileDeleter = std::function<Error(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id)>;

// Whether err says the session is unknown, or not of the route's project or account.
bool IsAgentSessionScopeError(const Error& err);
// 404 "agent session not found" for a session that is missing or of another project;
// anything else 500 "internal error", logged.
void WriteAgentSessionScopeError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                 const Error& err);
// 409 "running agent session cannot be changed" while the session has an active run;
// anything else as WriteAgentSessionScopeError.
void WriteAgentSessionLifecycleError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                     const Error& err);

class AgentSessions {
 public:
  AgentSessions(std::shared_ptr<AgentSessionOperations> store, NewIDFunc new_id)
      : store_(std::move(store)), new_id_(std::move(new_id)) {}

  // A copy that removes a deleted session's files (failures only logged).
  [[nodiscard]] AgentSessions WithAgentSessionFileDelete(SessionFileDeleter delete_files) const;

  // Project routes below /projects/:projectId.
  void HandleListAgentSessions(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateSession(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePreparePiSession(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleAgentSessionStatus(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCancelAgentSession(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // Account-wide routes.
  void HandleListRunningAgentSessions(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleListGlobalAgentSessions(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateGlobalSession(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePrepareGlobalPiSession(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleArchiveGlobalAgentSession(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleRestoreGlobalAgentSession(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleDeleteGlobalAgentSession(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentSessionStatus(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleCancelGlobalAgentSession(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;

 private:
  void Create(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;
  void Prepare(httpserver::Request& req, httpserver::ResponseWriter& w,
               const std::string& project_id) const;
  void Status(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;
  void Cancel(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;
  void List(httpserver::Request& req, httpserver::ResponseWriter& w, const std::string& project_id,
            std::string_view lifecycle) const;

  std::shared_ptr<AgentSessionOperations> store_;
  NewIDFunc new_id_;
  SessionFileDeleter delete_files_;
};

[[nodiscard]] AgentSessions NewAgentSessions(std::shared_ptr<AgentSessionOperations> store,
                                             NewIDFunc new_id);

}  // namespace pluvo::http::agentroutes
