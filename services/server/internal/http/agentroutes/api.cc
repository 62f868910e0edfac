/*
 * Serves session, chat, event and run-report calls by forwarding them to the optional services in
 * config_, adding checks and fallbacks around them. Cancelling, archiving, restoring and deleting
 * share one order: test that the application is present, check the session against the project,
 * then act. Events are decoded or built first and then handed to the broker. A run report loads
 * the session, then the run, then the waits from two sources, and leaves the arithmetic to
 * FillRunWaitTimings. The methods change nothing in config_; a missing service becomes an error,
 * an empty value or a no-op, depending on the method.
 */
#include "services/server/internal/http/agentroutes/api.h"

#include <optional>

#include "packages/agent/errors.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/agentevents/event_bus.h"
#include "services/server/internal/service/events/internal_event.h"

namespace pluvo::http::agentroutes {

namespace ag = pluvo::agent;
namespace agentsvc = service::agentapp;

namespace {

// Drops the fraction of a millisecond and turns a negative span into 0, so 1,999,999 ns gives 1
// and a run observed before its start gives 0.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return d.count() > 0 ? d.count() / 1'000'000 : 0;
}

}  // namespace

// The combined figure is computed from both lists joined together, not by adding the two
// per-source figures. Expects a report without intervals, since it appends to wait_intervals.
void FillRunWaitTimings(
    AgentRunReport& report, Time start, Time observed,
    const std::optional<std::vector<service::selections::WaitInterval>>& business,
    const std::optional<std::vector<service::selections::WaitInterval>>& native) {
  using service::selections::WaitDuration;
  const int64_t total = WholeMillis(observed.Sub(start));
  report.wait_timings_ms["total"] = total;
  // An absent list leaves its key out of the map, while a list that was read but is empty still
  // writes the key. That lets a reader tell "unknown" from "no waits".
  if (business) {
    report.wait_timings_ms["businessConfirmationWait"] =
        WholeMillis(WaitDuration(*business, start, observed));
  }
  if (native) {
    report.wait_timings_ms["nativeInteractionWait"] =
        WholeMillis(WaitDuration(*native, start, observed));
  }
  std::vector<service::selections::WaitInterval> all;
  const auto add = [&](const std::optional<std::vector<service::selections::WaitInterval>>& list,
                       std::string_view kind) {
    if (!list) return;
    for (const service::selections::WaitInterval& w : *list) {
      // Kept unclipped and before the range test below, because WaitDuration is given start and
      // observed itself. Only the reported intervals are clipped here.
      all.push_back(w);
      // For a run from 10:00:00 to 10:00:30, a wait from 09:59:50 to 10:00:05 is reported as
      // 10:00:00 to 10:00:05.
      const Time from = w.start.Before(start) ? start : w.start;
      const Time to = observed.Before(w.end) ? observed : w.end;
      // A wait wholly outside the run ends up with from at or after to. With the run above, one
      // ending at 09:59:50 gives from 10:00:00 and to 09:59:50, and is skipped, as is one of zero
      // length.
      if (!from.Before(to)) continue;
      report.wait_intervals.push_back({.start = FormatRFC3339Nano(from),
                                       .end = FormatRFC3339Nano(to),
                                       .kind = std::string(kind)});
    }
  };
  add(business, "business");
  add(native, "native");
  const int64_t wait = WholeMillis(WaitDuration(all, start, observed));
  report.wait_timings_ms["interactionWait"] = wait;
  // A total of 30000 with a wait of 5000 gives 25000. A wait equal to or above the total gives 0,
  // so the figure cannot go negative.
  report.wait_timings_ms["totalExcludingInteractionWait"] = wait < total ? total - wait : 0;
}

Error API::EnsureCoordinatorSession(const Context& ctx, std::string_view project_id,
                                    std::string_view session_id) const {
  // Success here does not mean an application exists, so methods that go on to use it test the
  // pointer first. LoadAccountChat relies on this pass to read a named session's chat without an
  // application.
  if (!config_.agent_application) return Error();
  return config_.agent_application->Session(ctx, project_id, session_id).error();
}

Result<ag::Session> API::CreateAgentSession(const Context& ctx, std::string_view session_id,
                                            std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  // The application takes the project before the session, the reverse of this method's parameters.
  // Both are string views, so a swapped pair would still compile.
  return config_.agent_application->CreateSession(ctx, project_id, session_id, "");
}

Error API::ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                                std::string_view project_id, std::string_view source_session_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  // The source session is checked, not the new id, before anything is continued from it.
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, source_session_id));
  agentsvc::AgentApplication::ChatReader reader;
  if (config_.chat) {
    // Captures the chat pointer and the context by value, so the reader stays usable after this
    // call returns. Without a chat service the reader is passed on empty.
    reader = [chat = config_.chat, ctx](std::string_view project, std::string_view session) {
      return chat->LoadAgentChat(ctx, project, session);
    };
  }
  return config_.agent_application->ContinueSession(ctx, project_id, new_session_id,
                                                    source_session_id, reader);
}

Result<std::pair<std::string, bool>> API::ProjectAgentSessionID(const Context& ctx,
                                                                std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  return config_.agent_application->ProjectSessionID(ctx, project_id);
}

std::pair<AgentSessionStatus, Error> API::PreparePiAgentSession(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view project_id) {
  if (!config_.agent_application) {
    // The status names the session even on failure, so the caller can still tell which one the
    // error belongs to.
    return {AgentSessionStatus{.session_id = std::string(session_id)},
            ErrAgentRuntimeUnavailable()};
  }
  auto [status, err] = config_.agent_application->PrepareSession(ctx, project_id, session_id);
  // Starting ahead follows a successful preparation; a session that failed to prepare is not
  // started.
  if (!err) config_.agent_application->StartSessionAhead(ctx, project_id, session_id);
  return {std::move(status), std::move(err)};
}

void API::StartAgentSessionAhead(const Context& ctx, std::string_view session_id,
                                 std::string_view project_id) {
  if (config_.agent_application) {
    config_.agent_application->StartSessionAhead(ctx, project_id, session_id);
  }
}

void API::FillSources(const Context& ctx, std::vector<AgentSessionSummary>& summaries) const {
  if (!config_.session_sources) return;
  // Overwrites the source in place with whatever the lookup returns. Without a lookup the
  // summaries keep the source they came with.
  for (AgentSessionSummary& summary : summaries) {
    summary.source = config_.session_sources->Find(ctx, summary.session_id);
  }
}

Result<std::vector<AgentSessionSummary>> API::ListAgentSessions(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view lifecycle) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  // Any value other than exactly "archived" lists the active sessions, including an empty string
  // or "Archived".
  PLUVO_ASSIGN_OR_RETURN(std::vector<AgentSessionSummary> summaries,
                         config_.agent_application->ListSessionSummaries(
                             ctx, project_id, lifecycle == "archived" ? "archived" : "active"));
  FillSources(ctx, summaries);
  return summaries;
}

Result<std::vector<AgentSessionSummary>> API::ListRunningAgentSessions(const Context& ctx) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  PLUVO_ASSIGN_OR_RETURN(std::vector<AgentSessionSummary> summaries,
                         config_.agent_application->ListRunningSessionSummaries(ctx));
  FillSources(ctx, summaries);
  return summaries;
}

AgentSessionStatus API::StatusForProject(std::string_view session_id,
                                         std::string_view project_id) const {
  const AgentSessionStatus bare{.session_id = std::string(session_id)};
  if (!config_.agent_application) return bare;
  auto [status, err] =
      config_.agent_application->SessionStatus(Context::Background(), project_id, session_id);
  // The error is dropped and any status that came with it is discarded. A caller that has to see
  // the failure uses AgentSessionStatusForProject.
  if (err) return bare;
  return status;
}

Result<service::chat::AgentChatStateResponse> API::LoadAccountChat(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view session_id) {
  std::string session(session_id);
  if (session.empty()) {
    // Looking up the current session needs the application, so an empty session id fails without
    // one, while a named session can still be read.
    PLUVO_ASSIGN_OR_RETURN(auto current, ProjectAgentSessionID(ctx, project_id));
    // A project without a session succeeds with an answer holding just the project id. This comes
    // before the chat test, so it also works without a chat service.
    if (!current.second) {
      return service::chat::AgentChatStateResponse{.project_id = std::string(project_id)};
    }
    session = std::move(current.first);
  }
  // Covers a looked-up id as well as a given one, and runs before the chat test, so a failed
  // session check is reported ahead of missing history.
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, session));
  if (!config_.chat) return Error("agent chat history is unavailable");
  return config_.chat->LoadAgentChat(ctx, project_id, session);
}

std::pair<AgentSessionStatus, Error> API::AgentSessionStatusForProject(
    const Context& ctx, std::string_view session_id, std::string_view project_id) {
  const AgentSessionStatus bare{.session_id = std::string(session_id)};
  if (!config_.agent_application) return {bare, ErrAgentRuntimeUnavailable()};
  if (Error err = EnsureCoordinatorSession(ctx, project_id, session_id)) return {bare, err};
  auto [status, err] = config_.agent_application->SessionStatus(ctx, project_id, session_id);
  // Replaces whatever status came with the error by one holding just the session id.
  if (err) return {bare, err};
  return {status, Error()};
}

API::CancelResult API::CancelAgentSession(const Context& ctx, std::string_view session_id,
                                          std::string_view project_id) {
  if (!config_.agent_application) return {.err = ErrAgentRuntimeUnavailable()};
  if (Error err = EnsureCoordinatorSession(ctx, project_id, session_id)) return {.err = err};
  auto cancelled = config_.agent_application->CancelSessionRun(ctx, project_id, session_id);
  // Returns before the cards are touched: while the cancellation has failed, the run's pending
  // cards are left as they are.
  if (cancelled.err) return {.status = cancelled.status, .err = cancelled.err};
  const std::string run_id = strings::TrimSpaceCopy(cancelled.status.run_id);
  // Cards are looked up by run, so a cancellation whose status has a blank run id skips this step.
  if (cancelled.cancelled && config_.selection && !run_id.empty()) {
    // The cards of a cancelled run can no longer be answered.
    Result<int64_t> cards = config_.selection->CancelPendingByRun(ctx, project_id, run_id);
    // The run's cancellation has already been accepted here, so a failure to cancel its cards is
    // logged and the caller still gets the successful result.
    if (!cards.ok()) {
      Log().Warn("cancelling pending selections after Agent cancellation request failed",
                 {{"session_id", session_id},
                  {"run_id", run_id},
                  {"project_id", project_id},
                  {"error", cards.error().Message()}});
    }
  }
  return {.status = cancelled.status, .cancelled = cancelled.cancelled};
}

Result<AgentSessionSummary> API::ArchiveAgentSession(const Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, session_id));
  return config_.agent_application->ArchiveSessionSummary(ctx, project_id, session_id);
}

Result<AgentSessionSummary> API::RestoreAgentSession(const Context& ctx,
                                                     std::string_view session_id,
                                                     std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, session_id));
  return config_.agent_application->RestoreSessionSummary(ctx, project_id, session_id);
}

Error API::DeleteAgentSession(const Context& ctx, std::string_view session_id,
                              std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  // The session must pass the project check before DeleteSession is reached.
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, session_id));
  return config_.agent_application->DeleteSession(ctx, project_id, session_id);
}

std::vector<service::agentcontracts::AgentPermissionRequest> API::PendingAgentPermissions(
    std::string_view session_id) const {
  // An empty list can mean either no waiting approvals or no application; the caller cannot tell
  // them apart.
  if (!config_.agent_application) return {};
  return config_.agent_application->PendingPermissions(session_id);
}

Result<std::vector<service::agentcontracts::AgentEvent>> API::LoadAgentEvents(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    int64_t after_sequence, int limit) const {
  if (!config_.chat) return Error("agent chat history is unavailable");
  return config_.chat->LoadAgentEvents(ctx, project_id, session_id, after_sequence,
                                       limit <= 0 ? 1000 : limit);
}

service::events::AgentEventSubscription API::SubscribeAgentEvents() const {
  if (!config_.events) return {};
  return config_.events->Subscribe();
}

std::string API::NewEventID() { return platform::id::MustRandomID("event"); }

std::unique_ptr<service::events::Bus> API::NewAgentEventBus(std::string_view session_id,
                                                            std::string_view project_id,
                                                            std::string_view run_id,
                                                            std::string_view agent_tag) const {
  // Callers have to test for null before publishing.
  if (!config_.events) return nullptr;
  // The callback holds its own shared reference to the broker, so the bus can outlive this API
  // object.
  return service::events::NewBus(
      session_id, project_id, run_id, agent_tag,
      [events = config_.events](service::agentcontracts::AgentEvent event) {
        events->Publish(std::move(event));
      });
}

Error API::PublishInternalAgentEvent(std::string_view raw) const {
  // Project ids in the posted event go through CleanExternalProjectID during decoding, and a
  // decoding failure returns before the log line and the publish.
  PLUVO_ASSIGN_OR_RETURN(service::agentcontracts::AgentEvent event,
                         service::events::DecodeInternalAgentEvent(raw, [](std::string_view id) {
                           return domain::CleanExternalProjectID(id);
                         }));
  // Logged before publishing because the event is moved into the broker below; its fields must not
  // be read after that.
  Log().Debug("internal agent event published",
              {{"type", event.type},
               {"project_id", domain::DiagnosticProjectID(event.project_id)},
               {"session_id", event.session_id},
               {"run_id", event.run_id}});
  // Without a broker the decoded event is dropped and the call still succeeds, though malformed
  // input is reported either way.
  if (config_.events) config_.events->Publish(std::move(event));
  return Error();
}

void API::PublishProjectBriefUpdated(std::string_view project_id,
                                     const service::projects::ProjectBrief& brief) const {
  if (!config_.events) return;
  Result<service::agentcontracts::AgentEvent> event =
      service::agentevents::NewProjectBriefUpdatedEvent(
          project_id, service::agentevents::kProjectBriefUpdatedMessage, brief);
  // The method returns nothing, so a failure to build the event shows up in the log alone and does
  // not reach the caller.
  if (!event.ok()) {
    Log().Warn("announcing the project brief failed",
               {{"project_id", domain::DiagnosticProjectID(project_id)},
                {"error", event.error().Message()}});
    return;
  }
  config_.events->Publish(std::move(*event));
}

Result<AgentRunReport> API::ReadAgentRunReport(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id,
                                               std::string_view run_id) const {
  if (!config_.agent_application) return Error("Agent runtime unavailable");
  // Loading the session under the project comes first. The run is then read through the loaded
  // session's id, which ties the run to that project.
  PLUVO_ASSIGN_OR_RETURN(ag::Session session,
                         config_.agent_application->Session(ctx, project_id, session_id));
  PLUVO_ASSIGN_OR_RETURN(ag::Run run,
                         config_.agent_application->Run(ctx, session.id.String(), run_id));
  AgentRunReport report{.project_id = std::string(project_id),
                        .session_id = session.id.String(),
                        .run_id = run.id.String(),
                        .status = run.status.String(),
                        .message = run.message};
  // A run without an execution keeps these ids empty, which leaves them out of the JSON.
  if (run.execution) {
    report.thread_id = run.execution->binding.session_id;
    report.turn_id = run.execution->turn_id;
    report.configuration_id = run.execution->binding.configuration_id;
    // Empty metadata is not a JSON value, so the default "null" stays in place.
    if (!run.execution->metadata.empty()) report.details = run.execution->metadata;
  }
  // A run that has not started is measured from its creation, so its total includes the time spent
  // waiting to start.
  const Time start = run.started_at ? *run.started_at : run.created_at;
  // An unfinished run is measured up to now, so its total grows from one report to the next. The
  // instant is taken once and passed to both wait sources, which keeps the figures of one report
  // consistent.
  const Time observed = run.completed_at ? *run.completed_at : Time::Now();
  report.observed_at = FormatRFC3339Nano(observed);

  std::optional<std::vector<service::selections::WaitInterval>> business;
  if (config_.selection) {
    Result<std::vector<service::selections::WaitInterval>> waits =
        config_.selection->RunWaitIntervals(ctx, project_id, report.session_id, report.run_id,
                                            observed);
    if (waits.ok()) business = std::move(*waits);
  }
  // A missing service and a failed read are treated alike: the report is still returned, with its
  // timings marked partial.
  if (!business) report.wait_timings_partial = true;
  std::optional<std::vector<service::selections::WaitInterval>> native;
  if (config_.chat) {
    Result<service::chat::WaitReading> reading = config_.chat->ReadRunInteractionWaits(
        ctx, project_id, report.session_id, report.run_id, observed);
    if (reading.ok()) {
      // A partial reading still supplies its intervals. The native figure is then written, but the
      // flag warns that it may be incomplete.
      if (reading->partial) report.wait_timings_partial = true;
      native = reading->intervals;
    }
  }
  if (!native) report.wait_timings_partial = true;
  FillRunWaitTimings(report, start, observed, business, native);
  return report;
}

std::pair<std::string, bool> API::ResolveActiveAgentRunID(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view project_id) const {
  const std::string session = strings::TrimSpaceCopy(session_id);
  // Cleaned in the same way as the status's project id below, so the comparison is between two
  // normalized forms.
  const std::string project = domain::CleanProjectID(project_id);
  if (session.empty()) return {"", false};
  AgentSessionStatus status;
  if (config_.agent_application) {
    auto [got, err] = config_.agent_application->SessionStatus(ctx, project, session);
    // A failed status read is answered as "no active run"; the error itself is not passed on.
    if (err) return {"", false};
    status = std::move(got);
  } else if (config_.agent_sessions) {
    // This fallback is asked by session alone, so the project comparison below is what ties its
    // answer to the requested project.
    status = config_.agent_sessions->Status(ctx, session);
  } else {
    return {"", false};
  }
  const std::string run = strings::TrimSpaceCopy(status.run_id);
  // The status has to be running, carry a run id that is not blank and belong to the project. A
  // running status with a run id of two spaces gives false.
  if (!status.running || run.empty() || domain::CleanProjectID(status.project_id) != project) {
    return {"", false};
  }
  return {run, true};
}

Error API::ReadinessError() const {
  // Without a readiness callback the API counts as ready.
  if (!config_.readiness) return Error();
  return config_.readiness();
}

Error ReadinessError(const API* api) {
  if (api == nullptr) return Error("api handler is nil");
  return api->ReadinessError();
}

}  // namespace pluvo::http::agentroutes
