/*
 * Hands session, event and chat calls from the HTTP handlers to the shared API facade and rewrites
 * coordinator errors into the session service's kinds on the way back. SessionErrorForHandlers
 * holds the mapping, and the session methods apply it directly or through Translated, while the
 * event and list methods return the facade's answer as it is. The chat side is put together in
 * NewAgentChatHandlers, which joins a store over the chat service with callbacks into the facade.
 * Clearing a project's chat crosses both halves, since it deletes the sessions through the facade
 * before it empties the journal.
 */
#include "services/server/internal/http/agentroutes/handler_services.h"

#include "packages/agent/errors.h"
#include "packages/base/log.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::http::agentroutes {

namespace ag = pluvo::agent;
namespace sessions = service::agentapp::sessions;

// Tests the session kinds first, so an error already in one of them goes back untouched and is not
// wrapped twice. Translating a second time therefore changes nothing. An empty error stays empty,
// which lets callers pass their result through without testing it.
Error SessionErrorForHandlers(const Error& err) {
  if (!err) return err;
  if (Is(err, sessions::ErrAgentSessionNotFound()) ||
      Is(err, sessions::ErrAgentSessionProjectMismatch()) ||
      Is(err, sessions::ErrAgentSessionActiveRun())) {
    return err;
  }
  // The session kind goes first and the coordinator's error follows as text. An ag::ErrNotFound
  // "x" comes back as a not-found error of the session service whose message still ends in "x".
  if (Is(err, ag::ErrNotFound())) return Errorf("%w: %v", sessions::ErrAgentSessionNotFound(), err);
  if (Is(err, ag::ErrProjectMismatch())) {
    return Errorf("%w: %v", sessions::ErrAgentSessionProjectMismatch(), err);
  }
  // Two coordinator kinds fall together here: after this point a handler can't tell a revision
  // conflict from an active run, except by the text.
  if (Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict())) {
    return Errorf("%w: %v", sessions::ErrAgentSessionActiveRun(), err);
  }
  return err;
}

namespace {

// The mapping for calls that answer with a Result. A success is handed on with its value, and a
// failure is rebuilt from the mapped error alone.
template <typename T>
Result<T> Translated(Result<T> r) {
  if (!r.ok()) return SessionErrorForHandlers(r.error());
  return r;
}

}  // namespace

std::shared_ptr<AgentHandlerServices> NewAgentHandlerServices(std::shared_ptr<API> api) {
  return std::make_shared<AgentHandlerServices>(std::move(api));
}

std::pair<AgentSessionStatus, Error> AgentHandlerServices::AgentSessionStatusForProject(
    const Context& ctx, std::string_view session_id, std::string_view project_id) {
  auto [status, err] = api_->AgentSessionStatusForProject(ctx, session_id, project_id);
  // The status goes back beside the error even when the call failed. The move is written out
  // because a name from a structured binding is not moved by itself.
  return {std::move(status), SessionErrorForHandlers(err)};
}

Result<std::vector<service::agentcontracts::AgentEvent>> AgentHandlerServices::LoadAgentEvents(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    int64_t after_sequence, int limit) {
  // The project comes before the session here, the reverse of the session operations. Both are
  // string_views, so the compiler won't notice a swap. Errors are passed on unmapped.
  return api_->LoadAgentEvents(ctx, project_id, session_id, after_sequence, limit);
}

std::string AgentHandlerServices::NewEventID() { return API::NewEventID(); }

service::events::AgentEventSubscription AgentHandlerServices::SubscribeAgentEvents() {
  return api_->SubscribeAgentEvents();
}

Result<AgentSessionSummary> AgentHandlerServices::ArchiveAgentSession(const Context& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view project_id) {
  return Translated(api_->ArchiveAgentSession(ctx, session_id, project_id));
}

AgentSessionOperations::CancelOutcome AgentHandlerServices::CancelAgentSession(
    const Context& ctx, std::string_view session_id, std::string_view project_id) {
  CancelOutcome outcome = api_->CancelAgentSession(ctx, session_id, project_id);
  // Only the error is replaced; whatever else the facade put in the outcome reaches the handler as
  // it was.
  outcome.err = SessionErrorForHandlers(outcome.err);
  return outcome;
}

Error AgentHandlerServices::ContinueAgentSession(const Context& ctx,
                                                 std::string_view new_session_id,
                                                 std::string_view project_id,
                                                 std::string_view source_session_id) {
  // The new session comes first and the source last, with the project between them. All three are
  // string_views, so keep this order when changing either signature.
  return SessionErrorForHandlers(
      api_->ContinueAgentSession(ctx, new_session_id, project_id, source_session_id));
}

Error AgentHandlerServices::CreateAgentSession(const Context& ctx, std::string_view session_id,
                                               std::string_view project_id) {
  // The caller learns only whether creation worked: the value in the facade's Result is dropped
  // and its error kept.
  return SessionErrorForHandlers(api_->CreateAgentSession(ctx, session_id, project_id).error());
}

Error AgentHandlerServices::DeleteAgentSession(const Context& ctx, std::string_view session_id,
                                               std::string_view project_id) {
  return SessionErrorForHandlers(api_->DeleteAgentSession(ctx, session_id, project_id));
}

Result<std::vector<AgentSessionSummary>> AgentHandlerServices::ListAgentSessions(
    const Context& ctx, std::string_view project_id, std::string_view lifecycle) {
  return api_->ListAgentSessions(ctx, project_id, lifecycle);
}

Result<std::vector<AgentSessionSummary>> AgentHandlerServices::ListRunningAgentSessions(
    const Context& ctx) {
  return api_->ListRunningAgentSessions(ctx);
}

void AgentHandlerServices::StartAgentSessionAhead(const Context& ctx, std::string_view session_id,
                                                  std::string_view project_id) {
  api_->StartAgentSessionAhead(ctx, session_id, project_id);
}

std::pair<AgentSessionStatus, Error> AgentHandlerServices::PreparePiAgentSession(
    const Context& ctx, std::string_view session_id, std::string_view project_id) {
  auto [status, err] = api_->PreparePiAgentSession(ctx, session_id, project_id);
  return {std::move(status), SessionErrorForHandlers(err)};
}

Result<std::pair<std::string, bool>> AgentHandlerServices::ProjectAgentSessionID(
    const Context& ctx, std::string_view project_id) {
  return api_->ProjectAgentSessionID(ctx, project_id);
}

Result<AgentSessionSummary> AgentHandlerServices::RestoreAgentSession(const Context& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view project_id) {
  return Translated(api_->RestoreAgentSession(ctx, session_id, project_id));
}

namespace {

// Appending and loading go straight to the chat service. Clearing also needs the facade, which is
// why the store holds both pointers and shares their ownership.
class ChatServiceStore final : public AgentChatStore {
 public:
  ChatServiceStore(std::shared_ptr<service::chat::Service> chat, std::shared_ptr<API> api)
      : chat_(std::move(chat)), api_(std::move(api)) {}
  Result<service::chat::AgentChatStateResponse> AppendAgentMessages(
      const Context& ctx, std::string_view project_id,
      const service::chat::AgentChatAppendRequest& request) override {
    return chat_->AppendAgentMessages(ctx, project_id, request);
  }
  // A project's chat goes with its sessions: what the model of a later turn would read of
  // them, and the processes their engines keep. Nothing goes while one of them runs.
  Result<service::chat::AgentChatStateResponse> ClearAgentChat(
      const Context& ctx, std::string_view project_id) override {
    // Without a project ID or an assembled application, the session cleanup is skipped and only
    // the chat journal is cleared.
    if (!project_id.empty() && api_->AgentApplication()) {
      PLUVO_ASSIGN_OR_RETURN(std::vector<AgentSessionSummary> listed,
                             api_->ListAgentSessions(ctx, project_id, ""));
      // A pass of its own, ahead of any deletion. With session A idle and B running, the error
      // names B and A is still there; checking inside the delete loop would have removed A first.
      for (const AgentSessionSummary& s : listed) {
        if (s.running) {
          return Errorf("%w: %s", sessions::ErrAgentSessionActiveRun(), s.session_id);
        }
      }
      for (const AgentSessionSummary& s : listed) {
        // A failed deletion ends the clearing here, before the journal is touched. If the second
        // of three sessions fails, the first is already gone, while the third and the chat remain.
        PLUVO_TRY(SessionErrorForHandlers(api_->DeleteAgentSession(ctx, s.session_id, project_id)));
        // The session itself is deleted by now, so a failure to remove its files is logged and the
        // loop goes on to the next one.
        if (Error err = chat_->DeleteAgentSessionFiles(ctx, project_id, s.session_id)) {
          Log().Warn("deleting agent session files failed",
                     {{"session_id", s.session_id}, {"error", err}});
        }
      }
    }
    return chat_->ClearAgentChat(ctx, project_id);
  }
  Result<service::chat::AgentChatStateResponse> LoadAgentChat(
      const Context& ctx, std::string_view project_id, std::string_view session_id) override {
    return chat_->LoadAgentChat(ctx, project_id, session_id);
  }

 private:
  std::shared_ptr<service::chat::Service> chat_;
  std::shared_ptr<API> api_;
};

}  // namespace

std::optional<AgentChat> NewAgentChatHandlers(std::shared_ptr<API> api,
                                              std::shared_ptr<service::chat::Service> chat) {
  // Both services are needed: a missing facade gives no handlers, just as a missing chat service
  // does.
  if (!chat || !api) return std::nullopt;
  // The facade pointer is copied into the store, not moved, because the callbacks below capture it
  // too. Each capture is by value, so the facade lives as long as the handlers that may call it.
  return NewAgentChat(std::make_shared<ChatServiceStore>(std::move(chat), api),
                      [api](std::string_view session_id) {
                        return api->PendingAgentPermissions(session_id);
                      })
      .WithAccountReader(
          [api](const Context& ctx, std::string_view project_id, std::string_view session_id) {
            return api->LoadAccountChat(ctx, project_id, session_id);
          })
      .WithSessionOpened(
          [api](const Context& ctx, std::string_view project_id, std::string_view session_id) {
            // The arguments change places: the callback receives project then session, the facade
            // takes session then project.
            api->StartAgentSessionAhead(ctx, session_id, project_id);
          })
      // Looked up per request: the application may be assembled after the routes.
      .WithHistoryProjection([api](const Context& ctx,
                                   const service::chat::AgentChatStateResponse& state)
                                 -> Result<service::chat::AgentChatStateResponse> {
        const std::shared_ptr<service::agentapp::AgentApplication>& app = api->AgentApplication();
        // Until an application exists, the history is answered undecorated rather than refused.
        if (!app) return state;
        auto [decorated, err] = app->DecorateHistory(ctx, state);
        // A failed decoration fails the request; the plain state is not used in its place.
        if (err) return err;
        return decorated;
      });
}

}  // namespace pluvo::http::agentroutes
