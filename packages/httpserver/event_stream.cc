#include "packages/httpserver/event_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/httpserver/detached_answer.h"
#include "packages/httpserver/worker_pool.h"

namespace pluvo::httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string SingleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The lines before the first data line, and "data: " itself.
std::string FrameHead(const Event& event, size_t reserve) {
  std::string head;
  head.reserve(event.event.size() + event.id.size() + 32 + reserve);
  if (!event.id.empty()) head.append("id: ").append(SingleLine(event.id)).append("\n");
  if (!event.event.empty()) head.append("event: ").append(SingleLine(event.event)).append("\n");
  if (event.retry_ms > 0)
    head.append("retry: ").append(std::to_string(event.retry_ms)).append("\n");
  head.append("data: ");
  return head;
}

bool HasLineBreak(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // One pass for both bytes, 64 at a time: a large one-line answer is read once, not once
  // for each.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  auto breaks = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(breaks(p), breaks(p + 16)),
                                     _mm_or_si128(breaks(p + 32), breaks(p + 48)));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
  for (; end - p >= 16; p += 16) {
    if (_mm_movemask_epi8(breaks(p)) != 0) return true;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r' || *p == '\n') return true;
  }
  return false;
}

// The offsets of the CRs and LFs of a text in order: each kind is searched again only once
// it is passed, so that a text with many lines of one kind is not scanned again for the other.
class LineBreaks {
 public:
  explicit LineBreaks(std::string_view text)
      : text_(text), cr_(Find('\r', 0)), lf_(Find('\n', 0)) {}

  // The first CR or LF at or after from; npos when none is left.
  size_t Next(size_t from) {
    if (cr_ != std::string_view::npos && cr_ < from) cr_ = Find('\r', from);
    if (lf_ != std::string_view::npos && lf_ < from) lf_ = Find('\n', from);
    return std::min(cr_, lf_);
  }

 private:
  size_t Find(char c, size_t from) const {
    if (from >= text_.size()) return std::string_view::npos;
    const void* at = std::memchr(text_.data() + from, c, text_.size() - from);
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - text_.data());
  }

  std::string_view text_;
  size_t cr_;
  size_t lf_;
};

}  // namespace

std::string EventFrame(const Event& event) {
  std::string frame = FrameHead(event, event.data.size() + 2);
  const std::string_view data = event.data;
  LineBreaks breaks(data);
  size_t at = 0;
  for (;;) {
    const size_t brk = breaks.Next(at);
    frame.append(data.substr(at, brk == std::string_view::npos ? std::string_view::npos : brk - at))
        .append("\n");
    if (brk == std::string_view::npos) break;
    // CR LF, CR and LF each end one line.
    at = brk + 1;
    if (data[brk] == '\r' && at < data.size() && data[at] == '\n') ++at;
    frame.append("data: ");
  }
  frame.append("\n");
  return frame;
}

EventStream::EventStream(Request& req, ResponseWriter& w, EventStreamOptions options)
    : w_(w),
      options_(std::move(options)),
      keep_alive_frame_(options_.keep_alive_frame.empty()
                            ? ": " + SingleLine(options_.keep_alive_comment) + "\n\n"
                            : options_.keep_alive_frame) {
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
  Error err;
  if (options_.head_with_first_frame) {
    err = w_.CommitHead();
  } else {
    err = options_.keeps_place ? w_.Forward() : w_.Flush();
  }
  if (err) {
    failed_ = err;
    return err;
  }
  // A stream that waits for events holds no place in the worker pool, whether its head is
  // out yet or not.
  if (options_.head_with_first_frame && !options_.keeps_place) {
    internal::WorkerPool::ReleaseCurrent();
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
  std::lock_guard lock(mu_);
  return WriteEventLocked(event, false);
}

Error EventStream::SendLast(Event event) {
  if (HasLineBreak(event.data)) {
    std::lock_guard lock(mu_);
    return WriteEventLocked(event, true);
  }
  // A large one-line answer stays where it is until the client has taken it: the frame's
  // texts own the pieces, and the connection keeps them instead of a copy of what is left.
  struct Frame {
    Event event;
    std::string head;
  };
  auto frame = std::make_shared<Frame>(Frame{std::move(event), {}});
  frame->head = FrameHead(frame->event, 0);
  const std::string_view pieces[] = {frame->head, frame->event.data, "\n\n"};
  const size_t bytes = frame->head.size() + frame->event.data.size() + frame->event.id.size() +
                       frame->event.event.size();
  std::lock_guard lock(mu_);
  return WritePiecesLocked(pieces, true, HeldPieces{std::move(frame), bytes});
}

Error EventStream::Comment(std::string_view text) {
  std::string frame = ": " + SingleLine(text) + "\n\n";
  std::lock_guard lock(mu_);
  return WriteLocked(frame);
}

Error EventStream::WriteEventLocked(const Event& event, bool last) {
  // A one-line event goes out from its own data, which may be large, without a copy.
  std::string head;
  std::string frame;
  std::vector<std::string_view> pieces;
  if (!HasLineBreak(event.data)) {
    head = FrameHead(event, 0);
    pieces = {head, event.data, "\n\n"};
  } else {
    frame = EventFrame(event);
    // Two pieces, so that the frame streams as one chunk like any other.
    pieces = {frame, std::string_view()};
  }
  return WritePiecesLocked(pieces, last);
}

Error EventStream::WritePiecesLocked(std::span<const std::string_view> pieces, bool last,
                                     HeldPieces held) {
  if (failed_) return failed_;
  if (!open_) return Errorf("event stream: Send before Open");
  if (ended_) return Errorf("event stream: Send after the last frame");
  Error err;
  if (!last) {
    err = w_.WritePieces(pieces);
  } else if (held.owner) {
    err = w_.WriteLastPieces(pieces, std::move(held));
  } else {
    err = w_.WriteLastPieces(pieces);
  }
  if (!err && !last) err = options_.keeps_place ? w_.Forward() : w_.Flush();
  if (err) {
    failed_ = err;
    return err;
  }
  ended_ = last;
  last_write_ = std::chrono::steady_clock::now();
  return Error();
}

Error EventStream::WriteLocked(std::string_view frame) {
  if (failed_) return failed_;
  if (!open_) return Errorf("event stream: Send before Open");
  if (ended_) return Errorf("event stream: Send after the last frame");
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
  if (failed_ || ended_) return std::nullopt;
  TimePoint due = last_write_ + options_.keep_alive;
  if (now < due) return due;
  if (Error err = w_.WriteNow(keep_alive_frame_)) {
    failed_ = err;
    return std::nullopt;
  }
  last_write_ = now;
  return now + options_.keep_alive;
}

namespace {

// Bytes a stream written with Send keeps for a client that has yet to take them; frames
// shared with other streams count whole, though they are held once. A frame that finds
// nothing queued goes whatever its size: a client that reads gets frames of any size. A
// pulling stream has no such bound of its own: it takes nothing while its client has not
// taken the last pull, so the producer's bounded queue holds the overflow.
constexpr size_t kStreamMaxQueued = 1024 * 1024;
// Frames gathered into one send.
constexpr int kStreamIov = 48;
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunkText = "0\r\n\r\n";

void AppendChunkSize(std::string& out, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[2 * sizeof(size_t)];
  size_t at = sizeof buf;
  do {
    buf[--at] = kDigits[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(buf + at, sizeof buf - at);
}

// One write of the stream as it goes on the wire: the chunk's size line, the frame (shared
// or its own) and the chunk's end.
struct Piece {
  std::string head;
  std::shared_ptr<const std::string> body;
  bool crlf = false;

  size_t size() const { return head.size() + (body ? body->size() : 0) + (crlf ? 2 : 0); }
};

class LoopEventStream;

// The streams of one event loop that have something to send: a producer that wakes many
// streams at once makes one hand-over to the loop, not one for each stream.
class ReadyStreams final : public asio::execution_context::service {
 public:
  using key_type = ReadyStreams;
  static inline asio::execution_context::id id;

  explicit ReadyStreams(asio::execution_context& context) : service(context) {}

  void Add(std::shared_ptr<LoopEventStream> stream, const asio::any_io_executor& executor) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(stream));
      // One drain on its way takes every stream added before it runs, and those added while
      // it runs go with the next one it posts: a wake-up of the loop per round, not one for
      // each stream that joins the round late.
      post = !scheduled_;
      scheduled_ = true;
    }
    if (post) asio::post(executor, [this, executor] { Drain(executor); });
  }

  // On the loop: the stream flushes again at due. One timer serves every held stream of
  // the loop, so that streams woken by the same event are written in the same round.
  void Hold(std::shared_ptr<LoopEventStream> stream, Clock::time_point due,
            const asio::any_io_executor& executor) {
    auto at = held_.end();
    while (at != held_.begin() && std::prev(at)->due > due) --at;
    held_.insert(at, Held{due, std::move(stream)});
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || due < *armed_) Arm(due);
  }

  // On the loop: the time of the round of flushes under way, taken once for the round. The
  // streams written in one round hold until the same moment, so that one call of the timer
  // releases them all rather than one call for each stream.
  Clock::time_point RoundTime() const { return round_ ? *round_ : Clock::now(); }

 private:
  struct Held {
    Clock::time_point due;
    std::shared_ptr<LoopEventStream> stream;
  };

  void Drain(const asio::any_io_executor& executor);
  void Arm(Clock::time_point due) {
    armed_ = due;
    timer_->expires_at(due);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) ReleaseDue();
    });
  }
  void ReleaseDue();
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      ready_.clear();
    }
    held_.clear();
    timer_.reset();
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<LoopEventStream>> ready_;
  bool scheduled_ = false;  // a drain is posted and has not taken its round yet
  // The loop's own, untouched by other threads: streams by the time their hold ends.
  std::deque<Held> held_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_;  // when the timer fires, while it waits
  std::optional<Clock::time_point> round_;  // while a drain or a release runs
};

class LoopEventStream final : public AsyncEventStream,
                              public internal::DetachedAnswer,
                              private internal::KeepAliveClient,
                              public std::enable_shared_from_this<LoopEventStream> {
 public:
  LoopEventStream(AsyncEventStreamOptions options, bool chunked)
      : options_(std::move(options)),
        chunked_(chunked),
        keep_alive_frame_(std::make_shared<const std::string>(options_.keep_alive_frame.empty()
                                                                  ? std::string(": keep-alive\n\n")
                                                                  : options_.keep_alive_frame)),
        on_close_(std::move(options_.on_close)) {}

  ~LoopEventStream() override {
    if (ticking_) internal::KeepAliveTimer::Shared().Remove(this);
  }

  bool Send(const Event& event) override {
    return SendFrame(std::make_shared<const std::string>(EventFrame(event)));
  }

  bool SendFrame(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    if (EndedLocked()) return false;
    const bool backlog = queued_ > 0;
    QueueLocked(std::move(frame));
    last_write_ = Clock::now();
    if (!options_.pull && backlog && queued_ > kStreamMaxQueued) {
      CutLocked("backlog bound");
      ScheduleLocked(true);
      return false;
    }
    ScheduleLocked(false);
    return true;
  }

  bool Comment(std::string_view text) override {
    return SendFrame(std::make_shared<const std::string>(": " + SingleLine(text) + "\n\n"));
  }

  void Close() override { End(false); }

  // Takes no lock: a producer wakes many streams in a row while their loops write.
  void Wake() override {
    pull_wanted_.store(true);
    // A held stream pulls when its hold ends.
    if (held_.load()) return;
    Schedule();
  }

  bool Ended() const override {
    std::lock_guard lock(mu_);
    return EndedLocked();
  }

  void Adopt(tcp::socket socket, std::string unsent, std::chrono::milliseconds write_timeout,
             std::function<void()> release) override {
    std::lock_guard lock(mu_);
    write_timeout_ = write_timeout;
    executor_.emplace(socket.get_executor());
    socket_.emplace(std::move(socket));
    release_ = std::move(release);
    if (!unsent.empty()) {
      pieces_.push_front(Piece{.head = std::move(unsent)});
      queued_ += pieces_.front().size();
    }
    asio::post(*executor_, [self = shared_from_this()] {
      self->WaitReadable();
      self->Flush();
    });
    in_ready_.store(true);
    ready_.store(
        &asio::use_service<ReadyStreams>(asio::query(*executor_, asio::execution::context)));
    StartTimerLocked();
  }

  void Abandon() override {
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu_);
      failed_ = true;
      torn_down_ = true;
      pieces_.clear();
      on_close = std::move(on_close_);
    }
    if (on_close) on_close();
  }

  void End(bool force) override {
    std::lock_guard lock(mu_);
    if (force) {
      failed_ = true;
    } else if (!EndedLocked()) {
      ending_ = true;
      if (chunked_) {
        pieces_.push_back(Piece{.head = std::string(kLastChunkText)});
        queued_ += kLastChunkText.size();
      }
    }
    ScheduleLocked(true);
  }

 private:
  bool EndedLocked() const { return failed_ || ending_ || torn_down_; }

  // The stream ends because its client fell behind, which the client cannot tell from a
  // lost connection: said once, so that a cut stream can be told apart from a closed one.
  void CutLocked(std::string_view cause) {
    if (!failed_) {
      Log().Warn("event stream cut: its client fell behind",
                 {{"cause", std::string(cause)}, {"unsent_bytes", static_cast<int64_t>(queued_)}});
    }
    failed_ = true;
  }

  void QueueLocked(std::shared_ptr<const std::string> frame) {
    Piece piece;
    if (chunked_) {
      AppendChunkSize(piece.head, frame->size());
      piece.head.append(kChunkEnd);
      piece.crlf = true;
    }
    piece.body = std::move(frame);
    queued_ += piece.size();
    pieces_.push_back(std::move(piece));
  }

  // A flush on the event loop, unless a pull or a write that waits for the client will
  // take what queued meanwhile; always when the stream must close now.
  void ScheduleLocked(bool now) {
    if (torn_down_) return;
    if ((in_pull_ || write_waiting_) && !(now && failed_)) return;
    Schedule();
  }

  // A flush on the event loop, unless one is on its way; nothing before the loop has the
  // stream (its first flush comes then).
  void Schedule() {
    ReadyStreams* ready = ready_.load();
    if (ready == nullptr || in_ready_.exchange(true)) return;
    ready->Add(shared_from_this(), *executor_);
  }

  void StartTimerLocked() {
    TimePoint now = Clock::now();
    last_write_ = now;
    if (options_.check && options_.check_interval.count() > 0) {
      next_check_ = now + options_.check_interval;
    }
    ticking_ = true;
    internal::KeepAliveTimer::Shared().Add(this, NextDueLocked(now));
  }

  // The next keep-alive or check, and at the latest the time by which a write that waits
  // for the client must have gone on.
  TimePoint NextDueLocked(TimePoint now) const {
    TimePoint due = now + write_timeout_;
    if (options_.keep_alive.count() > 0) due = std::min(due, last_write_ + options_.keep_alive);
    if (next_check_) due = std::min(due, *next_check_);
    if (write_waiting_) due = std::min(due, write_waiting_since_ + write_timeout_);
    return due;
  }

  friend class ReadyStreams;

  // On the event loop from here on.

  void WaitReadable() {
    std::lock_guard lock(mu_);
    if (!socket_ || torn_down_) return;
    socket_->async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  // A client of an event stream sends nothing more; its end (or a failure) is what counts.
  void OnReadable(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    bool gone = static_cast<bool>(ec);
    {
      std::lock_guard lock(mu_);
      if (!socket_ || torn_down_) return;
      char buf[4096];
      while (!gone) {
        ssize_t n = ::recv(socket_->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        gone = true;
      }
      if (gone) failed_ = true;
    }
    if (gone) {
      Flush();
      return;
    }
    WaitReadable();
  }

  // Whether this flush waits for the hold after the last write to end; the hold's timer
  // flushes again then. A stream that ends, a client that has yet to take the last write
  // and a flush asked for at once do not wait.
  bool HoldLocked() {
    if (options_.write_hold.count() <= 0 || EndedLocked() || write_waiting_) return false;
    if (at_once_) {
      at_once_ = false;
      return false;
    }
    if (pieces_.empty() && !(options_.pull && pull_wanted_.load())) return false;
    const TimePoint due = last_send_ + options_.write_hold;
    if (ready_.load()->RoundTime() >= due) return false;
    if (!held_) {
      held_ = true;
      ready_.load()->Hold(shared_from_this(), due, *executor_);
    }
    return true;
  }

  void EndHold() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    Flush();
  }

  void OnWritable(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      write_waiting_ = false;
      if (ec && ec != asio::error::operation_aborted) failed_ = true;
    }
    Flush();
  }

  // Sends what the client takes now; closes the stream once it failed or its end is out.
  void Flush() {
    std::function<void()> release;
    std::function<void()> on_close;
    {
      in_ready_.store(false);
      std::unique_lock lock(mu_);
      if (!socket_ || torn_down_) return;
      if (HoldLocked()) return;
      // The producer's events move in only while the client takes what was sent: one
      // that falls behind leaves them with the producer, whose queue has its own bound.
      if (options_.pull && !write_waiting_ && !EndedLocked() && pull_wanted_.exchange(false)) {
        in_pull_ = true;
        lock.unlock();
        options_.pull(*this);
        lock.lock();
        in_pull_ = false;
        if (!socket_ || torn_down_) return;
      }
      const TimePoint sent_before = last_send_;
      if (!failed_ && !write_waiting_) SendLocked();
      // A write starts a hold at once: the wakes that come before it ends cost the loop no
      // round each.
      if (last_send_ != sent_before && !held_ && !EndedLocked()) {
        held_ = true;
        ready_.load()->Hold(shared_from_this(), last_send_ + options_.write_hold, *executor_);
      }
      // A wake during the pull found it running: its events wait for the next round.
      if (pull_wanted_ && options_.pull && !write_waiting_ && !EndedLocked()) {
        ScheduleLocked(false);
      }
      if (!failed_ && !(ending_ && pieces_.empty())) return;
      torn_down_ = true;
      pieces_.clear();
      queued_ = 0;
      boost::system::error_code ignored;
      socket_->shutdown(tcp::socket::shutdown_both, ignored);
      socket_->close(ignored);
      socket_.reset();
      release = std::move(release_);
      on_close = std::move(on_close_);
    }
    if (on_close) on_close();
    if (release) release();
  }

  void SendLocked() {
    const int fd = socket_->native_handle();
    while (!pieces_.empty()) {
      iovec iov[kStreamIov];
      int count = 0;
      size_t skip = front_sent_;
      for (const Piece& piece : pieces_) {
        const std::string_view parts[] = {
            piece.head, piece.body ? std::string_view(*piece.body) : std::string_view(),
            piece.crlf ? kChunkEnd : std::string_view()};
        for (std::string_view part : parts) {
          if (skip >= part.size()) {
            skip -= part.size();
            continue;
          }
          iov[count].iov_base = const_cast<char*>(part.data() + skip);
          iov[count].iov_len = part.size() - skip;
          skip = 0;
          ++count;
        }
        if (count > kStreamIov - 3) break;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        if (options_.write_hold.count() > 0) last_send_ = ready_.load()->RoundTime();
        Consume(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A client that reads slower than frames come still gets them: only one that takes
        // nothing for the write timeout is cut.
        write_waiting_ = true;
        write_waiting_since_ = Clock::now();
        socket_->async_wait(tcp::socket::wait_write,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              self->OnWritable(ec);
                            });
        return;
      }
      failed_ = true;
      return;
    }
  }

  void Consume(size_t sent) {
    queued_ -= sent;
    sent += front_sent_;
    front_sent_ = 0;
    while (!pieces_.empty() && sent >= pieces_.front().size()) {
      sent -= pieces_.front().size();
      pieces_.pop_front();
    }
    front_sent_ = sent;
  }

  // From the shared timer.
  std::optional<TimePoint> KeepAliveDue(TimePoint now) override {
    // An owner that lets the stream go meanwhile must not find it half gone; one that lets
    // it go here leaves the timer's call to end with it.
    std::shared_ptr<LoopEventStream> self = weak_from_this().lock();
    if (!self) return std::nullopt;
    bool check = false;
    {
      std::lock_guard lock(mu_);
      if (EndedLocked()) return std::nullopt;
      if (write_waiting_ && now >= write_waiting_since_ + write_timeout_) {
        // A client that took nothing for the whole write timeout has stopped reading.
        CutLocked("write timeout");
        ScheduleLocked(true);
        return std::nullopt;
      }
      if (next_check_ && now >= *next_check_) {
        check = true;
        next_check_ = now + options_.check_interval;
      }
      if (options_.keep_alive.count() > 0 && now >= last_write_ + options_.keep_alive) {
        pieces_.push_back(Piece{.head = chunked_ ? ChunkLine(keep_alive_frame_->size()) : "",
                                .body = keep_alive_frame_,
                                .crlf = chunked_});
        queued_ += pieces_.back().size();
        last_write_ = now;
        // A sign of life that waited for a hold could come too late for a proxy's timeout.
        at_once_ = true;
        ScheduleLocked(false);
      }
    }
    if (check && !options_.check()) {
      End(false);
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    if (EndedLocked()) return std::nullopt;
    return NextDueLocked(now);
  }

  static std::string ChunkLine(size_t size) {
    std::string line;
    AppendChunkSize(line, size);
    line.append(kChunkEnd);
    return line;
  }

  AsyncEventStreamOptions options_;
  const bool chunked_;
  const std::shared_ptr<const std::string> keep_alive_frame_;

  mutable std::mutex mu_;
  std::function<void()> on_close_;
  std::function<void()> release_;
  std::optional<asio::any_io_executor> executor_;
  // Set once the loop has the stream (executor_ is fixed from then on).
  std::atomic<ReadyStreams*> ready_{nullptr};
  std::atomic<bool> in_ready_{false};  // a flush is on its way
  std::optional<tcp::socket> socket_;
  std::deque<Piece> pieces_;
  size_t front_sent_ = 0;  // bytes of the first piece already sent
  size_t queued_ = 0;      // bytes of every piece not yet sent
  bool write_waiting_ = false;
  TimePoint write_waiting_since_;
  std::chrono::milliseconds write_timeout_{30000};
  // The first flush takes what the producer queued meanwhile.
  std::atomic<bool> pull_wanted_{true};
  bool in_pull_ = false;
  TimePoint last_send_;            // the last write that took bytes (only with a write hold)
  std::atomic<bool> held_{false};  // the loop's hold timer will flush the stream
  bool at_once_ = false;           // the next flush does not wait for the hold
  bool ending_ = false;            // the end is queued: the stream closes once it is out
  bool failed_ = false;            // the stream closes at once
  bool torn_down_ = false;         // the socket is closed
  TimePoint last_write_;
  std::optional<TimePoint> next_check_;
  bool ticking_ = false;
};

void ReadyStreams::ReleaseDue() {
  armed_.reset();
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<LoopEventStream>> due;
  while (!held_.empty() && held_.front().due <= now) {
    due.push_back(std::move(held_.front().stream));
    held_.pop_front();
  }
  // A stream written meanwhile holds again, from its new last write.
  round_ = now;
  for (const auto& stream : due) stream->EndHold();
  round_.reset();
  if (!held_.empty() && !armed_) Arm(held_.front().due);
}

void ReadyStreams::Drain(const asio::any_io_executor& executor) {
  std::vector<std::shared_ptr<LoopEventStream>> ready;
  {
    std::lock_guard lock(mu_);
    ready.swap(ready_);
  }
  round_ = Clock::now();
  for (const auto& stream : ready) stream->Flush();
  round_.reset();
  {
    std::lock_guard lock(mu_);
    if (ready_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  // Streams woken during this round wait for the next one, behind what else the loop has
  // to do.
  asio::post(executor, [this, executor] { Drain(executor); });
}

}  // namespace

Result<std::shared_ptr<AsyncEventStream>> AsyncEventStream::Open(Request& req, ResponseWriter& w,
                                                                 AsyncEventStreamOptions options) {
  (void)req;
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/event-stream");
  if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // The handler returns right after: it keeps its worker place until then, so that a burst of
  // streams opening takes no more threads than the pool's bound. What the client does not
  // take at once goes with the stream to the event loop.
  if (Error err = w.Forward()) return err;
  auto stream = std::make_shared<LoopEventStream>(std::move(options), w.Chunked());
  if (!w.Detach(stream)) return Errorf("event stream: this answer cannot stream");
  return std::shared_ptr<AsyncEventStream>(std::move(stream));
}

}  // namespace pluvo::httpserver
