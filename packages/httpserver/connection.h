// Connection: one accepted socket. While it waits for a request, reads a request head or
// the start of a body (all of it, or a window of it), it costs no thread: the event loop
// wakes it when bytes arrive, and a client too slow to fill the window never takes a
// worker. Once a request is in, a worker serves it: the handler reads the rest of the body
// (giving its place in the pool to others whenever it has to wait for bytes) and writes
// the answer through this connection, and afterwards the connection either
// waits for its next request or closes. Heads and bodies must keep a least byte rate. The table,
// the disconnect monitor and a forced shutdown reach it from other threads. Internal to the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/httpserver/body_budget.h"
#include "packages/httpserver/connection_table.h"
#include "packages/httpserver/rate_window.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver::internal {

class DisconnectMonitor;
class RequestParser;
class HeadScanner;

struct ConnectionLimits {
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // The whole request head must arrive within this time and this many bytes and fields.
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};
  size_t max_header_bytes = 1 << 20;
  size_t max_header_fields = 200;
  // A head, and a body, slower than this closes.
  RateFloor head_rate{1024, std::chrono::seconds(10)};
  RateFloor body_rate{1024, std::chrono::seconds(30)};
};

class Connection;

// What a connection needs from its server.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ConnectionLimits& limits() const = 0;
  virtual bool stopping() const = 0;
  virtual ConnectionTable& table() = 0;
  virtual DisconnectMonitor& monitor() = 0;
  virtual BodyBudget& budget() = 0;
  // A request is in: serve it on a worker, then call Done.
  virtual void Dispatch(std::shared_ptr<Connection> conn) = 0;
  // The connection left the table.
  virtual void Closed() = 0;
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         public TableMember,
                         public ResponseSink,
                         public BodySource {
 public:
  Connection(boost::asio::ip::tcp::socket socket, ConnectionHost* host);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From the event loop, once the table admitted the connection: waits for its first request.
  void Start();

  int fd() const { return fd_; }
  // Bytes have arrived that nobody has read yet.
  bool HasPendingBytes() const override;
  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }

  // The worker's side, between Dispatch and Done.
  // The request as received; its body reads through this connection.
  RequestInit TakeRequest();
  // The request carried a body its method does not take: it was not read.
  bool BodyIgnored() const { return body_ignored_; }
  bool BodyUsed() const { return body_used_; }
  // The answer is complete: sends what is queued, then waits for the next request or closes.
  // True when the next request is already in and the calling worker serves it; otherwise
  // the connection went back to the event loop (or closed) and the worker must not touch it.
  bool Done();

  // BodySource.
  bool Read(const std::function<bool(const char*, size_t)>& receive) override;
  std::string TakeBuffered() override;
  // ResponseSink.
  bool Send(std::string_view bytes) override;
  bool Flush() override;
  bool SendParts(std::string_view head, std::string_view body, std::string_view tail) override;
  bool SendPieces(std::span<const std::string_view> pieces) override;
  bool SendNow(std::string_view bytes) override;
  void Broken() override;

  // The answer goes on without a worker: takes the connection out of the table and the
  // disconnect monitor and gives its socket, assigned to its event loop again, and the
  // bytes still queued for it. The connection is closed for the server from here on, and
  // the worker neither calls Done nor touches it again.
  struct HandedOff {
    boost::asio::ip::tcp::socket socket;
    std::string unsent;
  };
  HandedOff HandOff();

  // The handler answered without reading the body: after the answer the event loop reads
  // and drops the rest of it, so that the client, still sending, reads the answer instead
  // of a reset. A body whose end the parser can still find is skipped up to a bound and the
  // connection goes on; one whose reading stopped halfway, or past the bound, ends with a
  // lingering close.
  // Both before the answer's head is written: a connection that will close says so.
  void DiscardBodyAfterAnswer();
  void LingerAfterAnswer() {
    after_answer_ = AfterAnswer::kLinger;
    close_requested_ = true;
  }
  // The connection must close after the current answer.
  void RequestClose() { close_requested_ = true; }
  // From the event loop, for a request in that the server cannot take now (no thread to
  // run it, or the server's bound on what requests hold is reached): answers 503 with
  // Retry-After and closes.
  void RefuseBusy();
  bool CloseRequested() const { return close_requested_ || broken_.load(); }
  bool PeerGone() const { return peer_gone_.load(); }

  // The cancel function of the request being served, called when the peer goes away.
  void SetRequestCancel(CancelFunc cancel);
  void ClearRequestCancel();
  // From the disconnect monitor: the peer hung up. Gives the cancel function to call.
  CancelFunc MarkPeerGone();
  // From a forced shutdown: makes every blocked read and write return at once. Gives the
  // cancel function to call.
  CancelFunc ForceClose();

  // TableMember.
  void Kill() override;

 private:
  enum class Phase { kHead, kBody, kDiscard };
  enum class AfterAnswer { kNothing, kDiscard, kLinger };

  void WaitForRequest();
  void WaitReadable();
  // While a worker owns the connection the event loop does not watch its socket, so that
  // the bytes of every next request wake only that worker.
  void Detach();
  void Attach();
  // Waits up to timeout for bytes on this thread; false also when jobs queue for a worker.
  bool PollReadable(std::chrono::microseconds timeout);
  void OnReadable(const boost::system::error_code& ec);
  void Parse();
  void ParseHead();
  void ParseBody();
  void BeginHead();
  void HeadIn();
  void DropEarlyBody();
  // After the answer: skips what is left of the body, then serves the next request.
  void StartDiscard();
  void ParseDiscard();
  void Refuse(int status, std::string_view message = {}, std::string_view extra_headers = {});
  // Shuts the sending side and reads and drops what the client still sends, for a while,
  // before closing: closing with unread bytes would reset the connection, and the client
  // could lose the answer it has not read yet.
  void LingerClose();
  void Linger();
  void Close();
  // Sends everything queued, waiting at most the write timeout for a slow client.
  bool SendQueued();
  // Sends what is queued followed by the given pieces, with the same wait.
  bool SendQueuedAnd(std::span<const std::string_view> pieces);
  // Reads more into the buffer from a worker, within the read timeout and the body's rate.
  bool ReadBlocking();
  bool FeedBody(const std::function<bool(std::string_view)>& sink, bool* done);
  std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds d) const;

  boost::asio::ip::tcp::socket socket_;
  ConnectionHost* const host_;
  const ConnectionLimits& limits_;
  const int fd_;
  std::string remote_ip_;
  int remote_port_ = 0;
  uint64_t watch_ = 0;

  // Bytes read and not yet parsed; bytes of the answer not yet sent.
  std::string in_;
  std::string out_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<HeadScanner> scanner_;
  Phase phase_ = Phase::kHead;
  bool first_request_ = true;
  bool head_started_ = false;
  std::chrono::steady_clock::time_point head_since_;
  std::chrono::steady_clock::time_point head_deadline_;
  // How fast the head or the body being read arrives.
  RateWindow rate_;
  // Body bytes read before the handler ran, and how many of them the budget counts for us.
  std::string early_body_;
  size_t early_held_ = 0;
  bool body_complete_ = false;
  bool body_failed_ = false;
  bool body_ignored_ = false;
  bool body_used_ = false;
  bool closed_ = false;
  AfterAnswer after_answer_ = AfterAnswer::kNothing;
  size_t discard_left_ = 0;
  bool lingering_ = false;
  size_t lingered_ = 0;
  // While a worker looks for the next request itself: where it learns that one is in
  // (null once the event loop has the connection again), and whether it may still wait.
  bool* next_here_ = nullptr;
  bool wait_here_ = false;
  bool attached_ = true;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  std::string refusal_;

  bool close_requested_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> peer_gone_{false};
  std::mutex cancel_mu_;
  CancelFunc cancel_;  // a no-op while no request is served
};

}  // namespace pluvo::httpserver::internal
