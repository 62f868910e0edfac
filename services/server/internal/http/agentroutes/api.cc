#include "services/server/internal/http/agentroutes/api.h"

#include <algorithm>
#include <optional>

#include "packages/agent/errors.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentevents/event_bus.h"
#include "services/server/internal/service/events/internal_event.h"

namespace pluvo::http::agentroutes {

namespace ag = pluvo::agent;
namespace agentsvc = service::agentapp;

const Error& ErrAgentRuntimeUnavailable() {
  static const Error err = Sentinel("agent runtime is unavailable");
  return err;
}

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusConflict = 409;
constexpr int kStatusInternal = 500;
constexpr int kStatusUnavailable = 503;

constexpr std::string_view kMessageWaitsForCardNotice =
    "这条消息会在当前卡片回答或过期后送达 Agent / This message reaches the agent once the "
    "waiting card is answered or expires";

int64_t WholeMillis(std::chrono::nanoseconds d) {
  return d.count() > 0 ? d.count() / 1'000'000 : 0;
}

}  // namespace

int PermissionDecisionStatus(const Error& err) {
  const std::string& text = err.Message();
  if (text.find("required") != std::string::npos || text.find("缺少") != std::string::npos) {
    return kStatusBadRequest;
  }
  // The decision names a session, run, request or option that is unknown or no longer open.
  if (Is(err, ag::ErrNotFound()) || Is(err, ag::ErrProjectMismatch()) ||
      Is(err, ag::ErrInvalidArgument()) || Is(err, ag::ErrSessionArchived()) ||
      Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict()) ||
      text.find("not found") != std::string::npos) {
    return kStatusNotFound;
  }
  return kStatusInternal;
}

std::pair<int, Error> CoordinatorMessageError(const Error& err) {
  if (Is(err, agentsvc::engine::ErrAgentRuntimeRouteChanged())) {
    return {kStatusConflict,
            Errorf("%w: %s", agentsvc::engine::ErrAgentRuntimeRouteChanged(), kRouteChangeText)};
  }
  if (Is(err, agentsvc::engine::pi::ErrPiRuntimeNotInstalled())) return {kStatusUnavailable, err};
  if (Is(err, ag::ErrNotFound())) return {kStatusConflict, Error("Agent 会话不存在，请刷新后重试")};
  if (Is(err, ag::ErrProjectMismatch())) {
    return {kStatusConflict, Error("Agent 会话与当前项目不匹配，请刷新后重试")};
  }
  // The application's own words for a message refused for now are the whole answer.
  if (const auto* refusal = As<agentsvc::AgentMessageRefusal>(err)) {
    return {refusal->as_sent ? kStatusBadRequest : kStatusConflict, Error(refusal->text)};
  }
  if (Is(err, ag::ErrActiveRun()) || Is(err, ag::ErrRevisionConflict())) {
    return {kStatusConflict, Errorf("会话或消息状态已变化，请刷新后重试：%w", err)};
  }
  if (Is(err, ag::ErrSessionArchived())) {
    return {kStatusConflict, Error("Agent 会话已归档，请恢复后重试")};
  }
  const std::string& text = err.Message();
  if (Is(err, ag::ErrInvalidArgument()) || err.Kind() == ErrorKind::kInvalidInput ||
      text.find("缺少") != std::string::npos || text.find("不一致") != std::string::npos ||
      text.find("不可用") != std::string::npos) {
    return {kStatusBadRequest, err};
  }
  return {kStatusInternal, err};
}

// A decision that came after its run ended, or names a run or an interaction that is not
// there, is answered with what happened; anything else as a message's failure.
std::optional<std::pair<int, Error>> LateDecisionError(const Error& err) {
  if (Is(err, ag::ErrRunTerminal())) {
    return std::pair(kStatusConflict,
                     Error("Agent 运行已结束，这个决定不再生效 / The agent run has ended; this "
                           "decision no longer applies"));
  }
  if (Is(err, agentsvc::ErrDecisionRunNotOfSession())) {
    return std::pair(kStatusConflict,
                     Error("这个决定所指的运行不属于该会话，请刷新后重试 / The decision names a "
                           "run this session does not have; refresh and try again"));
  }
  if (Is(err, agentsvc::ErrInteractionNotOpen())) {
    return std::pair(kStatusNotFound,
                     Error("没有正在等待的这个交互，它可能已被处理 / No such interaction is "
                           "waiting; it may have been answered already"));
  }
  return std::nullopt;
}

void FillRunWaitTimings(
    AgentRunReport& report, Time start, Time observed,
    const std::optional<std::vector<service::selections::WaitInterval>>& business,
    const std::optional<std::vector<service::selections::WaitInterval>>& native) {
  using service::selections::WaitDuration;
  const int64_t total = WholeMillis(observed.Sub(start));
  report.wait_timings_ms["total"] = total;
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
      all.push_back(w);
      const Time from = w.start.Before(start) ? start : w.start;
      const Time to = observed.Before(w.end) ? observed : w.end;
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
  report.wait_timings_ms["totalExcludingInteractionWait"] = wait < total ? total - wait : 0;
}

Error API::EnsureCoordinatorSession(const Context& ctx, std::string_view project_id,
                                    std::string_view session_id) const {
  if (!config_.agent_application) return Error();
  return config_.agent_application->Session(ctx, project_id, session_id).error();
}

Result<ag::Session> API::CreateAgentSession(const Context& ctx, std::string_view session_id,
                                            std::string_view project_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  return config_.agent_application->CreateSession(ctx, project_id, session_id, "");
}

Error API::ContinueAgentSession(const Context& ctx, std::string_view new_session_id,
                                std::string_view project_id, std::string_view source_session_id) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, source_session_id));
  agentsvc::AgentApplication::ChatReader reader;
  if (config_.chat) {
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
    return {AgentSessionStatus{.session_id = std::string(session_id)},
            ErrAgentRuntimeUnavailable()};
  }
  auto [status, err] = config_.agent_application->PrepareSession(ctx, project_id, session_id);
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
  for (AgentSessionSummary& summary : summaries) {
    summary.source = config_.session_sources->Find(ctx, summary.session_id);
  }
}

Result<std::vector<AgentSessionSummary>> API::ListAgentSessions(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view lifecycle) {
  if (!config_.agent_application) return ErrAgentRuntimeUnavailable();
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
  if (err) return bare;
  return status;
}

Result<service::chat::AgentChatStateResponse> API::LoadAccountChat(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view session_id) {
  std::string session(session_id);
  if (session.empty()) {
    PLUVO_ASSIGN_OR_RETURN(auto current, ProjectAgentSessionID(ctx, project_id));
    if (!current.second) {
      return service::chat::AgentChatStateResponse{.project_id = std::string(project_id)};
    }
    session = std::move(current.first);
  }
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
  if (err) return {bare, err};
  return {status, Error()};
}

API::CancelResult API::CancelAgentSession(const Context& ctx, std::string_view session_id,
                                          std::string_view project_id) {
  if (!config_.agent_application) return {.err = ErrAgentRuntimeUnavailable()};
  if (Error err = EnsureCoordinatorSession(ctx, project_id, session_id)) return {.err = err};
  auto cancelled = config_.agent_application->CancelSessionRun(ctx, project_id, session_id);
  if (cancelled.err) return {.status = cancelled.status, .err = cancelled.err};
  const std::string run_id = strings::TrimSpaceCopy(cancelled.status.run_id);
  if (cancelled.cancelled && config_.selection && !run_id.empty()) {
    // The cards of a cancelled run can no longer be answered.
    Result<int64_t> cards = config_.selection->CancelPendingByRun(ctx, project_id, run_id);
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
  PLUVO_TRY(EnsureCoordinatorSession(ctx, project_id, session_id));
  return config_.agent_application->DeleteSession(ctx, project_id, session_id);
}

StatusAnswer<agentsvc::AgentMessageResponse> API::SubmitAgentMessage(
    const Context& ctx, service::agentcontracts::AgentMessageRequest request) {
  if (!config_.agent_application) {
    return {.status = kStatusUnavailable, .err = ErrAgentRuntimeUnavailable()};
  }
  if (Error err = EnsureCoordinatorSession(ctx, request.project_id, request.session_id)) {
    auto [status, shown] = CoordinatorMessageError(err);
    return {.status = status, .err = shown};
  }
  const std::string project_id = request.project_id;
  const std::string session_id = request.session_id;
  Result<agentsvc::AgentMessageResponse> sent =
      config_.agent_application->SendMessage(ctx, std::move(request));
  if (!sent.ok()) {
    auto [status, shown] = CoordinatorMessageError(sent.error());
    return {.status = status, .err = shown};
  }
  SayWhenTheMessageWaitsForACard(ctx, project_id, session_id, *sent);
  return {.value = std::move(*sent), .status = kStatusOK};
}

// A message that joins a run waiting for a card the user has yet to answer reaches the model
// only once the card is answered or expires: its answer and the session's stream say so.
void API::SayWhenTheMessageWaitsForACard(const Context& ctx, const std::string& project_id,
                                         const std::string& session_id,
                                         agentsvc::AgentMessageResponse& sent) const {
  if (!config_.selection || sent.state != "submitted" || sent.run_id.empty()) return;
  Result<std::vector<service::selections::Record>> pending =
      config_.selection->ListPending(ctx, project_id);
  if (!pending.ok()) return;
  const bool waits = std::any_of(
      pending->begin(), pending->end(),
      [&](const service::selections::Record& card) { return card.run_id == sent.run_id; });
  if (!waits) return;
  sent.waiting_for = "card";
  sent.notice = std::string(kMessageWaitsForCardNotice);
  if (!config_.events) return;
  service::agentcontracts::AgentEvent event;
  event.id = NewEventID();
  event.session_id = session_id;
  event.project_id = project_id;
  event.run_id = sent.run_id;
  event.type = std::string(service::agentcontracts::kTypeActivity);
  event.message = "等待卡片：" + sent.notice;
  event.created_at = FormatRFC3339Nano(Time::Now());
  config_.events->Publish(std::move(event));
}

StatusAnswer<AgentSessionStatus> API::ResolveAgentPermission(
    const Context& ctx, const service::agentcontracts::AgentPermissionDecisionRequest& request) {
  if (!config_.agent_application) {
    return {.status = kStatusUnavailable, .err = ErrAgentRuntimeUnavailable()};
  }
  if (Error err = config_.agent_application->ResolvePermission(ctx, request)) {
    if (auto late = LateDecisionError(err)) return {.status = late->first, .err = late->second};
    const int status = PermissionDecisionStatus(err);
    if (status < kStatusInternal) return {.status = status, .err = err};
    // A storage or engine failure is not the client's to read.
    Log().Error("resolving Agent permission failed",
                {{"session_id", request.session_id},
                 {"project_id", domain::DiagnosticProjectID(request.project_id)},
                 {"request_id", request.request_id},
                 {"error", err.Message()}});
    return {.status = status, .err = Error("internal error")};
  }
  auto [status, err] =
      config_.agent_application->SessionStatus(ctx, request.project_id, request.session_id);
  if (err) return {.status = kStatusNotFound, .err = err};
  return {.value = std::move(status), .status = kStatusOK};
}

StatusAnswer<AgentSessionStatus> API::ResolveAgentInteraction(
    const Context& ctx, const service::agentcontracts::AgentInteractionDecisionRequest& request) {
  if (!config_.agent_application) {
    return {.status = kStatusUnavailable, .err = ErrAgentRuntimeUnavailable()};
  }
  if (Error err = config_.agent_application->ResolveInteraction(ctx, request)) {
    // A decision that names no run is the client's fault, not the server's.
    if (err.Message().find("ids are required") != std::string::npos) {
      return {.status = kStatusBadRequest, .err = err};
    }
    if (auto late = LateDecisionError(err)) return {.status = late->first, .err = late->second};
    auto [status, shown] = CoordinatorMessageError(err);
    return {.status = status, .err = shown};
  }
  auto [status, err] =
      config_.agent_application->SessionStatus(ctx, request.project_id, request.session_id);
  if (err) return {.status = kStatusNotFound, .err = err};
  return {.value = std::move(status), .status = kStatusOK};
}

std::vector<service::agentcontracts::AgentPermissionRequest> API::PendingAgentPermissions(
    std::string_view session_id) const {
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
  if (!config_.events) return nullptr;
  return service::events::NewBus(
      session_id, project_id, run_id, agent_tag,
      [events = config_.events](service::agentcontracts::AgentEvent event) {
        events->Publish(std::move(event));
      });
}

Error API::PublishInternalAgentEvent(std::string_view raw) const {
  PLUVO_ASSIGN_OR_RETURN(service::agentcontracts::AgentEvent event,
                         service::events::DecodeInternalAgentEvent(raw, [](std::string_view id) {
                           return domain::CleanExternalProjectID(id);
                         }));
  Log().Debug("internal agent event published",
              {{"type", event.type},
               {"project_id", domain::DiagnosticProjectID(event.project_id)},
               {"session_id", event.session_id},
               {"run_id", event.run_id}});
  if (config_.events) config_.events->Publish(std::move(event));
  return Error();
}

void API::PublishProjectBriefUpdated(std::string_view project_id,
                                     const service::projects::ProjectBrief& brief) const {
  if (!config_.events) return;
  Result<service::agentcontracts::AgentEvent> event =
      service::agentevents::NewProjectBriefUpdatedEvent(
          project_id, service::agentevents::kProjectBriefUpdatedMessage, brief);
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
  PLUVO_ASSIGN_OR_RETURN(ag::Session session,
                         config_.agent_application->Session(ctx, project_id, session_id));
  PLUVO_ASSIGN_OR_RETURN(ag::Run run,
                         config_.agent_application->Run(ctx, session.id.String(), run_id));
  AgentRunReport report{.project_id = std::string(project_id),
                        .session_id = session.id.String(),
                        .run_id = run.id.String(),
                        .status = run.status.String(),
                        .message = run.message};
  if (run.execution) {
    report.thread_id = run.execution->binding.session_id;
    report.turn_id = run.execution->turn_id;
    report.configuration_id = run.execution->binding.configuration_id;
    if (!run.execution->metadata.empty()) report.details = run.execution->metadata;
  }
  const Time start = run.started_at ? *run.started_at : run.created_at;
  const Time observed = run.completed_at ? *run.completed_at : Time::Now();
  report.observed_at = FormatRFC3339Nano(observed);

  std::optional<std::vector<service::selections::WaitInterval>> business;
  if (config_.selection) {
    Result<std::vector<service::selections::WaitInterval>> waits =
        config_.selection->RunWaitIntervals(ctx, project_id, report.session_id, report.run_id,
                                            observed);
    if (waits.ok()) business = std::move(*waits);
  }
  if (!business) report.wait_timings_partial = true;
  std::optional<std::vector<service::selections::WaitInterval>> native;
  if (config_.chat) {
    Result<service::chat::WaitReading> reading = config_.chat->ReadRunInteractionWaits(
        ctx, project_id, report.session_id, report.run_id, observed);
    if (reading.ok()) {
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
  const std::string project = domain::CleanProjectID(project_id);
  if (session.empty()) return {"", false};
  AgentSessionStatus status;
  if (config_.agent_application) {
    auto [got, err] = config_.agent_application->SessionStatus(ctx, project, session);
    if (err) return {"", false};
    status = std::move(got);
  } else if (config_.agent_sessions) {
    status = config_.agent_sessions->Status(ctx, session);
  } else {
    return {"", false};
  }
  const std::string run = strings::TrimSpaceCopy(status.run_id);
  if (!status.running || run.empty() || domain::CleanProjectID(status.project_id) != project) {
    return {"", false};
  }
  return {run, true};
}

Error API::ReadinessError() const {
  if (!config_.readiness) return Error();
  return config_.readiness();
}

Error ReadinessError(const API* api) {
  if (api == nullptr) return Error("api handler is nil");
  return api->ReadinessError();
}

}  // namespace pluvo::http::agentroutes
