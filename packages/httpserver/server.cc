// The socket layer below is cpp-httplib: it accepts connections and parses request heads
// and bodies. Everything from the connection loop up (routing, answers, streaming,
// limits, shutdown) is ours; the library reaches it through catch-all routes and never
// writes an answer of its own for a request we handled.
#include "packages/httpserver/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/httpserver/connection.h"
#include "packages/httpserver/connection_queue.h"
#include "packages/httpserver/disconnect_monitor.h"

namespace pluvo::httpserver {
namespace {

// An unread body up to this size is read and dropped so the connection can go on;
// a larger one closes it.
constexpr int64_t kDrainLimit = 256 * 1024;
// How long a forced shutdown waits for handlers to return after their connections closed.
constexpr auto kForcedWait = std::chrono::seconds(10);

// The connection the current thread serves: the library hands handlers no stream.
thread_local internal::Connection* t_connection = nullptr;

class LibraryStream final : public httplib::Stream {
 public:
  explicit LibraryStream(internal::Connection& conn) : conn_(conn) {}
  bool is_readable() const override { return conn_.Readable(); }
  bool is_writable() const override { return conn_.Writable(); }
  ssize_t read(char* ptr, size_t size) override { return conn_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return conn_.WriteFromLibrary(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remote_ip();
    port = conn_.remote_port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.local_ip();
    port = conn_.local_port();
  }
  socket_t socket() const override { return conn_.fd(); }

 private:
  internal::Connection& conn_;
};

class QueueAdapter final : public httplib::TaskQueue {
 public:
  explicit QueueAdapter(internal::ConnectionQueue* queue) : queue_(queue) {}
  void enqueue(std::function<void()> fn) override { queue_->Enqueue(std::move(fn)); }
  void shutdown() override { queue_->Shutdown(); }

 private:
  internal::ConnectionQueue* queue_;
};

// The body through the library's reader, which may run only once per request.
class LibraryBody final : public internal::BodySource {
 public:
  explicit LibraryBody(const httplib::ContentReader* reader) : reader_(reader) {}
  bool Read(const std::function<bool(const char*, size_t)>& receive) override {
    if (used_ || reader_ == nullptr) return false;
    used_ = true;
    return (*reader_)([&](const char* data, size_t size) { return receive(data, size); });
  }
  bool used() const { return used_; }

 private:
  const httplib::ContentReader* reader_;
  bool used_ = false;
};

bool IsPseudoHeader(const std::string& name) {
  // The library files the peer's addresses among the headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string PanicText(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

class Adapter;

struct Server::Impl {
  Impl(Handler h, ServerOptions o);
  ~Impl();

  void RunConnection(int sock, const std::function<bool(httplib::Stream&, bool, bool&)>& process);
  void Dispatch(const httplib::Request& raw, const httplib::ContentReader* reader);
  void CloseListener();

  Handler handler;
  ServerOptions options;
  internal::ConnectionLimits limits;
  std::unique_ptr<Adapter> adapter;
  std::unique_ptr<internal::DisconnectMonitor> monitor;
  Error monitor_error;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  bool serving = false;
  bool serve_done = false;
  std::unique_ptr<internal::ConnectionQueue> queue;
};

// Inside the adapter the name Server means the library's class.
using ServerImpl = Server::Impl;

class Adapter final : public httplib::Server {
 public:
  explicit Adapter(ServerImpl* impl) : impl_(impl) {
    auto plain = [impl](const httplib::Request& req, httplib::Response&) {
      impl->Dispatch(req, nullptr);
    };
    auto with_body = [impl](const httplib::Request& req, httplib::Response&,
                            const httplib::ContentReader& reader) { impl->Dispatch(req, &reader); };
    Get(".*", plain);
    Options(".*", plain);
    Post(".*", with_body);
    Put(".*", with_body);
    Patch(".*", with_body);
    Delete(".*", with_body);
    // The library has no routes for these two; neither carries a body.
    set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
      if (req.method == "CONNECT" || req.method == "TRACE") {
        impl->Dispatch(req, nullptr);
        return HandlerResponse::Handled;
      }
      return HandlerResponse::Unhandled;
    });
    set_socket_options([](socket_t sock) {
      int yes = 1;
      // Address reuse only: port sharing would let a second server bind a taken port.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    set_keep_alive_max_count(std::numeric_limits<int>::max());
  }

  int ListenFd() const { return svr_sock_; }
  int TakeListenFd() { return svr_sock_.exchange(INVALID_SOCKET); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    impl_->RunConnection(sock, [this](httplib::Stream& strm, bool last, bool& closed) {
      return process_request(strm, last, closed, nullptr);
    });
    return true;
  }

  ServerImpl* impl_;
};

Server::Impl::Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {
  limits.read_timeout = options.read_timeout;
  limits.write_timeout = options.write_timeout;
  limits.header_timeout = options.header_timeout;
  limits.max_header_bytes = options.max_header_bytes;
  adapter = std::make_unique<Adapter>(this);
  Result<std::unique_ptr<internal::DisconnectMonitor>> started =
      internal::DisconnectMonitor::Start();
  if (started.ok()) {
    monitor = std::move(started).value();
  } else {
    monitor_error = started.error();
  }
}

Server::Impl::~Impl() { CloseListener(); }

void Server::Impl::CloseListener() {
  int fd = adapter->TakeListenFd();
  if (fd != INVALID_SOCKET) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void Server::Impl::RunConnection(
    int sock, const std::function<bool(httplib::Stream&, bool, bool&)>& process) {
  if (stopping.load()) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return;
  }
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  int yes = 1;
  // Answers leave in one send each, so there is nothing for Nagle's delay to merge.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  open.fetch_add(1);
  {
    internal::Connection conn(sock, limits);
    uint64_t watch = monitor->Add(&conn);
    // A shutdown that began while this connection was being set up missed it.
    if (stopping.load()) conn.WakeIfIdle();
    LibraryStream strm(conn);
    t_connection = &conn;
    bool first = true;
    for (;;) {
      if (!conn.WaitForRequest(first ? options.header_timeout : options.idle_timeout)) break;
      first = false;
      conn.BeginRequest();
      bool last = stopping.load();
      conn.SetLastRequest(last);
      bool closed = false;
      bool ok = process(strm, last, closed);
      conn.Flush();
      // The parser answers only the requests it refuses; what follows them cannot be trusted.
      if (!ok || closed || last || !conn.Dispatched() || stopping.load() || conn.CloseRequested() ||
          conn.PeerGone()) {
        break;
      }
    }
    t_connection = nullptr;
    monitor->Remove(watch);
  }
  if (open.fetch_sub(1) == 1) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

void Server::Impl::Dispatch(const httplib::Request& raw, const httplib::ContentReader* reader) {
  internal::Connection* conn = t_connection;
  if (conn == nullptr) return;
  conn->EndHead();
  conn->MarkDispatched();

  internal::RequestInit init;
  init.method = raw.method;
  init.path = raw.path;
  init.target = raw.target;
  init.proto = raw.version;
  for (const auto& [name, value] : raw.headers) {
    if (!IsPseudoHeader(name)) init.headers.Add(name, value);
  }
  for (const auto& [name, value] : raw.params) init.query.emplace_back(name, value);
  init.remote_addr = conn->remote_ip();
  init.remote_port = conn->remote_port();

  bool chunked = strings::Contains(strings::ToLowerASCII(raw.get_header_value("Transfer-Encoding")),
                                   "chunked");
  int64_t declared = 0;
  bool has_length = internal::ParseContentLength(raw.get_header_value("Content-Length"), &declared);
  int64_t length = chunked ? -1 : (has_length ? declared : 0);
  if (reader == nullptr && length != 0) {
    // The library leaves bodies of these methods unread: nothing after them can be parsed.
    conn->RequestClose();
    length = 0;
  }
  LibraryBody body(reader);
  auto [ctx, cancel] = WithCancel(Context::Background());
  init.context = ctx;
  init.content_length = length;
  init.body_limit = options.default_body_limit;
  init.body = length != 0 ? &body : nullptr;
  Request req(std::move(init));

  std::string connection_field = strings::ToLowerASCII(raw.get_header_value("Connection"));
  bool http10 = raw.version == "HTTP/1.0";
  bool close = conn->LastRequest() || stopping.load() || conn->CloseRequested() ||
               strings::Contains(connection_field, "close") ||
               (http10 && !strings::Contains(connection_field, "keep-alive"));
  ResponseWriter w(internal::ResponseInit{conn, raw.method == "HEAD", http10, close});
  conn->SetRequestCancel(cancel);

  try {
    handler(req, w);
  } catch (...) {
    // Recovery middleware answers first; this is the last line for whatever escapes it.
    std::string panic = PanicText(std::current_exception());
    Log().Error("http handler panic",
                {{"method", req.Method()}, {"path", req.Path()}, {"panic", panic}});
    if (w.Reset()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error").Ignore();
    } else {
      conn->RequestClose();
    }
  }

  if (req.HasBody() && !req.BodyConsumed() && !req.BodyBroken() && !body.used()) {
    if (req.ContentLength() > 0 && req.ContentLength() <= kDrainLimit) {
      if (!body.Read([](const char*, size_t) { return true; })) conn->RequestClose();
    } else {
      conn->RequestClose();
    }
  }
  if (req.BodyBroken()) conn->RequestClose();
  if (conn->CloseRequested()) w.CloseAfter();
  w.Finish().Ignore();
  if (w.Closing()) conn->RequestClose();
  conn->ClearRequestCancel();
  cancel();
  conn->DiscardLibraryOutput();
}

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
  if (impl_->monitor_error) return impl_->monitor_error;
  std::lock_guard lock(impl_->mu);
  if (impl_->bound) return Errorf("http server: already bound to port %d", impl_->port);
  if (port < 0 || port > 65535) return Errorf("http server: invalid port %d", port);
  std::string host_text(host);
  int bound_port = -1;
  if (port == 0) {
    bound_port = impl_->adapter->bind_to_any_port(host_text);
  } else if (impl_->adapter->bind_to_port(host_text, port)) {
    bound_port = port;
  }
  if (bound_port <= 0) {
    return Errorf("http server: cannot listen on %s:%d (address in use or unavailable)", host,
                  port);
  }
  // The library listens with a backlog of 5; a burst of clients needs far more.
  ::listen(impl_->adapter->ListenFd(), impl_->options.listen_backlog);
  impl_->bound = true;
  impl_->port = bound_port;
  return bound_port;
}

Error Server::Serve() {
  internal::ConnectionQueue* queue = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping.load()) return Error();
    if (!impl_->bound) return Errorf("http server: Serve before Bind");
    if (impl_->serving) return Errorf("http server: already serving");
    impl_->serving = true;
    impl_->queue = std::make_unique<internal::ConnectionQueue>(impl_->options.max_connections);
    queue = impl_->queue.get();
  }
  impl_->adapter->new_task_queue = [queue] { return new QueueAdapter(queue); };
  bool ok = impl_->adapter->listen_after_bind();
  // A listen that ended on its own (not by Shutdown) leaves connections to finish.
  queue->Shutdown();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serve_done = true;
  }
  impl_->cv.notify_all();
  if (!ok && !impl_->stopping.load()) return Errorf("http server: accepting connections failed");
  return Error();
}

Error Server::Shutdown(const Context& ctx) {
  impl_->stopping.store(true);
  // Without its monitor the server refused to bind: nothing was ever open.
  if (!impl_->monitor) return Error();
  // Idle kept-alive connections close now; busy ones after their request.
  impl_->monitor->ForEach([](internal::Connection* conn) { conn->WakeIfIdle(); });
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue) impl_->queue->BeginShutdown();
  }
  impl_->CloseListener();

  auto finished = [&] { return (!impl_->serving || impl_->serve_done) && impl_->open.load() == 0; };
  {
    CancelRegistration wake = ctx.AfterCancel([&] {
      std::lock_guard lock(impl_->mu);
      impl_->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return finished() || ctx.Done(); });
    bool done = finished();
    lock.unlock();
    wake.Stop();
    if (done) return Error();
  }

  // The grace period is over: cut every connection still open.
  std::vector<CancelFunc> cancels;
  impl_->monitor->ForEach(
      [&](internal::Connection* conn) { cancels.push_back(conn->ForceClose()); });
  for (const CancelFunc& cancel : cancels) cancel();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, kForcedWait, finished)) {
    return Errorf("http server: %d connections still busy after the forced shutdown",
                  impl_->open.load());
  }
  return Error();
}

int Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const { return impl_->open.load(); }

}  // namespace pluvo::httpserver
