// EventStream: a server-sent event stream over one answer, written by its handler;
// AsyncEventStream, below, is the form that lives on after its handler returned.
//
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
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
  // When set, these bytes go out in place of the comment (a whole frame a client can
  // listen for by name).
  std::string keep_alive_frame;
  // The head waits for the first frame (or keep-alive comment) and goes out in the same
  // write: an answer that is ready at once costs one write, not one for its head and one
  // for each frame.
  bool head_with_first_frame = false;
  // The handler works between its frames (a call it runs on its own thread) instead of
  // waiting for events: it keeps its place in the worker pool, so that a burst of such
  // answers runs within the pool's bound as other requests do, and a frame goes out as far
  // as the client takes it then, never waiting for the client within the answer's bound. A
  // handler that then waits long for a person gives its place up (GiveUpWorkerPlace).
  bool keeps_place = false;
};

class AsyncEventStream;

struct AsyncEventStreamOptions {
  // This frame goes out after this much silence; zero sends none.
  std::chrono::milliseconds keep_alive{0};
  // The bytes sent as the sign of life; an empty text sends the comment ": keep-alive".
  std::string keep_alive_frame;
  // Called every check_interval (from the shared timer: it must not block); false ends
  // the stream, as a closing client does.
  std::chrono::milliseconds check_interval{0};
  std::function<bool()> check;
  // Where the stream takes its events from, on the event loop: called after Wake (and once
  // when the stream starts), while the client keeps up, to move what the producer queued
  // into the stream with Send and SendFrame. A client that falls behind is not asked, so
  // that the producer's own bounded queue takes the overflow.
  std::function<void(AsyncEventStream&)> pull;
  // Frames that come within this long of the stream's last write wait until then and go
  // out together in one write: a stream that events keep busy pays for fewer, larger
  // writes, and no frame waits longer than this. A frame after a quiet spell, the
  // keep-alive frame and the stream's end go at once. Zero writes each frame when the loop
  // comes to it.
  std::chrono::microseconds write_hold{0};
  // Called once when the stream ends, whatever ended it (the client hanging up or not
  // reading, Close, a failed check, the server stopping); never while a Send is inside.
  std::function<void()> on_close;
};

// AsyncEventStream: a server-sent event stream that costs no thread while it is open. The
// handler opens it, hands its Send (from any thread, never blocking), or its Wake with a
// pull function, to whatever produces events and returns; the event loop then writes the frames to
// the client, the shared timer sends the keep-alive frames, and the client hanging up or falling
// behind by more than a bounded backlog ends the stream and calls on_close.
//
//   Result<std::shared_ptr<AsyncEventStream>> stream = AsyncEventStream::Open(req, w, {
//       .keep_alive = std::chrono::seconds(15), .on_close = [sub] { sub.Cancel(); }});
//   if (!stream.ok()) return;
//   publisher.OnEvent([s = *stream](const Event& e) { s->Send(e); });
//   return;   // the stream stays open
class AsyncEventStream {
 public:
  // Sends the head (status 200; "text/event-stream" and no caching unless the handler set
  // its own Content-Type and Cache-Control). An HTTP/1.1 stream is chunked, one chunk a
  // frame; an HTTP/1.0 one ends with its connection. Fails when the head cannot be sent
  // or the request cannot stream (HEAD).
  [[nodiscard]] static Result<std::shared_ptr<AsyncEventStream>> Open(
      Request& req, ResponseWriter& w, AsyncEventStreamOptions options);

  virtual ~AsyncEventStream() = default;
  // Queue one frame; false once the stream has ended. What is sent before the handler
  // returns goes out right after it.
  virtual bool Send(const Event& event) = 0;
  // A frame already encoded (EventFrame text), sent from the shared bytes without a copy.
  virtual bool SendFrame(std::shared_ptr<const std::string> frame) = 0;
  // A comment line (": text").
  virtual bool Comment(std::string_view text) = 0;
  // Asks for a call of options.pull on the event loop; from any thread, never blocking.
  virtual void Wake() = 0;
  // Ends the stream after what is queued; the connection closes.
  virtual void Close() = 0;
  virtual bool Ended() const = 0;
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
  // Sends the stream's last frame and its end together; nothing can be sent after it. The
  // bytes go out at the latest when the handler returns. What the client does not take at
  // once stays in the event's own data, which the connection keeps (counted as waiting for
  // the client) instead of a copy of it.
  [[nodiscard]] Error SendLast(Event event);
  // Sends a comment line (": text") and flushes it.
  [[nodiscard]] Error Comment(std::string_view text);

 private:
  Error WriteLocked(std::string_view frame);
  Error WriteEventLocked(const Event& event, bool last);
  Error WritePiecesLocked(std::span<const std::string_view> pieces, bool last,
                          HeldPieces held = {});
  std::optional<TimePoint> KeepAliveDue(TimePoint now) override;

  ResponseWriter& w_;
  const EventStreamOptions options_;
  const std::string keep_alive_frame_;
  std::mutex mu_;
  TimePoint last_write_;
  bool open_ = false;
  bool ended_ = false;
  bool ticking_ = false;
  Error failed_;
};

}  // namespace pluvo::httpserver
