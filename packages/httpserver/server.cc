// The socket layer is an event loop (Boost.Asio) with a strict HTTP/1.1 parser (Boost.Beast)
// under our own rules: connections wait for requests on the loop, a worker pool runs the
// handlers, and everything above the bytes (routing, answers, streaming, limits, shutdown)
// is ours.
#include "packages/httpserver/server.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/thrown_text.h"
#include "packages/httpserver/connection.h"
#include "packages/httpserver/connection_table.h"
#include "packages/httpserver/descriptor_budget.h"
#include "packages/httpserver/detached_answer.h"
#include "packages/httpserver/disconnect_monitor.h"
#include "packages/httpserver/status_text.h"
#include "packages/httpserver/worker_pool.h"

namespace pluvo::httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a forced shutdown waits for handlers to return after their connections closed.
constexpr auto kForcedWait = std::chrono::seconds(10);
// How often deadlines of waiting connections are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// After running out of descriptors, accepting pauses this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// With the answers waiting for their clients past their bound, one whose client took nothing
// for this long is closed for a new request: under that pressure a client that stopped
// reading is as good as one past its write timeout, and the bound fills faster than clients
// that read fall silent.
constexpr auto kStalledAnswer = std::chrono::milliseconds(500);
// Once the answers waiting for their clients have held this much at their peak and then
// gone down to a tenth of it, the memory they and their handlers freed is given back to the
// system: the allocator keeps freed blocks of large answers in its arenas otherwise, and the
// process stays at its peak long after the clients went.
constexpr int64_t kGiveBackAfter = 32 << 20;

// The allocator's free memory goes back to the system; a no-op where it cannot.
void GiveBackFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

size_t IoThreads(size_t configured, bool answers_on_loop) {
  if (configured > 0) return configured;
  // The processors this process may run on, which a CPU set can make fewer than the machine's.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  // The loops read and parse every request before a worker takes it: one for two processors.
  // Loops that answer requests themselves do the workers' share of the work too.
  if (answers_on_loop) return std::clamp<size_t>(cores, 1, 8);
  return std::clamp<size_t>(cores / 2, 1, 4);
}

// The whole answer to a request that comes while the server stops.
std::string StoppingRefusalText(const ServerOptions::StoppingAnswer& answer) {
  std::string out = "HTTP/1.1 503 ";
  out += StatusText(503);
  out += "\r\nContent-Type: " + answer.content_type + "\r\n";
  if (!answer.retry_after.empty()) out += "Retry-After: " + answer.retry_after + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace

struct Server::Impl final : internal::ConnectionHost {
  Impl(Handler h, ServerOptions o);
  ~Impl() override;

  const internal::ConnectionLimits& limits() const override { return conn_limits; }
  bool stopping() const override { return stopping_flag.load(); }
  internal::ConnectionTable& table() override { return conn_table; }
  internal::DisconnectMonitor& monitor() override { return *disconnect_monitor; }
  internal::BodyBudget& budget() override { return body_budget; }
  void Dispatch(std::shared_ptr<internal::Connection> conn) override;
  // The request that is in may run here on its event loop (ServerOptions::on_loop).
  bool RunsOnLoop(internal::Connection& conn);
  void ServeOnLoop(std::shared_ptr<internal::Connection> conn);
  // Serves the connection's request on a worker, and those after it while they are in.
  void Submit(std::shared_ptr<internal::Connection> conn);
  // The worker's part of Submit. A request whose answer would join answers already past
  // their bound waits for room (RoomWaiter) instead; since: when it first came.
  void RunRequests(const std::shared_ptr<internal::Connection>& conn, Clock::time_point since);
  bool AnswersPastBound() const {
    return queued_answers.load(std::memory_order_relaxed) >
           static_cast<int64_t>(options.answer_memory_budget);
  }
  void WaitForRoom(std::shared_ptr<internal::Connection> conn, Clock::time_point since);
  // The first request waiting for room goes to a worker, which serves it if room is there
  // then; false when none waits.
  bool ReleaseWaiter();
  // Those that waited longer than the write timeout go on (refused if there is still no
  // room); with everything, every one.
  void ReleaseWaiters(Clock::time_point now, bool everything);
  void GiveBackAfterPeak();
  void Post(std::function<void()> job) override { pool->Post(std::move(job)); }
  void QueuedAnswerBytes(int64_t delta) override;
  bool AdmitRequest() override;
  void Closed() override;
  std::string_view StoppingRefusal() const override { return stopping_refusal; }
  void IdleWhileStopping() override { DrainChanged(); }
  // Something the drain of a stop waits for may have changed: the shutdown looks again.
  void DrainChanged();
  // Waits, once stopping, until nothing is open or ctx ends; true when nothing is open.
  // Kept-alive connections close once no other is at work, and with a deadline the bodies
  // still arriving are cut stop_answer_margin before it.
  bool Drain(const Context& ctx);
  void CutBodies();

  void Accept();
  // loop: the index of the event loop the socket is on, which is also its table shard.
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket, size_t loop);
  void Sweep();
  void CloseListener();
  struct Exchange;
  void AnswerStopping(ResponseWriter& w);
  // After the handler: a request whose body the stop cut is answered AnswerStopping.
  void AnswerCutBody(internal::Connection& conn, Exchange& ex);
  // False when the connection left the worker: with a detached answer, or with a body that
  // its handler takes as it arrives.
  // What the handler left to free after the answer goes to released when given, else with
  // the exchange.
  // refuse: the request is answered 503 with Retry-After instead of by its handler.
  bool ServeRequest(internal::Connection& conn,
                    std::vector<std::shared_ptr<const void>>* released = nullptr,
                    bool refuse = false);
  // Runs a handler's code; what it throws becomes a 500 (or closes an answer begun). A
  // template: a std::function would allocate for the captures of every request.
  template <typename Run>
  void Guarded(internal::Connection& conn, Exchange& ex, const Run& run);
  void AnswerPanic(internal::Connection& conn, Exchange& ex);
  // The body a handler took as it arrived has ended: the handler answers, and the
  // connection goes on as after any request.
  void CompleteDeferred(const std::shared_ptr<internal::Connection>& conn,
                        const std::shared_ptr<Exchange>& ex, const Error& err);
  // After the handler answered: a stream handed off, or the answer ended. False when the
  // connection left with a detached answer.
  bool FinishExchange(internal::Connection& conn, Exchange& ex);
  bool AdoptStream(internal::Connection& conn, std::shared_ptr<internal::DetachedAnswer> answer);
  void EndStreams(bool force);
  bool Finished();

  Handler handler;
  ServerOptions options;
  internal::ConnectionLimits conn_limits;
  internal::ConnectionTable conn_table;
  internal::BodyBudget body_budget;
  // Bytes of answers that wait for their clients, and the bound on them past which new
  // requests are refused; the most they held since memory was last given back.
  std::atomic<int64_t> queued_answers{0};
  std::atomic<int64_t> queued_peak{0};
  // Requests that wait for answers to make room, in the order they came, costing no thread:
  // a handler that wrote a large answer for a client that does not read would otherwise hold
  // it in memory, one such answer for each request that comes.
  struct RoomWaiter {
    std::shared_ptr<internal::Connection> conn;
    Clock::time_point since;
  };
  std::mutex room_mu;
  std::deque<RoomWaiter> room_waiters;
  std::atomic<size_t> room_waiting{0};
  std::unique_ptr<internal::DisconnectMonitor> disconnect_monitor;
  std::unique_ptr<internal::WorkerPool> pool;
  Error setup_error;
  std::atomic<bool> stopping_flag{false};
  const std::string stopping_refusal;
  std::atomic<size_t> open{0};
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  bool serving = false;
  bool serve_done = false;
  // Counts what the drain of a stop waits for (connections closing or going idle), under mu.
  uint64_t drain_events = 0;

  // Answers that left their handler and their connection's place, by id.
  std::mutex streams_mu;
  std::unordered_map<uint64_t, std::shared_ptr<internal::DetachedAnswer>> streams;
  uint64_t next_stream = 1;
  std::atomic<size_t> open_streams{0};

  // An accepted connection waiting for a place in the full table; accepting pauses meanwhile.
  std::mutex accept_mu;
  std::shared_ptr<internal::Connection> waiting;
  size_t waiting_loop = 0;

  // Declared last so that they go first: pending handlers hold connections. One event
  // loop a thread: connections are spread over them and each loop runs without locks.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // The loops besides io whose threads run, the first ones of loops; set before accepting.
  size_t live_loops = 0;
  size_t next_loop = 0;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> sweep_timer;
  std::unique_ptr<asio::steady_timer> accept_timer;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(o),
      // A shard of the table for each event loop, so that the loops share no lock.
      conn_table(o.max_connections > 0 ? o.max_connections : internal::kDefaultConnectionCeiling,
                 IoThreads(o.io_threads, static_cast<bool>(o.on_loop))),
      body_budget(o.body_memory_budget),
      stopping_refusal(StoppingRefusalText(o.stopping_answer)) {
  conn_limits.read_timeout = options.read_timeout;
  conn_limits.write_timeout = options.write_timeout;
  conn_limits.header_timeout = options.header_timeout;
  conn_limits.idle_timeout = options.idle_timeout;
  conn_limits.max_header_bytes = options.max_header_bytes;
  conn_limits.max_header_fields = options.max_header_fields;
  conn_limits.head_rate = {options.min_head_rate, options.head_rate_period};
  conn_limits.body_rate = {options.min_body_rate, options.body_rate_period};
  Result<std::unique_ptr<internal::DisconnectMonitor>> started =
      internal::DisconnectMonitor::Start();
  if (!started.ok()) {
    setup_error = started.error();
    return;
  }
  disconnect_monitor = std::move(started).value();
  try {
    io = std::make_unique<asio::io_context>(1);
    for (size_t i = 1; i < conn_table.shards(); ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
    }
    acceptor = std::make_unique<tcp::acceptor>(*io);
    sweep_timer = std::make_unique<asio::steady_timer>(*io);
    accept_timer = std::make_unique<asio::steady_timer>(*io);
  } catch (const std::exception& e) {
    setup_error = Errorf("http server: event loop: %s", e.what());
    acceptor.reset();
    io.reset();
  }
}

Server::Impl::~Impl() {
  CloseListener();
  if (pool) pool->Shutdown();
  {
    std::lock_guard lock(accept_mu);
    waiting.reset();
  }
  sweep_timer.reset();
  accept_timer.reset();
  acceptor.reset();
  io.reset();
  loops.clear();
}

void Server::Impl::CloseListener() {
  if (!acceptor) return;
  boost::system::error_code ec;
  acceptor->close(ec);
}

void Server::Impl::Accept() {
  if (stopping_flag.load() || !acceptor->is_open()) return;
  size_t pick = next_loop++ % (live_loops + 1);
  asio::io_context& loop = pick == 0 ? *io : *loops[pick - 1];
  acceptor->async_accept(loop,
                         [this, pick](const boost::system::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket), pick);
                         });
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket, size_t loop) {
  if (stopping_flag.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors (or a peer that left before it was accepted): try again shortly.
    accept_timer->expires_after(kAcceptRetry);
    accept_timer->async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  std::shared_ptr<internal::Connection> conn;
  try {
    conn = std::make_shared<internal::Connection>(std::move(socket), this);
  } catch (const std::exception&) {
    Accept();
    return;
  }
  if (!conn_table.Admit(conn.get(), Clock::now() + options.header_timeout, conn->HasPendingBytes(),
                        loop)) {
    std::lock_guard lock(accept_mu);
    waiting = std::move(conn);
    waiting_loop = loop;
    return;
  }
  open.fetch_add(1);
  conn->Start();
  Accept();
}

void Server::Impl::Closed() {
  if (open.fetch_sub(1) == 1 || stopping_flag.load()) DrainChanged();
  if (stopping_flag.load()) return;
  // A place is free: the admission that waited for one goes on, and so does accepting.
  std::shared_ptr<internal::Connection> next;
  {
    std::lock_guard lock(accept_mu);
    if (waiting && conn_table.Admit(waiting.get(), Clock::now() + options.header_timeout,
                                    waiting->HasPendingBytes(), waiting_loop)) {
      next = std::move(waiting);
      waiting.reset();
    }
  }
  if (!next) return;
  open.fetch_add(1);
  asio::post(*io, [this, next] {
    next->Start();
    Accept();
  });
}

void Server::Impl::DrainChanged() {
  std::lock_guard lock(mu);
  ++drain_events;
  cv.notify_all();
}

bool Server::Impl::Drain(const Context& ctx) {
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  bool cut_pending = deadline.has_value();
  Clock::time_point cut_at;
  if (cut_pending) {
    const Clock::duration left = *deadline - Clock::now();
    cut_at = *deadline - std::min<Clock::duration>(options.stop_answer_margin, left / 2);
  }
  CancelRegistration wake = ctx.AfterCancel([&] { DrainChanged(); });
  bool idle_closed = false;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu);
      seen = drain_events;
    }
    // A request that comes on a kept-alive connection while others are still at work is
    // answered; once none is, nothing more is to come that the stop would answer.
    if (!idle_closed) idle_closed = conn_table.CloseIdleWhenSettled();
    std::unique_lock lock(mu);
    if (Finished() || ctx.Done()) break;
    if (cut_pending && Clock::now() >= cut_at) {
      lock.unlock();
      CutBodies();
      cut_pending = false;
      idle_closed = true;
      continue;
    }
    auto changed = [&] { return drain_events != seen || Finished() || ctx.Done(); };
    if (cut_pending) {
      cv.wait_until(lock, cut_at, changed);
    } else {
      cv.wait(lock, changed);
    }
  }
  wake.Stop();
  return Finished();
}

void Server::Impl::CutBodies() {
  std::vector<CancelFunc> cancels;
  disconnect_monitor->ForEach(
      [&](internal::Connection* conn) { cancels.push_back(conn->CutBody()); });
  // Running handlers hear of the stop while their answers can still reach their clients.
  for (const CancelFunc& cancel : cancels) cancel();
  conn_table.CloseIdle();
}

void Server::Impl::Sweep() {
  const Clock::time_point now = Clock::now();
  conn_table.Expire(now);
  ReleaseWaiters(now, false);
  GiveBackAfterPeak();
  if (stopping_flag.load() && open.load() == 0) return;
  sweep_timer->expires_after(kSweepInterval);
  sweep_timer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Sweep();
  });
}

bool Server::Impl::AdmitRequest() {
  if (queued_answers.load(std::memory_order_relaxed) <=
      static_cast<int64_t>(options.answer_memory_budget)) {
    return true;
  }
  // The answer whose client has taken nothing for longest gives way, as an idle connection
  // does in a full table; with none stalled long enough, the request is refused.
  if (!conn_table.CloseStalledWriter(Clock::now(), options.write_timeout, kStalledAnswer)) {
    return false;
  }
  // Its client sees the connection close before the answer's end; said here, so that a cut
  // answer can be told from a client that went away.
  Log().Warn(
      "answer cut: its client took nothing while answers waiting for clients were past "
      "their bound",
      {{"queued_answer_bytes", queued_answers.load(std::memory_order_relaxed)}});
  return true;
}

bool Server::Impl::RunsOnLoop(internal::Connection& conn) {
  return options.on_loop && conn.OnLoop() && !conn.RequestHasBody() &&
         options.on_loop(conn.RequestMethod(), conn.RequestPath());
}

void Server::Impl::Dispatch(std::shared_ptr<internal::Connection> conn) {
  if (RunsOnLoop(*conn)) {
    ServeOnLoop(std::move(conn));
    return;
  }
  Submit(std::move(conn));
}

void Server::Impl::ServeOnLoop(std::shared_ptr<internal::Connection> conn) {
  // Requests already in behind this one are served in turn while they take the loop too;
  // the first one that does not goes to a worker.
  do {
    if (!ServeRequest(*conn)) return;
    if (!conn->Done(/*on_loop=*/true)) return;
  } while (RunsOnLoop(*conn));
  Submit(std::move(conn));
}

void Server::Impl::Submit(std::shared_ptr<internal::Connection> conn) {
  std::shared_ptr<internal::Connection> kept = conn;
  bool taken = pool->Submit(
      [this, conn = std::move(conn), since = Clock::now()] { RunRequests(conn, since); });
  // No thread to run it: the request is refused, and the server goes on.
  if (!taken) kept->RefuseBusy();
}

void Server::Impl::RunRequests(const std::shared_ptr<internal::Connection>& conn,
                               Clock::time_point since) {
  bool refuse = false;
  if (AnswersPastBound() && !stopping_flag.load()) {
    // Waiting past the write timeout, the answers ahead are not going anywhere soon: the
    // client is told to come back instead.
    if (Clock::now() - since < options.write_timeout) {
      WaitForRoom(conn, since);
      return;
    }
    refuse = true;
  } else if (room_waiting.load() > 0) {
    // There is room: the next one in line may find some too.
    ReleaseWaiter();
  }
  try {
    bool next = true;
    while (next) {
      // Freed once the connection waits for its next request, which is read meanwhile.
      std::vector<std::shared_ptr<const void>> released;
      if (!ServeRequest(*conn, &released, std::exchange(refuse, false))) return;
      next = conn->Done();
    }
  } catch (...) {
    // Out of memory outside the handler (its own throws are answered in ServeRequest): the
    // connection cannot be trusted to carry a whole answer, so it closes.
    Log().Error("http request failed outside its handler",
                {{"error", ThrownText(std::current_exception())}});
    conn->Broken();
    conn->Done();
  }
}

void Server::Impl::WaitForRoom(std::shared_ptr<internal::Connection> conn,
                               Clock::time_point since) {
  {
    std::lock_guard lock(room_mu);
    room_waiters.push_back(RoomWaiter{std::move(conn), since});
    room_waiting.fetch_add(1);
  }
  // The room may have come between the check and the line, with nobody left to hand it on.
  if (!AnswersPastBound()) ReleaseWaiter();
}

bool Server::Impl::ReleaseWaiter() {
  if (room_waiting.load() == 0) return false;
  RoomWaiter next;
  {
    std::lock_guard lock(room_mu);
    if (room_waiters.empty()) return false;
    next = std::move(room_waiters.front());
    room_waiters.pop_front();
    room_waiting.fetch_sub(1);
  }
  std::shared_ptr<internal::Connection> kept = next.conn;
  bool taken = pool->Submit([this, conn = std::move(next.conn), since = next.since] {
    // A client that hung up while its request waited is owed nothing: no handler runs for it.
    if (conn->PeerGone()) {
      conn->Done();
      return;
    }
    RunRequests(conn, since);
  });
  if (!taken) {
    std::lock_guard lock(room_mu);
    room_waiters.push_front(RoomWaiter{std::move(kept), next.since});
    room_waiting.fetch_add(1);
  }
  return true;
}

void Server::Impl::ReleaseWaiters(Clock::time_point now, bool everything) {
  for (;;) {
    if (room_waiting.load() == 0) return;
    if (!everything) {
      std::lock_guard lock(room_mu);
      if (room_waiters.empty() || now - room_waiters.front().since < options.write_timeout) {
        return;
      }
    }
    if (!ReleaseWaiter()) return;
  }
}

void Server::Impl::QueuedAnswerBytes(int64_t delta) {
  const int64_t now = queued_answers.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) {
    int64_t peak = queued_peak.load(std::memory_order_relaxed);
    while (now > peak && !queued_peak.compare_exchange_weak(peak, now)) {
    }
    return;
  }
  // Answers made room: the requests that waited for it go on.
  if (room_waiting.load(std::memory_order_relaxed) > 0 && !AnswersPastBound()) ReleaseWaiter();
}

void Server::Impl::GiveBackAfterPeak() {
  const int64_t peak = queued_peak.load(std::memory_order_relaxed);
  if (peak < kGiveBackAfter || queued_answers.load(std::memory_order_relaxed) > peak / 10 ||
      room_waiting.load() > 0) {
    return;
  }
  queued_peak.store(0);
  pool->Post([] { GiveBackFreedMemory(); });
}

// One request and its answer, on the heap: an answer given after the body arrived (the
// handler deferred it) outlives the call of the handler.
struct Server::Impl::Exchange {
  Exchange(internal::RequestInit init, CancelFunc cancel_request)
      : cancel(std::move(cancel_request)), req(std::move(init)) {}
  CancelFunc cancel;
  Request req;
  std::optional<ResponseWriter> w;
};

bool Server::Impl::ServeRequest(internal::Connection& conn,
                                std::vector<std::shared_ptr<const void>>* released, bool refuse) {
  internal::RequestInit init = conn.TakeRequest();
  auto [ctx, cancel] = WithCancel(Context::Background());
  init.context = ctx;
  init.body_limit = options.default_body_limit;
  init.body_budget = &body_budget;
  init.server_stopping = &stopping_flag;
  bool head_request = init.method == "HEAD";
  auto ex = std::make_shared<Exchange>(std::move(init), cancel);
  Request& req = ex->req;

  std::string connection_field = strings::ToLowerASCII(req.Header().Get("Connection"));
  bool http10 = req.Proto() == "HTTP/1.0";
  bool close = stopping_flag.load() || conn.CloseRequested() ||
               strings::Contains(connection_field, "close") ||
               (http10 && !strings::Contains(connection_field, "keep-alive"));
  ex->w.emplace(internal::ResponseInit{&conn, head_request, http10, close, &stopping_flag});
  conn.SetRequestCancel(cancel);

  if (refuse) {
    ResponseWriter& w = *ex->w;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Retry-After", "1");
    w.WriteHeader(503);
    w.CloseAfter();
    w.Write(internal::kBusyMessage).Ignore();
  } else {
    Guarded(conn, *ex, [&] { handler(req, *ex->w); });
  }
  if (req.BodyDeferred()) {
    conn.ResumeBody([this, ex, owner = conn.shared_from_this()](Error err) {
      CompleteDeferred(owner, ex, err);
    });
    return false;
  }
  AnswerCutBody(conn, *ex);
  bool finished = FinishExchange(conn, *ex);
  if (released != nullptr) *released = ex->w->TakeReleasedAfterAnswer();
  return finished;
}

template <typename Run>
void Server::Impl::Guarded(internal::Connection& conn, Exchange& ex, const Run& run) {
  try {
    run();
  } catch (...) {
    AnswerPanic(conn, ex);
  }
}

void Server::Impl::AnswerPanic(internal::Connection& conn, Exchange& ex) {
  // Recovery middleware answers first; this is the last line for whatever escapes it. Out of
  // memory is the server's state, not the request's fault: the client may try again.
  const std::exception_ptr thrown = std::current_exception();
  const bool out_of_memory = ThrownOutOfMemory(thrown);
  try {
    std::string panic = ThrownText(thrown, {.errors = false, .texts = false});
    Log().Error("http handler panic",
                {{"method", ex.req.Method()}, {"path", ex.req.Path()}, {"panic", panic}});
  } catch (...) {
    // The log line needs memory too; the answer below matters more.
  }
  ResponseWriter& w = *ex.w;
  if (!w.Abort()) {
    conn.RequestClose();
    return;
  }
  try {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (out_of_memory) w.Header().Set("Retry-After", "1");
    w.WriteHeader(out_of_memory ? 503 : 500);
    w.Write(out_of_memory ? "Service Unavailable" : "Internal Server Error").Ignore();
  } catch (...) {
    // Not even the refusal fits: the connection closes without an answer.
    w.Reset();
    conn.Broken();
  }
}

void Server::Impl::CompleteDeferred(const std::shared_ptr<internal::Connection>& conn,
                                    const std::shared_ptr<Exchange>& ex, const Error& err) {
  Guarded(*conn, *ex, [&] { ex->req.EndDeferredBody(err); });
  // Before the middleware's hooks, so that they see the answer the client gets.
  AnswerCutBody(*conn, *ex);
  Guarded(*conn, *ex, [&] { ex->w->RunAfterAnswer(); });
  if (!FinishExchange(*conn, *ex)) return;
  while (conn->Done()) {
    if (!ServeRequest(*conn)) return;
  }
}

void Server::Impl::AnswerStopping(ResponseWriter& w) {
  const ServerOptions::StoppingAnswer& answer = options.stopping_answer;
  w.Header().Set("Content-Type", answer.content_type);
  if (!answer.retry_after.empty()) w.Header().Set("Retry-After", answer.retry_after);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(503);
  w.CloseAfter();
  w.Write(answer.body).Ignore();
}

void Server::Impl::AnswerCutBody(internal::Connection& conn, Exchange& ex) {
  if (!conn.BodyCut()) return;
  // The handler had only part of the body: what it made of that is not the request's answer.
  // One whose head went already ends cut, as the body did.
  const int handler_status = ex.w->Status();
  if (!ex.w->Reset()) return;
  Log().Info(
      "request body cut by the server's stop; answered 503",
      {{"method", ex.req.Method()}, {"path", ex.req.Path()}, {"handler_status", handler_status}});
  AnswerStopping(*ex.w);
}

bool Server::Impl::FinishExchange(internal::Connection& conn, Exchange& ex) {
  Request& req = ex.req;
  ResponseWriter& w = *ex.w;
  if (std::shared_ptr<internal::DetachedAnswer> answer = w.TakeDetached()) {
    conn.ClearRequestCancel();
    ex.cancel();
    if (AdoptStream(conn, answer)) return false;
    answer->Abandon();
    conn.RequestClose();
    // The stream's end, as a handler that returned would have sent it.
    if (w.Chunked()) conn.Send("0\r\n\r\n");
    return true;
  }

  if (req.HasBody() && !req.BodyConsumed()) {
    // The client may still be sending: the event loop drops the rest once the answer is
    // out, so that the client reads the answer and not a reset.
    if (conn.BodyUsed()) {
      conn.LingerAfterAnswer();
    } else {
      conn.DiscardBodyAfterAnswer();
    }
  }
  if (req.BodyBroken()) conn.RequestClose();
  if (conn.CloseRequested()) w.CloseAfter();
  w.Finish().Ignore();
  if (w.Closing()) conn.RequestClose();
  conn.ClearRequestCancel();
  ex.cancel();
  return true;
}

bool Server::Impl::AdoptStream(internal::Connection& conn,
                               std::shared_ptr<internal::DetachedAnswer> answer) {
  uint64_t id = 0;
  {
    std::lock_guard lock(streams_mu);
    if (stopping_flag.load() || streams.size() >= options.max_streams) return false;
    id = next_stream++;
    streams.emplace(id, answer);
    open_streams.fetch_add(1);
  }
  internal::Connection::HandedOff handed = conn.HandOff();
  answer->Adopt(std::move(handed.socket), std::move(handed.unsent), options.write_timeout,
                [this, id] {
                  {
                    std::lock_guard lock(streams_mu);
                    streams.erase(id);
                  }
                  if (open_streams.fetch_sub(1) == 1) {
                    std::lock_guard lock(mu);
                    cv.notify_all();
                  }
                });
  return true;
}

void Server::Impl::EndStreams(bool force) {
  std::vector<std::shared_ptr<internal::DetachedAnswer>> open_now;
  {
    std::lock_guard lock(streams_mu);
    for (auto& [id, answer] : streams) open_now.push_back(answer);
  }
  for (auto& answer : open_now) answer->End(force);
}

bool Server::Impl::Finished() { return open.load() == 0 && open_streams.load() == 0; }

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  bool serving = false;
  {
    std::lock_guard lock(impl_->mu);
    serving = impl_->serving && !impl_->serve_done;
  }
  if (serving) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Shutdown(ctx).Ignore();
  }
}

Result<int> Server::Bind(std::string_view host, int port) {
  if (impl_->setup_error) return impl_->setup_error;
  std::lock_guard lock(impl_->mu);
  if (impl_->bound) return Errorf("http server: already bound to port %d", impl_->port);
  if (port < 0 || port > 65535) return Errorf("http server: invalid port %d", port);
  auto refused = [&] {
    return Errorf("http server: cannot listen on %s:%d (address in use or unavailable)", host,
                  port);
  };
  boost::system::error_code ec;
  tcp::resolver resolver(*impl_->io);
  tcp::resolver::results_type endpoints =
      resolver.resolve(std::string(host), std::to_string(port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return refused();
  tcp::acceptor& acceptor = *impl_->acceptor;
  for (const auto& entry : endpoints) {
    tcp::endpoint endpoint = entry.endpoint();
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    // Address reuse only: port sharing would let a second server bind a taken port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(impl_->options.listen_backlog, ec);
    if (!ec) break;
  }
  if (ec || !acceptor.is_open()) {
    acceptor.close(ec);
    return refused();
  }
  impl_->bound = true;
  impl_->port = acceptor.local_endpoint(ec).port();
  // Clients may connect from now on; each of their sockets needs a descriptor.
  impl_->conn_table.SetCapacity(
      internal::RaiseDescriptorLimit(impl_->options.max_connections, impl_->options.max_streams));
  return impl_->port;
}

Error Server::Serve() {
  size_t io_threads = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping_flag.load()) return Error();
    if (!impl_->bound) return Errorf("http server: Serve before Bind");
    if (impl_->serving) return Errorf("http server: already serving");
    impl_->serving = true;
    impl_->pool = std::make_unique<internal::WorkerPool>(impl_->options.max_workers);
    impl_->work.push_back(asio::make_work_guard(*impl_->io));
    for (auto& loop : impl_->loops) impl_->work.push_back(asio::make_work_guard(*loop));
    io_threads = impl_->loops.size();
    asio::post(*impl_->io, [impl = impl_.get()] {
      impl->Accept();
      impl->Sweep();
    });
  }
  auto run = [](asio::io_context* loop) {
    // A throw here (a fault of ours, or memory running out) must neither take the process
    // down silently nor stop the loop: every connection on it would hang. The loop goes on;
    // the connection that threw ends at its deadline.
    for (;;) {
      try {
        loop->run();
        return;
      } catch (...) {
        try {
          Log().Error("http server event loop failed",
                      {{"error", ThrownText(std::current_exception())}});
        } catch (...) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < io_threads; ++i) {
      Result<std::jthread> thread = StartThread(run, impl_->loops[i].get());
      if (!thread.ok()) {
        // Fewer loops share the connections; the loops that could not start get none.
        Log().Error("http server event loop could not start", {{"error", thread.error()}});
        break;
      }
      threads.push_back(std::move(*thread));
    }
    impl_->live_loops = threads.size();
    run(impl_->io.get());
  }
  impl_->pool->Shutdown();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serve_done = true;
  }
  impl_->cv.notify_all();
  return Error();
}

void Server::BeginShutdown() { impl_->stopping_flag.store(true); }

Error Server::Shutdown(const Context& ctx) {
  bool serving = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping_flag.store(true);
    serving = impl_->serving;
  }
  // Without its event loop the server refused to bind: nothing was ever open.
  if (!impl_->io) return Error();
  if (serving) {
    asio::post(*impl_->io, [impl = impl_.get()] { impl->CloseListener(); });
  } else {
    impl_->CloseListener();
  }
  {
    std::lock_guard lock(impl_->accept_mu);
    impl_->waiting.reset();
  }
  // An event stream has no end of its own to wait for: it ends now. Kept-alive connections
  // close once nothing else is at work (Drain); busy ones after their request.
  impl_->EndStreams(false);
  // Requests waiting for room go on, to be answered and closed as any other in flight.
  if (serving) impl_->ReleaseWaiters(Clock::now(), true);

  auto stop_loop = [&]() -> Error {
    if (!serving) return Error();
    impl_->work.clear();
    impl_->io->stop();
    for (auto& loop : impl_->loops) loop->stop();
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, kForcedWait, [&] { return impl_->serve_done; })) {
      return Errorf("http server: handlers still running after the forced shutdown");
    }
    return Error();
  };

  if (impl_->Drain(ctx)) return stop_loop();

  // The grace period is over: cut every connection still open.
  std::vector<CancelFunc> cancels;
  impl_->disconnect_monitor->ForEach(
      [&](internal::Connection* conn) { cancels.push_back(conn->ForceClose()); });
  for (const CancelFunc& cancel : cancels) cancel();
  impl_->EndStreams(true);
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, kForcedWait, [&] { return impl_->Finished(); })) {
      size_t left = impl_->open.load() + impl_->open_streams.load();
      lock.unlock();
      stop_loop().Ignore();
      return Errorf("http server: %d connections still busy after the forced shutdown", left);
    }
  }
  return stop_loop();
}

int Server::Port() const { return impl_->port; }

size_t Server::MaxConnections() const { return impl_->conn_table.capacity(); }

size_t Server::OpenConnections() const { return impl_->open.load(); }

size_t Server::OpenStreams() const { return impl_->open_streams.load(); }

void GiveUpWorkerPlace() { internal::WorkerPool::ReleaseCurrent(); }

}  // namespace pluvo::httpserver
