#include "services/server/internal/http/agentroutes/agent_events.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/httpserver/event_stream.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/http/agentroutes/agent_sessions.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"
#include "services/server/internal/service/agentevents/display.h"

namespace pluvo::http::agentroutes {

namespace contracts = service::agentcontracts;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kEventsSessionIDParam = "sessionId";
constexpr std::string_view kBriefUpdatedType = "project.brief.updated";

contracts::AgentEvent StreamNotice(AgentEventService& service, std::string_view type,
                                   std::string_view message, const std::string& session_id,
                                   const std::string& project_id) {
  contracts::AgentEvent event;
  event.id = service.NewEventID();
  event.session_id = session_id;
  event.project_id = project_id;
  event.type = std::string(type);
  event.message = std::string(message);
  event.created_at = FormatRFC3339Nano(Time::Now());
  return event;
}

// The bytes of an event's frame, as the replay writes them.
std::optional<std::string> AgentEventFrameText(const contracts::AgentEvent& event) {
  std::optional<httpserver::Event> frame = AgentEventFrame(event);
  if (!frame) return std::nullopt;
  return httpserver::EventFrame(*frame);
}

}  // namespace

bool AgentEventMatchesSubscription(std::string_view session_id, std::string_view project_id,
                                   const contracts::AgentEvent& event) {
  std::string_view stream_project = strings::TrimSpace(project_id);
  std::string_view event_project = strings::TrimSpace(event.project_id);
  if (event.type == kBriefUpdatedType) {
    if (stream_project.empty()) return false;
  } else if (!event.session_id.empty() && event.session_id != session_id) {
    return false;
  }
  return stream_project == event_project;
}

int64_t ParseAgentEventSequence(std::string_view text) {
  text = strings::TrimSpace(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return 0;
  }
  return value;
}

std::optional<httpserver::Event> AgentEventFrame(const contracts::AgentEvent& event) {
  contracts::AgentEvent shown = service::agentevents::SanitizeAgentEventForDisplay(event);
  Result<std::string> data = json::MarshalChecked(shown);
  if (!data.ok()) return std::nullopt;
  httpserver::Event frame{.event = shown.type, .data = std::move(*data)};
  if (shown.sequence > 0) frame.id = std::to_string(shown.sequence);
  return frame;
}

AgentEvents NewAgentEvents(std::shared_ptr<AgentEventService> service) {
  return AgentEvents(std::move(service));
}

AgentEvents AgentEvents::WithIntervals(std::chrono::milliseconds heartbeat,
                                       std::chrono::milliseconds verification,
                                       std::chrono::microseconds write_hold) const {
  AgentEvents copy = *this;
  copy.heartbeat_ = heartbeat;
  copy.verification_ = verification;
  copy.write_hold_ = write_hold;
  return copy;
}

void AgentEvents::HandleAgentEvents(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Stream(req, w, *project);
  }
}

void AgentEvents::HandleGlobalAgentEvents(Request& req, ResponseWriter& w) const {
  Stream(req, w, "");
}

namespace {

// Writes what the broker queued for the stream: the session's events (and, without an account,
// what else the subscription matches) that the replay up to last has not written.
std::function<void(httpserver::AsyncEventStream&)> LiveEventPull(
    std::weak_ptr<service::events::AgentEventQueue> weak_queue, std::string session_id,
    std::string project_id, bool with_account, int64_t last) {
  return [weak_queue, session_id, project_id, with_account,
          last](httpserver::AsyncEventStream& stream) {
    std::shared_ptr<service::events::AgentEventQueue> queue = weak_queue.lock();
    if (!queue) return;
    // Read before taking: whatever was queued by the time the queue fell behind is taken.
    const bool behind = queue->Behind();
    for (const service::events::AgentEventDeliveryPtr& delivery : queue->TakeAllDeliveries()) {
      const contracts::AgentEvent& event = delivery->event();
      if (!AgentEventMatchesSubscription(session_id, project_id, event)) continue;
      if (with_account && event.session_id != session_id && event.type != kBriefUpdatedType) {
        continue;
      }
      // Already written by the replay.
      if (event.session_id == session_id && event.sequence > 0 && event.sequence <= last) {
        continue;
      }
      // Encoded by the first stream that writes it, shared by every other.
      std::shared_ptr<const std::string> frame = delivery->Encoded(&AgentEventFrameText);
      if (!frame) continue;
      (void)stream.SendFrame(std::move(frame));
      if (log::DefaultEnabled(log::kDebug)) {
        Log().Debug(contracts::IsGuaranteedAgentEventPayload(event) ? "agent terminal event sent"
                                                                    : "agent event sent",
                    {{"session_id", session_id}, {"run_id", event.run_id}, {"type", event.type}});
      }
    }
    // Everything up to where the queue fell behind has been written, without a gap: the
    // stream ends, and the client, coming back with its last event id, gets the rest from
    // the journal.
    if (behind) {
      (void)stream.Comment(kAgentEventBehindComment);
      stream.Close();
    }
  };
}

}  // namespace

void AgentEvents::Stream(Request& req, ResponseWriter& w, const std::string& project_id) const {
  std::optional<std::string> session_param =
      request::RequiredPathParam(req, w, kEventsSessionIDParam, kEventsSessionIDParam);
  if (!session_param) return;
  const std::string session_id = *session_param;
  const Context& ctx = req.Context();
  // The check of a session's stream is shared by the streams of the same session and
  // account opened while it runs.
  const std::string check_key = domain::AccountID(ctx) + '\n' + project_id + '\n' + session_id;
  if (Error err = checks_->Run(
          check_key,
          [&] {
            return service_->AgentSessionStatusForProject(ctx, session_id, project_id).second;
          });
      err) {
    return WriteAgentSessionScopeError(req, w, err);
  }
  // Whoever follows a session is about to talk to it.
  service_->StartAgentSessionAhead(ctx, session_id, project_id);
  int64_t after = std::max(ParseAgentEventSequence(req.Query("after")),
                           ParseAgentEventSequence(req.Header().Get("Last-Event-ID")));

  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // Subscribed before the replay: what is published meanwhile waits in the queue. Shared
  // with the live stream, whose end cancels it.
  auto subscription =
      std::make_shared<service::events::AgentEventSubscription>(service_->SubscribeAgentEvents());
  // A stream never skips an event in silence: one that falls behind ends instead.
  if (subscription->queue()) subscription->queue()->EndWhenBehind();
  Log().Debug("agent event stream subscribed",
              {{"session_id", session_id}, {"project_id", project_id}, {"after_sequence", after}});
  auto closed = [session_id, project_id, subscription] {
    Log().Debug("agent event stream closed",
                {{"session_id", session_id}, {"project_id", project_id}});
    subscription->Cancel();
    // A stream outlives its request: what it held goes back once streams and requests
    // have been quiet a while.
    platform::memory::ProcessFreedMemoryReturn().WorkEnded();
  };

  // The replay reads the journal, so it stays on this thread; only the live part leaves it.
  // Write errors end the request's context. An event that cannot be encoded is skipped. The
  // frames wait in the answer's buffer, which the stream sends once it opens; a replay
  // longer than one page forwards what it wrote as it goes. Neither gives up this handler's
  // place among the server's workers, so a burst of streams takes no thread beyond them.
  auto write = [&](const contracts::AgentEvent& event) {
    if (std::optional<httpserver::Event> frame = AgentEventFrame(event)) {
      (void)w.Write(httpserver::EventFrame(*frame));
    }
  };
  write(StreamNotice(*service_, "agent.session.connected", "已连接到本地 Agent 事件流。",
                     session_id, project_id));

  int64_t last = after;
  while (true) {
    Result<std::vector<contracts::AgentEvent>> page =
        service_->LoadAgentEvents(ctx, project_id, session_id, after, kAgentEventReplayPage);
    if (!page.ok()) {
      Log().Warn("agent event replay failed", {{"session_id", session_id},
                                               {"project_id", project_id},
                                               {"after_sequence", after},
                                               {"error", page.error()}});
      last = after;
      break;
    }
    for (const contracts::AgentEvent& event : *page) {
      write(event);
      last = std::max(last, event.sequence);
    }
    if (page->size() < static_cast<size_t>(kAgentEventReplayPage) || last == after) break;
    if (ctx.Done()) return closed();
    // A long replay: what is written so far goes out before the next page is read.
    (void)w.Forward();
    after = last;
  }
  write(StreamNotice(*service_, "agent.session.replay.completed", "本地 Agent 历史事件已同步。",
                     session_id, project_id));
  // No broker, or a client already gone: nothing live will be written.
  if (!subscription->queue() || ctx.Done()) return closed();

  std::weak_ptr<service::events::AgentEventQueue> weak_queue = subscription->queue();
  const bool with_account = !domain::AccountID(ctx).empty();
  // From here the stream is written from the event loop, which takes what the broker queued
  // each time the queue wakes it; it holds no thread while it waits.
  httpserver::AsyncEventStreamOptions options{
      .keep_alive = heartbeat_,
      // The ping is a named frame the client can listen for; any written event postpones it.
      .keep_alive_frame = std::string(kAgentEventPingFrame),
      .pull = LiveEventPull(weak_queue, session_id, project_id, with_account, last),
      .write_hold = write_hold_,
      .on_close =
          [weak_queue, closed] {
            if (auto queue = weak_queue.lock()) queue->SetWakeup(nullptr);
            closed();
          },
  };
  // The account is checked on a schedule of its own: a stream that events keep busy is
  // checked as often as a quiet one.
  if (domain::AccountVerifierFrom(ctx) != nullptr) {
    options.check_interval = verification_;
    options.check = [account_ctx = WithoutCancel(ctx)] {
      const domain::AccountVerifier* verify = domain::AccountVerifierFrom(account_ctx);
      return verify == nullptr || !(*verify)(account_ctx);
    };
  }
  Result<std::shared_ptr<httpserver::AsyncEventStream>> opened =
      httpserver::AsyncEventStream::Open(req, w, std::move(options));
  if (!opened.ok()) return closed();
  // The stream pulls once when it starts: what was published during the replay is not lost.
  subscription->Events().SetWakeup([weak_stream = std::weak_ptr(*opened)] {
    if (auto stream = weak_stream.lock()) stream->Wake();
  });
}

}  // namespace pluvo::http::agentroutes
