// EventStream: a server-sent event stream over one answer. Each frame is flushed to the
// client as it is sent; a quiet stream sends comment lines at a fixed interval so that
// proxies and browsers keep it open. Those comments come from one timer shared by every
// stream and never wait for a client: one that stopped reading fails its stream once its
// backlog is full. The request's context ends when the client leaves (or its stream
// failed), which is how the handler learns to stop. While the stream lives, only it writes
// to the ResponseWriter.
//
//   EventStream stream(req, w, {.keep_alive = std::chrono::seconds(15)});
//   if (Error err = stream.Open()) return;
//   while (!req.Context().Done()) {
//     if (std::optional<Event> e = queue.Pop(req.Context())) {
//       if (stream.Send(*e)) return;   // the client is gone
//     }
//   }
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/keep_alive_timer.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver {

struct Event {
  std::string id;     // "id:" line when not empty
  std::string event;  // "event:" line when not empty
  std::string data;   // one "data:" line per line of text
  int retry_ms = 0;   // "retry:" line when above 0
};

// The frame text of an event: CR and LF inside id and event are dropped, data splits at
// every line break.
std::string EventFrame(const Event& event);

struct EventStreamOptions {
  // A comment goes out after this much silence; zero sends none.
  std::chrono::milliseconds keep_alive{0};
  std::string keep_alive_comment = "keep-alive";
};

class EventStream final : private internal::KeepAliveClient {
 public:
  EventStream(Request& req, ResponseWriter& w, EventStreamOptions options = {});
  ~EventStream() override;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Sends the head (status 200, "text/event-stream", no caching) and starts keep-alive.
  [[nodiscard]] Error Open();
  // Sends one frame and flushes it.
  [[nodiscard]] Error Send(const Event& event);
  // Sends a comment line (": text") and flushes it.
  [[nodiscard]] Error Comment(std::string_view text);

 private:
  Error WriteLocked(std::string_view frame);
  std::optional<TimePoint> KeepAliveDue(TimePoint now) override;

  ResponseWriter& w_;
  const EventStreamOptions options_;
  const std::string keep_alive_frame_;
  std::mutex mu_;
  TimePoint last_write_;
  bool open_ = false;
  bool ticking_ = false;
  Error failed_;
};

}  // namespace pluvo::httpserver
