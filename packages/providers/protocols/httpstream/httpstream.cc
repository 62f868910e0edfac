/*
 * Runs an HTTP transfer on its own thread and hands its body to a reader through one shared,
 * mutex-guarded buffer. The transfer thread stores the head, appends chunks and finally marks the
 * exchange finished; the reader copies bytes out and wakes the transfer once enough room is free.
 * OpenStream blocks until a head arrives or the transfer ends, then passes the thread to the body
 * object, whose Close cancels and joins it.
 */
#include "packages/providers/protocols/httpstream/httpstream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "packages/base/thread_start.h"

namespace pluvo::providers::protocols::httpstream {
namespace {

// What the transfer may hold ahead of the reader. Once it had to wait, it waits until the
// reader has taken half of that, so the two threads do not wake each other for every read.
constexpr size_t kMaxPendingBytes = size_t{256} << 10;
constexpr size_t kResumePendingBytes = kMaxPendingBytes / 2;

// Both threads share this under mu. One condition variable serves the waits for the head, for
// bytes and for room, so each wait tests its own condition again after waking.
struct Exchange {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<httpclient::Response> head;
  std::string pending;
  size_t taken = 0;  // bytes of pending already read
  bool finished = false;
  bool closed = false;
  bool reader_waiting = false;
  bool transfer_waiting = false;
  Error result;

  size_t Unread() const { return pending.size() - taken; }
};

class StreamedBody final : public gen::ByteStream {
 public:
  StreamedBody(std::shared_ptr<Exchange> exchange, CancelFunc cancel, std::jthread transfer)
      : exchange_(std::move(exchange)),
        cancel_(std::move(cancel)),
        transfer_(std::move(transfer)) {}
  ~StreamedBody() override { (void)Close(); }

  Result<size_t> Read(char* buffer, size_t size) override {
    std::unique_lock lock(exchange_->mu);
    Exchange& x = *exchange_;
    x.reader_waiting = true;
    x.changed.wait(lock, [&] { return x.Unread() > 0 || x.finished || x.closed; });
    x.reader_waiting = false;
    // Bytes come before the end states: a transfer that failed after delivering data shows its
    // error only once that data is read.
    if (x.Unread() > 0) {
      const size_t n = std::min(size, x.Unread());
      std::memcpy(buffer, x.pending.data() + x.taken, n);
      x.taken += n;
      if (x.taken == x.pending.size()) {
        x.pending.clear();
        x.taken = 0;
      }
      if (x.transfer_waiting && x.Unread() <= kResumePendingBytes) x.changed.notify_all();
      return n;
    }
    if (x.closed) return Error("response body is closed");
    if (x.result) return x.result;
    return size_t{0};
  }

  Error Close() override {
    {
      // The lock must be released before the join, because the transfer thread takes it to finish.
      // A repeated Close returns early.
      std::lock_guard lock(exchange_->mu);
      if (exchange_->closed) return Error();
      exchange_->closed = true;
      exchange_->changed.notify_all();
    }
    cancel_();
    if (transfer_.joinable()) transfer_.join();
    return Error();
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  CancelFunc cancel_;
  std::jthread transfer_;
};

}  // namespace

Result<OpenedStream> OpenStream(const Context& ctx, const httpclient::Client& client,
                                httpclient::Request request) {
  auto exchange = std::make_shared<Exchange>();
  auto [transfer_ctx, cancel] = WithCancel(ctx);
  httpclient::StreamHandler handler;
  handler.on_head = [exchange](const httpclient::Response& head) {
    std::lock_guard lock(exchange->mu);
    exchange->head = head;
    exchange->changed.notify_all();
    return Error();
  };
  handler.on_chunk = [exchange](std::string_view chunk) {
    std::unique_lock lock(exchange->mu);
    Exchange& x = *exchange;
    // The test comes before the append, so one chunk may overshoot: with 200 KiB unread, a 100 KiB
    // chunk is taken at once and 300 KiB are held. The next chunk then waits until 128 KiB or less
    // remain.
    if (x.Unread() >= kMaxPendingBytes) {
      x.transfer_waiting = true;
      x.changed.wait(lock, [&] { return x.Unread() <= kResumePendingBytes || x.closed; });
      x.transfer_waiting = false;
    }
    if (x.closed) return Error("response body is closed");
    // Drop what the reader has taken before the buffer grows past its bound: a reader that
    // never quite catches up must not make it hold the whole stream.
    if (x.taken > 0 && x.taken >= x.Unread()) {
      x.pending.erase(0, x.taken);
      x.taken = 0;
    }
    x.pending.append(chunk);
    if (x.reader_waiting) x.changed.notify_all();
    return Error();
  };
  Result<std::jthread> started =
      StartThread([exchange, client, transfer_ctx = transfer_ctx, request = std::move(request),
                   handler = std::move(handler)] {
        Result<httpclient::Response> done = client.Stream(transfer_ctx, request, handler);
        std::lock_guard lock(exchange->mu);
        exchange->finished = true;
        if (!done.ok()) exchange->result = done.error();
        exchange->changed.notify_all();
      });
  if (!started.ok()) {
    cancel();
    return started.error();
  }
  std::jthread transfer = std::move(*started);
  std::optional<httpclient::Response> head;
  Error failed;
  {
    std::unique_lock lock(exchange->mu);
    // Waiting for finished as well keeps a transfer that fails before its head from blocking the
    // caller forever.
    exchange->changed.wait(lock, [&] { return exchange->head.has_value() || exchange->finished; });
    if (exchange->head) {
      head = exchange->head;
    } else {
      failed = exchange->result ? exchange->result : Error("response ended before its head");
    }
  }
  // Built even without a head, so that Close joins the thread on the failure path too.
  auto body = std::make_unique<StreamedBody>(exchange, cancel, std::move(transfer));
  if (!head) {
    (void)body->Close();
    return failed;
  }
  return OpenedStream{.head = std::move(*head), .body = std::move(body)};
}

}  // namespace pluvo::providers::protocols::httpstream
