#include "packages/httpserver/event_stream.h"

#include <stop_token>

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
    : req_(req), w_(w), options_(std::move(options)) {}

EventStream::~EventStream() {
  if (keep_alive_.joinable()) {
    keep_alive_.request_stop();
    cv_.notify_all();
    keep_alive_.join();
  }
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
    keep_alive_ = std::jthread([this](std::stop_token stop) { KeepAlive(stop); });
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
    cv_.notify_all();
    return err;
  }
  last_write_ = std::chrono::steady_clock::now();
  return Error();
}

void EventStream::KeepAlive(std::stop_token stop) {
  // Open holds the lock until keep_alive_ is assigned.
  std::unique_lock lock(mu_);
  // The request's end stops the wait; the callback's destructor waits for a running call.
  std::stop_callback on_end(req_.Context().StopToken(), [this] { keep_alive_.request_stop(); });
  while (!stop.stop_requested() && !failed_) {
    auto due = last_write_ + options_.keep_alive;
    if (std::chrono::steady_clock::now() >= due) {
      std::string frame = ": " + SingleLine(options_.keep_alive_comment) + "\n\n";
      if (WriteLocked(frame)) break;
      continue;
    }
    cv_.wait_until(lock, stop, due, [&] { return static_cast<bool>(failed_); });
  }
}

}  // namespace pluvo::httpserver
