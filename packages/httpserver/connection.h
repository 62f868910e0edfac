// Connection: one accepted socket. While it waits for a request, reads a request head or
// the start of a body (all of it, or a window of it), it costs no thread: the event loop
// wakes it when bytes arrive, and a client too slow to fill the window never takes a
// worker. Once a request is in, a worker serves it: the handler reads the rest of the body
// (giving its place in the pool to others whenever it has to wait for bytes) and writes
// the answer through this connection. Afterwards the worker serves a next request whose
// bytes already came with this one; otherwise the connection goes back to the event loop,
// which hands it to a worker again once its next request is in, or it closes. Heads and
// bodies must keep a least byte rate. The table, the disconnect monitor and a forced
// shutdown reach it from other threads. Internal to the server.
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
#include <vector>

#include "packages/base/context.h"
#include "packages/httpserver/body_budget.h"
#include "packages/httpserver/connection_table.h"
#include "packages/httpserver/rate_window.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/request_target.h"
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

// The text of a request refused because the server cannot take it now.
inline constexpr std::string_view kBusyMessage = "server busy; try again later";

// What a connection needs from its server.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ConnectionLimits& limits() const = 0;
  virtual bool stopping() const = 0;
  virtual ConnectionTable& table() = 0;
  virtual DisconnectMonitor& monitor() = 0;
  virtual BodyBudget& budget() = 0;
  // Bytes of answers waiting for their clients changed by delta.
  virtual void QueuedAnswerBytes(int64_t delta) = 0;
  // A request is in: false when the server is past its bound on what requests hold, and
  // the request is refused.
  virtual bool AdmitRequest() = 0;
  // A request is in: serve it on a worker, then call Done.
  virtual void Dispatch(std::shared_ptr<Connection> conn) = 0;
  // Runs job on a worker, in turn behind others when none is free; on the caller only when
  // no thread at all can run it.
  virtual void Post(std::function<void()> job) = 0;
  // The connection left the table.
  virtual void Closed() = 0;
  // The whole answer to a request that comes while the server stops (503, Connection: close).
  virtual std::string_view StoppingRefusal() const = 0;
  // While the server stops: the connection waits for a next request, its answer having
  // promised to keep it.
  virtual void IdleWhileStopping() = 0;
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
  // The request that is in, before TakeRequest: its method, its decoded path, and whether
  // a body follows its head.
  const std::string& RequestMethod() const;
  const std::string& RequestPath();
  bool RequestHasBody() const;
  // True on the thread of the connection's event loop.
  bool OnLoop();
  // The request as received; its body reads through this connection.
  RequestInit TakeRequest();
  // The request carried a body its method does not take: it was not read.
  bool BodyIgnored() const { return body_ignored_; }
  bool BodyUsed() const { return body_used_; }
  // The answer is complete: sends what is queued, then waits for the next request or closes.
  // True when the next request is already in and the calling worker serves it; otherwise
  // the connection went back to the event loop (or closed) and the worker must not touch it.
  // On the event loop (on_loop) a next request already in is always the caller's.
  bool Done(bool on_loop = false);

  // BodySource.
  bool Read(const std::function<bool(const char*, size_t)>& receive) override;
  bool Defer(std::function<Error(std::string_view)> receive) override;
  bool CanDefer() const override;
  // From the worker, once the handler that deferred the body returned: the event loop reads
  // the body and hands it to the handler's receive piece by piece, each on a worker, and
  // then runs complete on a worker with the error that ended it (none when whole). The
  // worker must not touch the connection afterwards; complete owns it again.
  void ResumeBody(std::function<void(Error)> complete);
  std::string TakeBuffered() override;
  bool Stopped() const override { return body_cut_; }
  // ResponseSink.
  bool Send(std::string_view bytes) override;
  bool Flush() override;
  bool SendQueued() override;
  bool SendParts(std::string_view head, std::string_view body, std::string_view tail) override;
  bool SendPieces(std::span<const std::string_view> pieces) override;
  bool SendHeldPieces(std::span<const std::string_view> pieces, HeldPieces held) override;
  bool SendNow(std::string_view bytes) override;
  void Broken() override;
  void AnswerComplete() override;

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
  // From a shutdown whose grace is ending: a body still on its way is no longer waited for
  // (its request is answered StoppingRefusal), and the answers may still go out. Gives the
  // cancel function of the request being served, to call.
  CancelFunc CutBody();
  // The stop ended the request's body before its end: the request is answered as refused.
  bool BodyCut() const { return body_cut_; }

  // TableMember.
  void Kill() override;

 private:
  enum class Phase { kHead, kBody, kDiscard, kDeferred };
  enum class AfterAnswer { kNothing, kDiscard, kLinger };

  void WaitForRequest();
  void WaitReadable();
  // Waits for more of a body under the read time-out and the rate floor; false when the
  // table refused the wait.
  bool WaitForBodyBytes();
  // waited: the bytes the wait itself read into the buffer.
  void OnReadable(const boost::system::error_code& ec, size_t waited);
  void Parse();
  void ParseHead();
  void ParseBody();
  void BeginHead();
  void HeadIn();
  // Drops the body bytes read ahead, and gives back what a partial head held.
  void DropEarlyBody();
  // A head that waits for more bytes holds what it has so far in the budget of read-ahead
  // bytes: false when that is full.
  bool HoldHeadBytes();
  void GiveHeadBytes();
  // The client went away or broke its request: a body being handed over ends with an error,
  // anything else closes.
  void Lost();
  // A body handed over piece by piece: the next piece to its receive, or its end.
  void PumpBody();
  void HandPiece(std::string piece);
  void EndBody(Error err);
  // After the answer: skips what is left of the body, then serves the next request.
  void StartDiscard();
  void ParseDiscard();
  void Refuse(int status, std::string_view message = {}, std::string_view extra_headers = {});
  // Sends refusal_ and closes, lingering.
  void SendRefusal();
  // After the stop cut the body: true when a body on its way was ended here.
  bool EndCutBody();
  // A body is about to be read from the socket; the stop may cut it from now on.
  void BodyArriving();
  // Shuts the sending side and reads and drops what the client still sends, for a while,
  // before closing: closing with unread bytes would reset the connection, and the client
  // could lose the answer it has not read yet.
  void LingerClose();
  void Linger();
  void Close();
  // Sends what the client takes now of what is queued and of pieces, keeps the rest queued,
  // and waits while more than kMaxQueued stays: the answer's bound.
  bool Push(std::span<const std::string_view> pieces, const HeldPieces* held = nullptr);
  // One go of sending without waiting; the rest stays queued. False when the send failed.
  bool SendSome(std::span<const std::string_view> pieces);
  // Waits until at most `most` bytes stay queued, sending as the client takes them; a
  // client that takes nothing for the write timeout breaks the connection.
  bool Drain(size_t most);
  // Queued bytes and a writer's pieces, as one list sent in order: the first part not wholly
  // sent, the bytes of it already sent, and the bytes left.
  struct Parts {
    std::vector<std::string_view> views;
    size_t first = 0;
    size_t skip = 0;
    size_t left = 0;
    size_t own = 0;   // views of out_ at the front (none or one)
    size_t held = 0;  // views of held_ after them; a writer's pieces follow
  };
  Parts Gather(std::span<const std::string_view> pieces) const;
  // Sends what the socket takes now; false when the send failed.
  bool SendFrom(Parts& parts);
  // Keeps queued what is left of parts, counted: pieces that came with their owner as views
  // (held_), any others copied.
  void Keep(const Parts& parts, const HeldPieces* held = nullptr);
  // Copies the held views into out_, for bytes queued after them.
  void Flatten();
  void ReleaseHeld();
  void ClearQueue();
  // Bytes queued for the client: out_'s and the held views'.
  size_t Unsent() const;
  // Sends as the client takes it until at most `most` bytes of parts are left; false when
  // the send failed or the client took nothing for the write timeout.
  bool AwaitTaken(Parts& parts, size_t most);
  // Drops what is queued and breaks the connection; false, for the caller to return.
  bool Failed();
  // Tells the server how many bytes wait for this client now.
  void Recount();
  void CountQueued(size_t bytes);
  // The handler is done and bytes of its answer wait: the event loop sends them.
  void StartWriting();
  void WaitWritable();
  void OnWritable(const boost::system::error_code& ec);
  // The answer is on the wire: what comes after it (a body to skip, a close, the next
  // request). True when the next request is in and the calling worker serves it.
  bool AnswerSent(bool on_worker, bool on_loop = false);
  // The event loop has sent the rest of the answer, or failed to.
  void Written();
  void WriteFailed();
  // Reads more into the buffer from a worker, within the read timeout and the body's rate.
  bool ReadBlocking();
  bool FeedBody(const std::function<bool(std::string_view)>& sink, bool* done);
  std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds d) const;

  // Registered with the event loop for the connection's whole life, also while a worker
  // owns it: the loop then wakes for bytes the worker reads itself and leaves them alone,
  // which costs less than taking the socket out of the loop and back around each request.
  boost::asio::ip::tcp::socket socket_;
  ConnectionHost* const host_;
  const ConnectionLimits& limits_;
  const int fd_;
  std::string remote_ip_;
  int remote_port_ = 0;
  uint64_t watch_ = 0;

  // Bytes read and not yet parsed; bytes of the answer not yet sent, and how many of them
  // the server counts as waiting for this client.
  std::string in_;
  std::string out_;
  // Unsent bytes after out_'s: the last pieces of an answer, still in the texts they came in,
  // which held_owners_ keep alive; held_cost_ is what those owners keep beyond the views.
  std::vector<std::string_view> held_;
  std::vector<std::shared_ptr<const void>> held_owners_;
  size_t held_bytes_ = 0;
  size_t held_cost_ = 0;
  int64_t counted_ = 0;
  // A complete answer the event loop sends while its handler has not returned: the loop and
  // the worker each tell the other they are done, and whoever comes second goes on.
  enum Handoff { kNoHandoff, kEarly, kEarlyWritten, kHandlerBack };
  std::atomic<int> handoff_{kNoHandoff};
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<HeadScanner> scanner_;
  // The request's target split once its route is looked up, before TakeRequest.
  std::optional<RequestTarget> target_;
  Phase phase_ = Phase::kHead;
  bool first_request_ = true;
  // The next idle wait for a head is posted to the loop rather than begun: see AnswerSent.
  bool defer_head_wait_ = false;
  bool head_started_ = false;
  std::chrono::steady_clock::time_point head_since_;
  std::chrono::steady_clock::time_point head_deadline_;
  // How fast the head or the body being read arrives.
  RateWindow rate_;
  // Body bytes read before the handler ran, and how many of them the budget counts for us.
  std::string early_body_;
  size_t early_held_ = 0;
  // Bytes of a partial head the budget counts for us.
  size_t head_held_ = 0;
  bool body_complete_ = false;
  bool body_failed_ = false;
  bool body_ignored_ = false;
  bool body_used_ = false;
  bool closed_ = false;
  // The body handed over by the handler: its receive, and the server's end of the request.
  std::function<Error(std::string_view)> deferred_receive_;
  std::function<void(Error)> deferred_complete_;
  AfterAnswer after_answer_ = AfterAnswer::kNothing;
  size_t discard_left_ = 0;
  bool lingering_ = false;
  size_t lingered_ = 0;
  // While a worker parses a next request it already has the bytes of: where it learns that
  // the request is in (null once the event loop has the connection again).
  bool* next_here_ = nullptr;
  std::string refusal_;

  // A body is being read from the socket, and the stop's cut of it (see CutBody). cut_ and
  // body_arriving_ are set from either side, each before reading the other: one of the two
  // sees that the socket's reads must be woken.
  std::atomic<bool> body_arriving_{false};
  std::atomic<bool> cut_{false};
  bool body_cut_ = false;
  bool close_requested_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> peer_gone_{false};
  std::mutex cancel_mu_;
  CancelFunc cancel_;  // a no-op while no request is served
};

}  // namespace pluvo::httpserver::internal
