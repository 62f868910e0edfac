// ResponseWriter: how a handler answers. Headers may change until the head is sent; the
// body is kept in memory and sent with its exact length when the handler returns, unless
// the handler flushes (or writes a lot), which sends the head at once and streams the rest
// (chunked, or within a Content-Length the handler set). Middleware that runs after the
// handler reads Status() and BytesWritten() to see what was answered.
//
//   w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//   w.WriteHeader(201);
//   if (Error err = w.Write("made")) return;   // the client is gone
//   w.Flush();                                   // now on the wire
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/httpserver/headers.h"

namespace pluvo::httpserver {

// Writing failed because the connection to the client broke.
const Error& ErrClientGone();  // "http: connection to the client lost"

// What keeps a writer's pieces readable after the call that gave them: the owner of the
// texts they point into, and the bytes it keeps for this answer alone, which count as
// waiting for the client while it is held.
struct HeldPieces {
  std::shared_ptr<const void> owner;
  size_t bytes = 0;
};

namespace internal {
class DetachedAnswer;

// Where the answer's bytes go: the connection, which buffers and sends them.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Queues bytes; false when the connection failed.
  virtual bool Send(std::string_view bytes) = 0;
  // Sends everything queued; false when the connection failed.
  virtual bool Flush() = 0;
  // Sends what the client takes now and keeps the rest, as a buffered answer's bytes are
  // kept (waiting for the client only past the answer's bound); unlike Flush the handler
  // keeps its place among the workers. False when the connection failed.
  virtual bool SendQueued() { return Flush(); }
  // Queues head, body and tail in this order, as Send of each would. A connection may send
  // a large body straight from the caller's memory instead of copying it into its queue.
  virtual bool SendParts(std::string_view head, std::string_view body, std::string_view tail) {
    return Send(head) && Send(body) && Send(tail);
  }
  // The same for any number of pieces.
  virtual bool SendPieces(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      if (!Send(piece)) return false;
    }
    return true;
  }
  // SendPieces of pieces that stay readable while held.owner lives: what the client has not
  // taken when the call returns may stay where it is instead of being copied.
  virtual bool SendHeldPieces(std::span<const std::string_view> pieces, HeldPieces held) {
    (void)held;
    return SendPieces(pieces);
  }
  // Queues bytes and sends what the client takes right now, never waiting for it; false
  // when the connection failed or too much stays unsent (a client that stopped reading),
  // which breaks it.
  virtual bool SendNow(std::string_view bytes) { return Send(bytes) && Flush(); }
  // The answer cannot be completed: the request ends and the connection closes.
  virtual void Broken() = 0;
  // The answer's end is queued, before the handler returned: nothing more is written to
  // this answer, and what is left may go out while the handler goes on.
  virtual void AnswerComplete() {}
};

struct ResponseInit {
  ResponseSink* sink = nullptr;
  bool head_request = false;  // HEAD: the head only, never a body on the wire
  bool http10 = false;        // an HTTP/1.0 peer cannot read chunked framing
  bool close = false;         // the connection closes after this answer
  // Set once the server begins to stop: an answer whose head goes after that closes too.
  const std::atomic<bool>* stopping = nullptr;
};
}  // namespace internal

class ResponseWriter {
 public:
  explicit ResponseWriter(internal::ResponseInit init);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The answer's headers; changes after the head was sent have no effect.
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends body bytes (sets status 200 when none was set). Fails once the client is gone.
  [[nodiscard]] Error Write(std::string_view bytes);
  // Write of the pieces joined, without joining them: a large answer made of texts held
  // elsewhere goes out from where they are, in the one chunk Write would have sent.
  [[nodiscard]] Error WritePieces(std::span<const std::string_view> pieces);
  // WritePieces of the answer's last bytes: a streamed answer's end goes out with them, so
  // the client has all of it without waiting for the handler to return. Nothing may be
  // written after it.
  [[nodiscard]] Error WriteLastPieces(std::span<const std::string_view> pieces);
  // WriteLastPieces of pieces that stay readable while held.owner lives: the connection keeps
  // the owner, not a copy, for what the client has not taken yet.
  [[nodiscard]] Error WriteLastPieces(std::span<const std::string_view> pieces, HeldPieces held);
  // Sends the head and every byte written so far; later writes stream.
  [[nodiscard]] Error Flush();
  // Flush for a handler that goes on working rather than waiting: the head and what was
  // written go out as far as the client takes them now, the rest stays queued within the
  // answer's bound, and the handler keeps its place in the worker pool.
  [[nodiscard]] Error Forward();
  // Fixes the head as a streamed answer's, as Flush does, but leaves it queued: it goes out
  // in the same write as the first body bytes sent after it.
  [[nodiscard]] Error CommitHead();
  // Writes body bytes of an answer already flushed without ever waiting for the client:
  // what it does not take now goes with the next write, and a client that stopped reading
  // fails the answer once its backlog is full.
  [[nodiscard]] Error WriteNow(std::string_view bytes);

  // The status written, 0 while none.
  int Status() const { return status_; }
  bool Written() const { return status_ != 0; }
  // Body bytes the handler wrote.
  int64_t BytesWritten() const { return written_; }
  // True once the head is on its way to the client.
  bool Committed() const { return committed_; }
  // True when an earlier write failed.
  bool Failed() const { return failed_; }

  // Drops the status, headers and body not sent yet, so that another answer can take
  // their place; false once the head is on the wire.
  bool Reset();
  // The answer cannot be completed (its handler threw, or gave up halfway). One whose head
  // has not gone is dropped as Reset drops it, and true: another answer takes its place. One
  // whose head has gone ends as a failed answer, never as a complete one: a chunked body
  // without its last chunk, a sized one short, and the connection closes; false. An answer
  // already complete (its end queued) stays as it is.
  bool Abort();

  // The answer comes after the handler returned, once the request's body has arrived
  // (Request::ReceiveBody). Middleware that acts on the answer after the handler passes fn
  // here instead; it runs once the answer is given (at once when it is not deferred).
  bool Deferred() const { return deferred_; }
  void AfterAnswer(std::function<void()> fn);
  // For Request::ReceiveBody and the server.
  void Defer() { deferred_ = true; }
  void RunAfterAnswer();

  // Data the handler is done with whose freeing the client need not wait for (what a write
  // replaced): held with the writer until the answer went out and the connection waits for
  // its next request.
  void ReleaseAfterAnswer(std::shared_ptr<const void> held) {
    if (held) released_after_answer_.push_back(std::move(held));
  }
  // For the server, once the answer went out.
  std::vector<std::shared_ptr<const void>> TakeReleasedAfterAnswer() {
    return std::move(released_after_answer_);
  }

  // The connection closes after this answer ("Connection: close" while the head is unsent).
  void CloseAfter() { close_ = true; }
  bool Closing() const { return close_; }

  // Ends the answer: sends a buffered answer whole, or the end of a streamed one. The
  // server calls it after the handler returned.
  [[nodiscard]] Error Finish();

  // Hands the rest of a streamed answer (head sent, chunked or until the connection
  // closes) to answer, which writes it from the event loop after the handler returned;
  // false, leaving the writer as it was, when the answer is not such a stream.
  [[nodiscard]] bool Detach(std::shared_ptr<internal::DetachedAnswer> answer);
  // The answer given to Detach, for the server after the handler returned.
  std::shared_ptr<internal::DetachedAnswer> TakeDetached() { return std::move(detached_); }
  // The streamed body goes out in chunks (otherwise until the connection closes).
  bool Chunked() const { return framing_ == Framing::kChunked; }

 private:
  enum class Framing { kNone, kFixed, kChunked, kUntilClose };

  bool BodyAllowed() const;
  std::string HeadText(int64_t content_length, Framing framing);
  Error Commit(bool finishing);
  // Flush, or Forward when keep_place.
  Error SendWritten(bool keep_place);
  Error SendBody(std::string_view bytes, bool now = false);
  Error WriteBodyPieces(std::span<const std::string_view> pieces, bool last, HeldPieces held = {});
  Error SendBodyPieces(std::span<const std::string_view> pieces, size_t total, bool last,
                       HeldPieces held);
  Error Broke();

  internal::ResponseSink* sink_;
  bool head_request_;
  bool http10_;
  bool close_;
  const std::atomic<bool>* stopping_;
  Headers headers_;
  int status_ = 0;
  int64_t written_ = 0;
  bool committed_ = false;
  bool failed_ = false;
  bool finished_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declared_length_ = -1;
  int64_t sent_length_ = 0;
  std::string buffer_;
  std::shared_ptr<internal::DetachedAnswer> detached_;
  bool deferred_ = false;
  std::vector<std::function<void()>> after_answer_;
  std::vector<std::shared_ptr<const void>> released_after_answer_;
};

}  // namespace pluvo::httpserver
