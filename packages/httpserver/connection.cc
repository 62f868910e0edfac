#include "packages/httpserver/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/httpserver/disconnect_monitor.h"
#include "packages/httpserver/request_parser.h"
#include "packages/httpserver/request_target.h"
#include "packages/httpserver/status_text.h"
#include "packages/httpserver/worker_pool.h"

namespace pluvo::httpserver::internal {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// What the event loop's wait for a request head reads by itself.
constexpr size_t kWaitRead = 1024;
// A worker reading a body takes what the socket holds in large reads straight into the
// connection's buffer: each read of a fast upload costs a system call and a window update,
// and small ones made the worker, not the disk, the limit of an upload's speed.
constexpr size_t kBodyReadChunk = 256 * 1024;
// Outgoing bytes are sent once this much is queued, or when the writer flushes.
constexpr size_t kSendThreshold = 64 * 1024;
// A body is read on the event loop before the handler runs, whole or up to this window, so
// that a slow client holds no worker while it sends it; one fast enough to fill the window
// gets its worker, whose reads keep the same rate floor.
constexpr size_t kBodyWindow = 1024 * 1024;
// A body handed over as it arrives goes in pieces of about this size, one read's worth.
constexpr size_t kBodyPiece = kBodyReadChunk;
// A read buffer that grew past this for one large head is given back afterwards.
constexpr size_t kKeepBuffer = 64 * 1024;
// After a refusal, or an answer given before its body was read, what the client still
// sends is read and dropped, up to this many bytes: a body that ends within it lets the
// connection go on, and closing with unread bytes would reset it before the client read
// the answer. A lingering close waits at most kLingerTime for the client to stop.
constexpr size_t kDiscardBytes = 8 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Bytes of a streamed answer that SendNow keeps beyond what the socket took: a client
// whose backlog passes this has stopped reading, and its stream is closed.
constexpr size_t kMaxUnsent = 64 * 1024;
// Bytes of an answer a connection keeps for its client beyond what the socket took: a
// handler whose answer fits is done at once and the event loop sends the rest; one that
// writes more waits for its client to take it down to this.
constexpr size_t kMaxQueued = 4 * 1024 * 1024;
// How long a worker reading a body waits for more bytes before it gives its place in the
// pool to others: a fast client refills the socket within it, a slow one must not keep a
// place while it sends.
constexpr auto kHoldPlaceWait = std::chrono::milliseconds(2);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

int PollMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
}

// One read from a non-blocking socket into buf: the bytes read, 0 at the end of input,
// -1 when nothing is there yet, -2 on failure.
ssize_t ReadSome(int fd, std::string& buf) {
  thread_local char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
}

// ReadSome for the event loop reading a body it hands over: up to kBodyReadChunk bytes
// through a buffer of the thread's, so that a trickle leaves no large buffer behind.
ssize_t ReadPieceSome(int fd, std::string& buf) {
  thread_local std::unique_ptr<char[]> chunk(new char[kBodyReadChunk]);
  for (;;) {
    ssize_t n = ::recv(fd, chunk.get(), kBodyReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk.get(), static_cast<size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
}

// ReadSome for a worker reading a body: up to kBodyReadChunk bytes received in place.
ssize_t ReadBodySome(int fd, std::string& buf) {
  const size_t had = buf.size();
  buf.resize(had + kBodyReadChunk);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data() + had, kBodyReadChunk, MSG_DONTWAIT);
    if (n >= 0) {
      buf.resize(had + static_cast<size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    buf.resize(had);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
}

bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The answer to a refused request; its body is the reason phrase unless a message is given.
// extra_headers are whole lines, each with its CRLF.
std::string RefusalText(int status, std::string_view message, std::string_view extra_headers) {
  std::string reason(StatusText(status));
  std::string body = message.empty() ? reason : std::string(message);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, ConnectionHost* host)
    : socket_(std::move(socket)),
      host_(host),
      limits_(host->limits()),
      fd_(socket_.native_handle()) {
  boost::system::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    remote_ip_ = address.to_string();
    remote_port_ = peer.port();
  }
  // Answers leave in one send each, so there is nothing for Nagle's delay to merge.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

Connection::~Connection() { DropEarlyBody(); }

std::chrono::steady_clock::time_point Connection::Deadline(std::chrono::milliseconds d) const {
  return Clock::now() + d;
}

bool Connection::HasPendingBytes() const {
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
}

void Connection::Start() {
  watch_ = host_->monitor().Add(this);
  WaitForRequest();
}

void Connection::WaitForRequest() {
  const bool defer_wait = std::exchange(defer_head_wait_, false);
  parser_.reset();
  scanner_.reset();
  target_.reset();
  phase_ = Phase::kHead;
  DropEarlyBody();
  body_complete_ = false;
  body_ignored_ = false;
  body_used_ = false;
  body_arriving_.store(false);
  body_cut_ = false;
  close_requested_ = false;
  if (!in_.empty()) {
    // A pipelined request is already here.
    BeginHead();
    Parse();
    return;
  }
  head_started_ = false;
  if (in_.capacity() > kKeepBuffer) std::string().swap(in_);
  // The first wait was set up when the table admitted the connection.
  if (!first_request_ &&
      !host_->table().SetState(this, ConnectionState::kIdle, Deadline(limits_.idle_timeout))) {
    Close();
    return;
  }
  if (!first_request_ && host_->stopping()) host_->IdleWhileStopping();
  if (defer_wait) {
    next_here_ = nullptr;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_) self->WaitReadable();
    });
    return;
  }
  WaitReadable();
}

void Connection::WaitReadable() {
  // A worker never waits on its connection for bytes of a next request: the event loop
  // watches many connections at the cost of one, and gives a worker only a request that is in.
  next_here_ = nullptr;
  if (phase_ != Phase::kHead || lingering_) {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->OnReadable(ec, 0);
                       });
    return;
  }
  // A wait for a request head reads what arrives itself, into room at the end of the
  // buffer: a wait that only watched for bytes would change the loop's registration of the
  // socket each time it began, a system call per request. The room is small, as most heads
  // are; a longer one is read on below.
  const size_t at = in_.size();
  in_.resize(at + kWaitRead);
  socket_.async_read_some(
      asio::buffer(in_.data() + at, kWaitRead),
      [self = shared_from_this(), at](const boost::system::error_code& ec, size_t n) {
        self->in_.resize(at + n);
        self->OnReadable(ec, n);
      });
}

void Connection::OnReadable(const boost::system::error_code& ec, size_t waited) {
  if (ec) {
    Lost();
    return;
  }
  if (lingering_) {
    Linger();
    return;
  }
  if (cut_.load() && EndCutBody()) return;
  size_t before = in_.size() - waited;
  // A body handed over piece by piece is read in large reads, a piece's worth at most, into
  // the loop's own buffer: the connection keeps only what came.
  const bool piecewise = phase_ == Phase::kDeferred;
  const size_t chunk = piecewise ? kBodyReadChunk : kReadChunk;
  // A wait that read less than its room took everything there was.
  for (bool more = waited == 0 || waited == kWaitRead; more;) {
    ssize_t n = piecewise ? ReadPieceSome(fd_, in_) : ReadSome(fd_, in_);
    if (n == 0 || n == -2) {
      Lost();
      return;
    }
    // A short read took everything there was: asking again would only be told to wait.
    if (n == -1 || static_cast<size_t>(n) < chunk) break;
    // Enough for one parse step; a head is scanned as it grows.
    if (in_.size() - before >= (piecewise ? kBodyPiece : kReadChunk * 4)) break;
  }
  if (in_.size() == before) {
    WaitReadable();
    return;
  }
  if (head_started_ && !rate_.Add(in_.size() - before, Clock::now())) {
    // A head or body that came too slowly; it was due to close at its deadline already.
    Lost();
    return;
  }
  if (!head_started_) {
    // Blank lines before a request line are allowed and skipped.
    size_t skip = 0;
    while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
    in_.erase(0, skip);
    if (in_.empty()) {
      WaitReadable();
      return;
    }
    // The table hears of the started head only when it does not arrive whole at once.
    BeginHead();
  }
  Parse();
}

void Connection::BeginHead() {
  head_started_ = true;
  head_since_ = Clock::now();
  head_deadline_ = head_since_ + limits_.header_timeout;
  rate_.Start(limits_.head_rate, head_since_);
}

void Connection::Parse() {
  switch (phase_) {
    case Phase::kHead:
      ParseHead();
      return;
    case Phase::kBody:
      ParseBody();
      return;
    case Phase::kDiscard:
      ParseDiscard();
      return;
    case Phase::kDeferred:
      PumpBody();
      return;
  }
}

void Connection::Lost() {
  // A body being handed over ends for its handler, which answers (to nobody, or to a
  // client that is still there after a read failed) and cleans up.
  if (phase_ == Phase::kDeferred) {
    EndBody(ErrBodyRead());
    return;
  }
  Close();
}

bool Connection::CanDefer() const { return !body_used_ && parser_ && !body_complete_; }

bool Connection::Defer(std::function<Error(std::string_view)> receive) {
  // A body that is here whole is read at once by the handler's thread.
  if (!CanDefer()) return false;
  body_used_ = true;
  deferred_receive_ = std::move(receive);
  return true;
}

void Connection::ResumeBody(std::function<void(Error)> complete) {
  deferred_complete_ = std::move(complete);
  phase_ = Phase::kDeferred;
  rate_.Start(limits_.body_rate, Clock::now());
  PumpBody();
}

void Connection::PumpBody() {
  std::string piece;
  if (!early_body_.empty()) {
    // What was read ahead goes first, in pieces, its share of the budget given back.
    const size_t n = std::min(early_body_.size(), kBodyPiece);
    piece.assign(early_body_, 0, n);
    early_body_.erase(0, n);
    const size_t given = std::min(n, early_held_);
    host_->budget().GiveAhead(given);
    early_held_ -= given;
    if (early_body_.empty()) std::string().swap(early_body_);
  } else if (!body_complete_ && !in_.empty()) {
    bool done = false;
    bool ok = FeedBody(
        [&piece](std::string_view bytes) {
          piece.append(bytes);
          return true;
        },
        &done);
    if (!ok) {
      EndBody(ErrBodyRead());
      return;
    }
    body_complete_ = done;
  }
  // Between pieces a body that trickles holds no buffer.
  if (in_.empty()) std::string().swap(in_);
  if (!piece.empty()) {
    HandPiece(std::move(piece));
    return;
  }
  if (body_complete_) {
    EndBody(Error());
    return;
  }
  if (cut_.load()) {
    body_cut_ = true;
    EndBody(ErrBodyStopped());
    return;
  }
  if (!WaitForBodyBytes()) EndBody(ErrBodyRead());
}

bool Connection::WaitForBodyBytes() {
  if (!host_->table().SetState(this, ConnectionState::kReading,
                               std::min(Deadline(limits_.read_timeout), rate_.Deadline()))) {
    return false;
  }
  WaitReadable();
  return true;
}

void Connection::HandPiece(std::string piece) {
  // Busy while the handler has it: no deadline runs, and the time is not the client's.
  if (!host_->table().SetState(this, ConnectionState::kBusy)) {
    EndBody(ErrBodyRead());
    return;
  }
  const auto handed = Clock::now();
  host_->Post([self = shared_from_this(), piece = std::move(piece), handed] {
    Error err = self->deferred_receive_(piece);
    asio::post(self->socket_.get_executor(), [self, err, handed] {
      self->rate_.Extend(Clock::now() - handed);
      if (err) {
        self->EndBody(err);
        return;
      }
      self->PumpBody();
    });
  });
}

void Connection::EndBody(Error err) {
  deferred_receive_ = nullptr;
  phase_ = Phase::kBody;
  if (err) {
    // The rest of the body is not read: the parser cannot go on past a stop.
    LingerAfterAnswer();
  }
  DropEarlyBody();
  std::function<void(Error)> complete = std::move(deferred_complete_);
  deferred_complete_ = nullptr;
  // The answer is the handler's again, on a worker that owns the connection.
  if (!closed_) host_->table().SetState(this, ConnectionState::kBusy);
  host_->Post([complete = std::move(complete), err] { complete(err); });
}

void Connection::ParseHead() {
  if (!scanner_) scanner_ = std::make_unique<HeadScanner>(limits_.max_header_fields);
  switch (scanner_->Scan(in_)) {
    case HeadScanner::State::kTooManyFields:
      Refuse(431);
      return;
    case HeadScanner::State::kMalformed:
      Refuse(400);
      return;
    case HeadScanner::State::kNeedMore:
      if (in_.size() > limits_.max_header_bytes) {
        Refuse(431);
      } else if (!HoldHeadBytes()) {
        // Heads on their way hold too much of the server's memory already.
        RefuseBusy();
      } else if (host_->table().ReadingHead(this, head_since_, in_.size(),
                                            std::min(head_deadline_, rate_.Deadline()))) {
        WaitReadable();
      } else {
        Close();
      }
      return;
    case HeadScanner::State::kComplete:
      break;
  }
  GiveHeadBytes();
  if (host_->stopping()) {
    // The stop has begun: a request that comes now is not begun but answered, so that its
    // client, which sent it on a connection it had every reason to trust, asks again later.
    refusal_.assign(host_->StoppingRefusal());
    SendRefusal();
    return;
  }
  size_t head_size = scanner_->head_size();
  if (head_size > limits_.max_header_bytes) {
    Refuse(431);
    return;
  }
  parser_ = std::make_unique<RequestParser>(limits_.max_header_bytes, limits_.max_header_fields);
  boost::beast::error_code ec;
  size_t used = parser_->put(asio::buffer(in_.data(), head_size), ec);
  if (ec || !parser_->is_header_done()) {
    int status = parser_->refusal();
    if (status == 0) status = ec == http::error::header_limit ? 431 : 400;
    Refuse(status);
    return;
  }
  in_.erase(0, used);
  if (parser_->is_done()) {
    HeadIn();
    return;
  }
  if (!TakesBody(parser_->method())) {
    // This method's body is never read: nothing after it can be trusted.
    body_ignored_ = true;
    close_requested_ = true;
    HeadIn();
    return;
  }
  if (parser_->version() == 11 &&
      strings::EqualFoldASCII(parser_->headers().Get("Expect"), "100-continue")) {
    ssize_t ignored = ::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  phase_ = Phase::kBody;
  rate_.Start(limits_.body_rate, Clock::now());
  BodyArriving();
  ParseBody();
}

void Connection::BodyArriving() {
  body_arriving_.store(true);
  // A cut that came while the head was read found no body to wake for.
  if (cut_.load()) ::shutdown(fd_, SHUT_RD);
}

bool Connection::EndCutBody() {
  if (!body_arriving_.load()) return false;
  switch (phase_) {
    case Phase::kBody:
      // Read ahead before any handler ran: the request is answered here.
      body_cut_ = true;
      refusal_.assign(host_->StoppingRefusal());
      SendRefusal();
      return true;
    case Phase::kDeferred:
      body_cut_ = true;
      EndBody(ErrBodyStopped());
      return true;
    case Phase::kHead:
    case Phase::kDiscard:
      return false;
  }
  return false;
}

bool Connection::FeedBody(const std::function<bool(std::string_view)>& sink, bool* done) {
  std::function<bool(std::string_view)> deliver = sink;
  parser_->set_body_sink(&deliver);
  *done = parser_->is_done();
  while (!*done && !in_.empty()) {
    boost::beast::error_code ec;
    size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
    in_.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) {
      parser_->set_body_sink(nullptr);
      return false;
    }
    *done = parser_->is_done();
    if (used == 0) break;
  }
  parser_->set_body_sink(nullptr);
  return true;
}

void Connection::ParseBody() {
  // The body bytes in the buffer are at most its size. Read-ahead happens before any
  // handler could check who is sending, so it takes only its own share of the budget;
  // with no room there the handler runs now and reads the rest itself.
  size_t most = in_.size();
  if (most > 0 && !host_->budget().TakeAhead(most)) {
    HeadIn();
    return;
  }
  size_t taken = most;
  bool done = false;
  bool ok = FeedBody(
      [this, &taken](std::string_view bytes) {
        if (bytes.size() > taken) return false;
        taken -= bytes.size();
        early_held_ += bytes.size();
        early_body_.append(bytes);
        return true;
      },
      &done);
  host_->budget().GiveAhead(taken);
  if (!ok) {
    // Broken chunk framing: the end of this body, and so the next request, is unknown.
    Refuse(400);
    return;
  }
  if (done) {
    body_complete_ = true;
    HeadIn();
    return;
  }
  if (early_body_.size() >= kBodyWindow) {
    HeadIn();
    return;
  }
  if (!WaitForBodyBytes()) Close();
}

void Connection::HeadIn() {
  if (!host_->AdmitRequest()) {
    RefuseBusy();
    return;
  }
  if (!host_->table().SetState(this, ConnectionState::kBusy)) {
    Close();
    return;
  }
  if (next_here_ != nullptr) {
    *next_here_ = true;
    next_here_ = nullptr;
    return;
  }
  host_->Dispatch(shared_from_this());
}

const std::string& Connection::RequestMethod() const { return parser_->method(); }

const std::string& Connection::RequestPath() {
  if (!target_) target_ = SplitRequestTarget(parser_->target());
  return target_->path;
}

bool Connection::RequestHasBody() const { return !parser_->is_done() || !early_body_.empty(); }

bool Connection::OnLoop() {
  auto& loop =
      static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context));
  return loop.get_executor().running_in_this_thread();
}

RequestInit Connection::TakeRequest() {
  RequestInit init;
  init.method = parser_->method();
  init.target = parser_->target();
  RequestTarget target = target_ ? std::move(*target_) : SplitRequestTarget(init.target);
  target_.reset();
  init.path = std::move(target.path);
  init.query = std::move(target.query);
  init.proto = parser_->version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  init.headers = std::move(parser_->headers());
  init.remote_addr = remote_ip_;
  init.remote_port = remote_port_;
  if (body_ignored_) {
    init.content_length = 0;
  } else if (parser_->chunked_body()) {
    init.content_length = -1;
  } else {
    init.content_length = static_cast<int64_t>(parser_->content_length().value_or(0));
  }
  init.body = init.content_length != 0 ? this : nullptr;
  return init;
}

bool Connection::Read(const std::function<bool(const char*, size_t)>& receive) {
  if (body_used_ || !parser_) return false;
  body_used_ = true;
  if (!early_body_.empty()) {
    std::string early = std::move(early_body_);
    early_body_.clear();
    // In pieces of the size later reads give, so that no piece is larger than a read.
    bool taken = true;
    for (size_t at = 0; taken && at < early.size(); at += kBodyPiece) {
      taken = receive(early.data() + at, std::min(kBodyPiece, early.size() - at));
    }
    std::string().swap(early);
    DropEarlyBody();
    if (!taken) return false;
  }
  if (body_complete_) return true;
  // The request may have waited for a worker, which the client had to wait for too.
  rate_.Start(limits_.body_rate, Clock::now());
  auto sink = [&](std::string_view bytes) { return receive(bytes.data(), bytes.size()); };
  for (;;) {
    bool done = false;
    auto handed = Clock::now();
    if (!FeedBody(sink, &done)) return false;
    rate_.Extend(Clock::now() - handed);
    if (done) {
      body_complete_ = true;
      return true;
    }
    if (!ReadBlocking()) return false;
  }
}

std::string Connection::TakeBuffered() {
  if (body_used_) return std::string();
  // The caller holds these bytes from now on, and their share of the budget with them;
  // they are no longer read ahead.
  host_->budget().KeepAhead(early_held_);
  early_held_ = 0;
  std::string early = std::move(early_body_);
  early_body_.clear();
  return early;
}

void Connection::DropEarlyBody() {
  std::string().swap(early_body_);
  host_->budget().GiveAhead(early_held_);
  early_held_ = 0;
  GiveHeadBytes();
}

bool Connection::HoldHeadBytes() {
  if (in_.size() <= head_held_) return true;
  const size_t more = in_.size() - head_held_;
  if (!host_->budget().TakeAhead(more)) return false;
  head_held_ += more;
  return true;
}

void Connection::GiveHeadBytes() {
  host_->budget().GiveAhead(head_held_);
  head_held_ = 0;
}

bool Connection::ReadBlocking() {
  auto idle_deadline = Deadline(limits_.read_timeout);
  for (;;) {
    if (cut_.load()) {
      body_cut_ = true;
      return false;
    }
    ssize_t n = ReadBodySome(fd_, in_);
    if (n > 0) return rate_.Add(static_cast<size_t>(n), Clock::now());
    if (n == 0 || n == -2) return false;
    auto now = Clock::now();
    auto until = std::min(idle_deadline, rate_.Deadline());
    if (until <= now) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 0);
    if (ready == 0) {
      auto brief = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<Clock::duration>(until - now, kHoldPlaceWait));
      ready = ::poll(&pfd, 1, PollMillis(brief));
    }
    if (ready == 0 && Clock::now() < until) {
      // The client is slow: its wait holds a thread but no place among the workers, and
      // the time spent getting a place back is ours, not the client's.
      WorkerPool::Park();
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      ready = ::poll(&pfd, 1, PollMillis(left));
      int poll_errno = errno;
      auto woke = Clock::now();
      WorkerPool::Unpark();
      auto waited = Clock::now() - woke;
      rate_.Extend(waited);
      idle_deadline += waited;
      errno = poll_errno;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
  }
}

bool Connection::Send(std::string_view bytes) {
  if (broken_.load()) return false;
  Flatten();
  out_.append(bytes);
  if (out_.size() >= kSendThreshold) return Push({});
  return true;
}

bool Connection::Flush() {
  // A handler that streams its answer no longer holds a place in the worker pool, and what
  // it flushes reaches the client before it goes on: a stream's event must not wait in the
  // queue for the next one.
  WorkerPool::ReleaseCurrent();
  return Push({}) && Drain(0);
}

bool Connection::SendQueued() { return Push({}); }

bool Connection::SendParts(std::string_view head, std::string_view body, std::string_view tail) {
  const std::string_view pieces[] = {head, body, tail};
  return SendPieces(pieces);
}

bool Connection::SendPieces(std::span<const std::string_view> pieces) {
  return SendHeldPieces(pieces, {});
}

bool Connection::SendHeldPieces(std::span<const std::string_view> pieces, HeldPieces held) {
  if (broken_.load()) return false;
  size_t total = Unsent();
  for (std::string_view piece : pieces) total += piece.size();
  if (total < kSendThreshold) {
    Flatten();
    for (std::string_view piece : pieces) out_.append(piece);
    return true;
  }
  // What Send would have pushed anyway, sent without copying the pieces first.
  return Push(pieces, held.owner ? &held : nullptr);
}

bool Connection::Push(std::span<const std::string_view> pieces, const HeldPieces* held) {
  if (broken_.load()) return false;
  Parts parts = Gather(pieces);
  if (!SendFrom(parts)) return Failed();
  if (parts.left > kMaxQueued) {
    // The handler waits for its client either way: it sends straight from its pieces until
    // what is left fits the bound, and only that is copied. Copying the whole rest of a large
    // answer cost a fresh allocation, faulted in page by page, for every such answer. What
    // it waits to send still counts as waiting for this client.
    CountQueued(parts.left + held_cost_);
    WorkerPool::Park();
    bool ok = AwaitTaken(parts, kMaxQueued);
    WorkerPool::Unpark();
    if (!ok) return Failed();
  }
  // What is left is within the bound now.
  Keep(parts, held);
  return true;
}

bool Connection::SendSome(std::span<const std::string_view> pieces) {
  if (broken_.load()) return false;
  Parts parts = Gather(pieces);
  if (!SendFrom(parts)) return Failed();
  Keep(parts);
  return true;
}

Connection::Parts Connection::Gather(std::span<const std::string_view> pieces) const {
  Parts parts;
  parts.views.reserve(pieces.size() + held_.size() + 1);
  if (!out_.empty()) parts.views.emplace_back(out_);
  parts.own = parts.views.size();
  parts.views.insert(parts.views.end(), held_.begin(), held_.end());
  parts.held = held_.size();
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.views.push_back(piece);
  }
  for (std::string_view part : parts.views) parts.left += part.size();
  return parts;
}

bool Connection::SendFrom(Parts& parts) {
  if (broken_.load()) return false;
  std::vector<iovec> iov;
  while (parts.left > 0) {
    iov.clear();
    for (size_t i = parts.first;
         i < parts.views.size() && iov.size() < static_cast<size_t>(IOV_MAX); ++i) {
      const size_t from = i == parts.first ? parts.skip : 0;
      iov.push_back(
          {const_cast<char*>(parts.views[i].data() + from), parts.views[i].size() - from});
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      parts.left -= static_cast<size_t>(n);
      parts.skip += static_cast<size_t>(n);
      while (parts.first < parts.views.size() && parts.skip >= parts.views[parts.first].size())
        parts.skip -= parts.views[parts.first++].size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

void Connection::Keep(const Parts& parts, const HeldPieces* held) {
  if (parts.left == 0) {
    ClearQueue();
    Recount();
    return;
  }
  const size_t pieces_from = parts.own + parts.held;
  const bool pieces_left = parts.views.size() > std::max(parts.first, pieces_from);
  if (!pieces_left || held != nullptr) {
    // Nothing to copy: queued bytes lose what was sent, and views stay views, the texts they
    // point into kept alive by their owners until the client has taken them.
    std::vector<std::string_view> rest;
    size_t rest_bytes = 0;
    for (size_t i = std::max(parts.first, parts.own); i < parts.views.size(); ++i) {
      std::string_view view = parts.views[i].substr(i == parts.first ? parts.skip : 0);
      rest_bytes += view.size();
      rest.push_back(view);
    }
    if (parts.first < parts.own) {
      out_.erase(0, parts.skip);
    } else {
      out_.clear();
      if (out_.capacity() > kKeepBuffer) std::string().swap(out_);
    }
    if (pieces_left) {
      held_owners_.push_back(held->owner);
      held_cost_ += held->bytes;
    }
    held_.swap(rest);
    held_bytes_ = rest_bytes;
    if (held_.empty()) ReleaseHeld();
  } else {
    // What the client did not take yet is kept, in the order it was to go.
    std::string rest;
    rest.reserve(parts.left);
    for (size_t i = parts.first; i < parts.views.size(); ++i)
      rest.append(parts.views[i].substr(i == parts.first ? parts.skip : 0));
    out_.swap(rest);
    held_.clear();
    ReleaseHeld();
  }
  Recount();
}

void Connection::Flatten() {
  if (held_.empty()) return;
  out_.reserve(out_.size() + held_bytes_);
  for (std::string_view view : held_) out_.append(view);
  held_.clear();
  ReleaseHeld();
}

void Connection::ReleaseHeld() {
  held_bytes_ = 0;
  held_cost_ = 0;
  held_owners_.clear();
}

void Connection::ClearQueue() {
  out_.clear();
  if (out_.capacity() > kKeepBuffer) std::string().swap(out_);
  held_.clear();
  ReleaseHeld();
}

size_t Connection::Unsent() const { return out_.size() + held_bytes_; }

bool Connection::Failed() {
  ClearQueue();
  Recount();
  if (!broken_.load()) Broken();
  return false;
}

bool Connection::AwaitTaken(Parts& parts, size_t most) {
  // The write timeout counts from the last byte the client took.
  auto deadline = Clock::now() + limits_.write_timeout;
  while (parts.left > most) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd_, POLLOUT, 0};
    int ready = left.count() > 0 ? ::poll(&pfd, 1, PollMillis(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;  // a client that took nothing for the whole write timeout
    const size_t before = parts.left;
    if (!SendFrom(parts)) return false;
    if (parts.left < before) deadline = Clock::now() + limits_.write_timeout;
    if (counted_ > static_cast<int64_t>(parts.left + held_cost_)) {
      CountQueued(parts.left + held_cost_);
    }
  }
  return true;
}

bool Connection::Drain(size_t most) {
  if (Unsent() <= most) return true;
  // The handler waits only because its own answer passed its bound; its place in the pool
  // goes to others meanwhile, as while it waits for body bytes.
  WorkerPool::Park();
  Parts parts = Gather({});
  bool ok = AwaitTaken(parts, most);
  WorkerPool::Unpark();
  if (!ok) return Failed();
  Keep(parts);
  return true;
}

void Connection::Recount() { CountQueued(Unsent() + held_cost_); }

void Connection::CountQueued(size_t bytes) {
  const int64_t now = static_cast<int64_t>(bytes);
  if (now == counted_) return;
  host_->QueuedAnswerBytes(now - counted_);
  counted_ = now;
}

bool Connection::SendNow(std::string_view bytes) {
  if (broken_.load()) return false;
  Flatten();
  out_.append(bytes);
  size_t sent = 0;
  while (sent < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    out_.clear();
    Recount();
    Broken();
    return false;
  }
  out_.erase(0, sent);
  if (out_.size() > kMaxUnsent) {
    out_.clear();
    Recount();
    Broken();
    // The handler may be waiting for something else than this stream: the peer's side of
    // the connection ends now, the rest when the handler returns.
    Kill();
    return false;
  }
  Recount();
  return true;
}

void Connection::Broken() {
  broken_.store(true);
  CancelFunc cancel;
  {
    std::lock_guard lock(cancel_mu_);
    cancel = cancel_;
  }
  cancel();
}

void Connection::AnswerComplete() {
  if (Unsent() == 0 || !SendSome({}) || Unsent() == 0) return;
  handoff_.store(kEarly);
  StartWriting();
}

bool Connection::Done(bool on_loop) {
  if (handoff_.load() != kNoHandoff) {
    int early = kEarly;
    // The loop still sends: it goes on from the answer's end when it is done.
    if (handoff_.compare_exchange_strong(early, kHandlerBack)) return false;
    handoff_.store(kNoHandoff);
    if (broken_.load() || PeerGone()) {
      Close();
      return false;
    }
    return AnswerSent(true, on_loop);
  }
  if (Unsent() != 0) SendSome({});
  if (broken_.load() || PeerGone()) {
    Close();
    return false;
  }
  if (Unsent() != 0) {
    // The rest goes out from the event loop as the client takes it: this worker is free.
    StartWriting();
    return false;
  }
  return AnswerSent(true, on_loop);
}

void Connection::StartWriting() {
  next_here_ = nullptr;
  if (!host_->table().SetState(this, ConnectionState::kWriting, Deadline(limits_.write_timeout))) {
    Close();
    return;
  }
  WaitWritable();
}

void Connection::WaitWritable() {
  socket_.async_wait(
      asio::ip::tcp::socket::wait_write,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->OnWritable(ec); });
}

void Connection::OnWritable(const boost::system::error_code& ec) {
  if (ec) {
    WriteFailed();
    return;
  }
  const size_t before = Unsent();
  bool sent = false;
  try {
    sent = SendSome({});
  } catch (...) {
    // Out of memory while keeping the rest: the answer cannot be completed, and what was
    // queued may be sent already. The client sees the connection close, not an end.
    Broken();
  }
  if (!sent || PeerGone()) {
    WriteFailed();
    return;
  }
  if (Unsent() == 0) {
    Written();
    return;
  }
  // The write timeout counts from the last byte the client took.
  if (Unsent() < before &&
      !host_->table().SetState(this, ConnectionState::kWriting, Deadline(limits_.write_timeout))) {
    WriteFailed();
    return;
  }
  WaitWritable();
}

void Connection::Written() {
  int early = kEarly;
  // The handler has not returned: its worker goes on once it has.
  if (handoff_.compare_exchange_strong(early, kEarlyWritten)) return;
  handoff_.store(kNoHandoff);
  AnswerSent(false);
}

void Connection::WriteFailed() {
  int early = kEarly;
  if (handoff_.load() == kEarly) {
    Broken();
    if (handoff_.compare_exchange_strong(early, kEarlyWritten)) return;
  }
  handoff_.store(kNoHandoff);
  Close();
}

bool Connection::AnswerSent(bool on_worker, bool on_loop) {
  // A body left unread (also one the method does not take) is still on its way.
  AfterAnswer after = body_ignored_ ? AfterAnswer::kLinger : after_answer_;
  after_answer_ = AfterAnswer::kNothing;
  if (after != AfterAnswer::kNothing && (CloseRequested() || host_->stopping())) {
    after = AfterAnswer::kLinger;
  }
  if (after == AfterAnswer::kLinger) {
    LingerClose();
    return false;
  }
  if (CloseRequested()) {
    // In a stop the client may have sent its next request before it read that this answer
    // closes the connection: closing with those bytes unread would reset the connection,
    // and the answer could be lost with it.
    if (host_->stopping() && (!in_.empty() || HasPendingBytes())) {
      LingerClose();
      return false;
    }
    Close();
    return false;
  }
  // An answer that promised to keep the connection (its head went before the stop) keeps
  // it: a next request is answered StoppingRefusal, and the stop closes it once idle.
  first_request_ = false;
  if (after == AfterAnswer::kDiscard) {
    StartDiscard();
    return false;
  }
  // A worker that still holds its place serves a next request whose bytes it already has,
  // unless other jobs wait for a place (a client that keeps sending must not keep the worker
  // from them); a released one (after a stream) is outside the bound and hands every
  // request to the pool. Without such bytes the connection goes back to the event loop.
  // The loop itself takes the next request back, so that it serves a pipeline in turn
  // instead of in ever deeper calls.
  bool next_here = false;
  if (on_loop || (on_worker && WorkerPool::MayLinger())) next_here_ = &next_here;
  // On the loop the wait for the next head waits its turn behind the handlers the loop
  // has ready: by then the client has often sent that request, and the wait reads it at
  // once. Begun at once, it would ask the socket while the client is still reading the
  // answer, be told to wait, and ask again when the bytes come: a system call a request.
  defer_head_wait_ = on_loop;
  WaitForRequest();
  // From here the event loop may own the connection again: only next_here is ours.
  return next_here;
}

Connection::HandedOff Connection::HandOff() {
  next_here_ = nullptr;
  closed_ = true;
  DropEarlyBody();
  host_->monitor().Remove(watch_);
  host_->table().Remove(this);
  Flatten();
  HandedOff out{std::move(socket_), std::move(out_)};
  out_.clear();
  Recount();
  host_->Closed();
  return out;
}

void Connection::DiscardBodyAfterAnswer() {
  boost::optional<uint64_t> left = parser_->content_length_remaining();
  if (left && *left > kDiscardBytes) {
    LingerAfterAnswer();
    return;
  }
  after_answer_ = AfterAnswer::kDiscard;
}

void Connection::StartDiscard() {
  // The bytes read ahead are part of what is skipped.
  DropEarlyBody();
  discard_left_ = kDiscardBytes;
  phase_ = Phase::kDiscard;
  rate_.Start(limits_.body_rate, Clock::now());
  ParseDiscard();
}

void Connection::ParseDiscard() {
  bool done = false;
  bool ok = FeedBody(
      [this](std::string_view bytes) {
        if (bytes.size() > discard_left_) return false;
        discard_left_ -= bytes.size();
        return true;
      },
      &done);
  if (!ok) {
    // Past the bound, or framed wrongly: where the body ends is not worth finding out.
    LingerClose();
    return;
  }
  if (done) {
    WaitForRequest();
    return;
  }
  if (!WaitForBodyBytes()) Close();
}

void Connection::LingerClose() {
  next_here_ = nullptr;
  DropEarlyBody();
  in_.clear();
  std::string().swap(in_);
  if (!host_->table().SetState(this, ConnectionState::kClosing, Deadline(kLingerTime))) {
    Close();
    return;
  }
  lingering_ = true;
  ::shutdown(fd_, SHUT_WR);
  WaitReadable();
}

void Connection::RefuseBusy() { Refuse(503, kBusyMessage, "Retry-After: 1\r\n"); }

void Connection::Refuse(int status, std::string_view message, std::string_view extra_headers) {
  refusal_ = RefusalText(status, message, extra_headers);
  SendRefusal();
}

void Connection::SendRefusal() {
  next_here_ = nullptr;
  DropEarlyBody();
  lingering_ = true;
  in_.clear();
  std::string().swap(in_);
  if (!host_->table().SetState(this, ConnectionState::kClosing, Deadline(kLingerTime))) {
    Close();
    return;
  }
  asio::async_write(socket_, asio::buffer(refusal_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      if (ec) {
                        self->Close();
                        return;
                      }
                      ::shutdown(self->fd_, SHUT_WR);
                      self->WaitReadable();
                    });
}

void Connection::Linger() {
  for (;;) {
    ssize_t n = ReadSome(fd_, in_);
    lingered_ += in_.size();
    in_.clear();
    if (n == 0 || n == -2 || lingered_ > kDiscardBytes) {
      Close();
      return;
    }
    if (n == -1) break;
  }
  WaitReadable();
}

void Connection::Close() {
  next_here_ = nullptr;
  if (closed_) return;
  closed_ = true;
  DropEarlyBody();
  ClearQueue();
  Recount();
  host_->monitor().Remove(watch_);
  host_->table().Remove(this);
  boost::system::error_code ec;
  socket_.close(ec);
  host_->Closed();
}

void Connection::Kill() { ::shutdown(fd_, SHUT_RDWR); }

void Connection::SetRequestCancel(CancelFunc cancel) {
  bool gone = false;
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = cancel;
    gone = peer_gone_.load() || broken_.load();
  }
  if (gone) cancel();
}

void Connection::ClearRequestCancel() {
  std::lock_guard lock(cancel_mu_);
  cancel_ = CancelFunc();
}

CancelFunc Connection::MarkPeerGone() {
  std::lock_guard lock(cancel_mu_);
  // After the cut the hang-up may be the cut's own, and an answer is still owed; a client
  // that did leave fails the answer's write instead.
  if (cut_.load()) return CancelFunc();
  peer_gone_.store(true);
  return cancel_;
}

CancelFunc Connection::CutBody() {
  std::lock_guard lock(cancel_mu_);
  cut_.store(true);
  // Wakes the read waiting for the body, on the event loop or on a worker; the socket can
  // still carry the answer.
  if (body_arriving_.load()) ::shutdown(fd_, SHUT_RD);
  return cancel_;
}

CancelFunc Connection::ForceClose() {
  std::lock_guard lock(cancel_mu_);
  broken_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  return cancel_;
}

}  // namespace pluvo::httpserver::internal
