// AgentEvents: the server-sent event stream through which the web client follows one agent
// session. It confirms the connection, replays the session's journal after the client's
// last sequence (query "after" or header Last-Event-ID), marks the end of the replay and
// then forwards the session's live events (and its project's brief updates) with a ping
// after each 15 s of silence; live frames that follow each other closely share a write. The
// replay is written by the handler; the live part is written from the event loop and holds
// neither a thread nor a connection slot.
//
//   AgentEvents events = NewAgentEvents(facade);
//   project.Get("/agent/sessions/:sessionId/events", [events](auto& req, auto& w) {
//     events.HandleAgentEvents(req, w);
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/event_stream.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/agentroutes/shared_checks.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::http::agentroutes {

// The event operations of the facade.
class AgentEventService {
 public:
  virtual ~AgentEventService() = default;
  // The access check: the session exists and belongs to the project.
  virtual std::pair<service::agentapp::sessions::AgentSessionStatus, Error>
  AgentSessionStatusForProject(const Context& ctx, std::string_view session_id,
                               std::string_view project_id) = 0;
  virtual Result<std::vector<service::agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) = 0;
  // Called once the stream of a session of the project is followed; nothing by default.
  virtual void StartAgentSessionAhead(const Context& /*ctx*/, std::string_view /*session_id*/,
                                      std::string_view /*project_id*/) {}
  virtual std::string NewEventID() = 0;
  virtual service::events::AgentEventSubscription SubscribeAgentEvents() = 0;
};

inline constexpr std::string_view kAgentEventPingFrame = ": ping\nevent: stream.ping\ndata: {}\n\n";
// The last line of a stream whose reader fell too far behind: the client reconnects with
// its last event id and the journal replays the rest.
inline constexpr std::string_view kAgentEventBehindComment =
    "behind: reconnect with Last-Event-ID to replay the rest";
inline constexpr int kAgentEventReplayPage = 1000;
// How long a live frame may wait for those that follow it, so that they share one write.
// A run streams its deltas about a millisecond apart to every stream of its session, and
// most of what a frame costs the server is its write (over loopback, the kernel's send and
// the reader's wake-up): 3 ms puts about three deltas in each write, which more than halves
// the server's cost per frame, and is far below what a reader of the streamed text can
// notice (a screen shows a new picture every 16 ms). The first frame after a quiet spell,
// the ping and the stream's end do not wait.
inline constexpr std::chrono::microseconds kAgentEventWriteHold{3000};

// Whether a live event belongs on the stream of (session, project).
[[nodiscard]] bool AgentEventMatchesSubscription(std::string_view session_id,
                                                 std::string_view project_id,
                                                 const service::agentcontracts::AgentEvent& event);
// A decimal sequence; empty, malformed or negative text is 0.
[[nodiscard]] int64_t ParseAgentEventSequence(std::string_view text);
// The frame of one event, after the display sanitiser; an id line only with a sequence;
// nothing when the event cannot be encoded.
[[nodiscard]] std::optional<httpserver::Event> AgentEventFrame(
    const service::agentcontracts::AgentEvent& event);

class AgentEvents {
 public:
  explicit AgentEvents(std::shared_ptr<AgentEventService> service) : service_(std::move(service)) {}

  // Shorter intervals (or, for tests, another write hold).
  [[nodiscard]] AgentEvents WithIntervals(
      std::chrono::milliseconds heartbeat, std::chrono::milliseconds verification,
      std::chrono::microseconds write_hold = kAgentEventWriteHold) const;

  void HandleAgentEvents(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentEvents(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  void Stream(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;

  std::shared_ptr<AgentEventService> service_;
  std::shared_ptr<SharedChecks> checks_ = std::make_shared<SharedChecks>();
  std::chrono::milliseconds heartbeat_{std::chrono::seconds(15)};
  std::chrono::milliseconds verification_{std::chrono::seconds(30)};
  std::chrono::microseconds write_hold_{kAgentEventWriteHold};
};

[[nodiscard]] AgentEvents NewAgentEvents(std::shared_ptr<AgentEventService> service);

}  // namespace pluvo::http::agentroutes
