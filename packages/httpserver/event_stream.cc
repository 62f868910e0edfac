#include "packages/httpserver/event_stream.h"

#include <algorithm>

#include "packages/base/format.h"

namespace pluvo::httpserver {
namespace {

std::string SingleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EventFrame(const Event& event) {
  std::string frame;
  frame.reserve(event.data.size() + event.event.size() + event.id.size() + 32);
  if (!event.id.empty()) frame.append("id: ").append(SingleLine(event.id)).append("\n");
  if (!event.event.empty()) {
    frame.append("event: ").append(SingleLine(event.event)).append("\n");
  }
  if (event.retry_ms > 0)
    frame.append("retry: ").append(std::to_string(event.retry_ms)).append("\n");
  std::string_view data = event.data;
  for (;;) {
    size_t brk = data.find_first_of("\r\n");
    frame.append("data: ").append(data.substr(0, brk)).append("\n");
    if (brk == std::string_view::npos) break;
    // CR LF, CR and LF each end one line.
    size_t next = brk + 1;
    if (data[brk] == '\r' && next < data.size() && data[next] == '\n') ++next;
    data = data.substr(next);
  }
  frame.append("\n");
  return frame;
}

EventStream::EventStream(Request& req, ResponseWriter& w, EventStreamOptions options)
    : w_(w),
      options_(std::move(options)),
      keep_alive_frame_(": " + SingleLine(options_.keep_alive_comment) + "\n\n") {
  // The request's context ends with the client, and a failed stream cancels it: the
  // handler learns both from there, so the stream needs no more of the request.
  (void)req;
}

EventStream::~EventStream() {
  if (ticking_) internal::KeepAliveTimer::Shared().Remove(this);
}

Error EventStream::Open() {
  std::lock_guard lock(mu_);
  if (open_) return Error();
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
  w_.Header().Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  if (Error err = w_.Flush()) {
    failed_ = err;
    return err;
  }
  open_ = true;
  last_write_ = std::chrono::steady_clock::now();
  if (options_.keep_alive.count() > 0) {
    ticking_ = true;
    internal::KeepAliveTimer::Shared().Add(this, last_write_ + options_.keep_alive);
  }
  return Error();
}

Error EventStream::Send(const Event& event) {
  std::string frame = EventFrame(event);
  std::lock_guard lock(mu_);
  return WriteLocked(frame);
}

Error EventStream::Comment(std::string_view text) {
  std::string frame = ": " + SingleLine(text) + "\n\n";
  std::lock_guard lock(mu_);
  return WriteLocked(frame);
}

Error EventStream::WriteLocked(std::string_view frame) {
  if (failed_) return failed_;
  if (!open_) return Errorf("event stream: Send before Open");
  Error err = w_.Write(frame);
  if (!err) err = w_.Flush();
  if (err) {
    failed_ = err;
    return err;
  }
  last_write_ = std::chrono::steady_clock::now();
  return Error();
}

std::optional<EventStream::TimePoint> EventStream::KeepAliveDue(TimePoint now) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // The handler is writing (maybe waiting on a slow client): that write is the stream's
  // sign of life, and the timer must not wait for it.
  if (!lock.owns_lock())
    return now + std::min<std::chrono::milliseconds>(options_.keep_alive, std::chrono::seconds(1));
  if (failed_) return std::nullopt;
  TimePoint due = last_write_ + options_.keep_alive;
  if (now < due) return due;
  if (Error err = w_.WriteNow(keep_alive_frame_)) {
    failed_ = err;
    return std::nullopt;
  }
  last_write_ = now;
  return now + options_.keep_alive;
}

}  // namespace pluvo::httpserver
