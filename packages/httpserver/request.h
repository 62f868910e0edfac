// Request: one HTTP request as handlers and middleware see it: method, decoded path,
// query, headers, the route that matched, a per-request value store, a context that ends
// when the client goes away or the server is forced down, and a body that is read on
// demand within the route's size limit.
//
//   void Handle(Request& req, ResponseWriter& w) {
//     std::string id = req.Param("projectId");
//     Result<std::string_view> body = req.Body();   // bounded by the route's limit
//     if (!body.ok()) { /* answer 400 with body.error() */ }
//   }
//
// A body that may arrive slowly (an upload) is better received in pieces as they come, so
// that no thread waits for them: ReceiveBody hands each piece over and answers at the end.
//
//   req.ReceiveBody(w, [state](std::string_view piece) { return state->Feed(piece); },
//                   [state](const Error& err, Request& req, ResponseWriter& w) { ... });
#pragma once

#include <atomic>
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/headers.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver {

// The body was longer than the route allows.
const Error& ErrBodyTooLarge();  // "http: request body too large"
// The body ended early, was framed wrongly or could not be decoded.
const Error& ErrBodyRead();  // "http: reading request body failed"
// Keeping this body in memory would pass the server's budget for request bodies held by
// requests in flight; an answer of 503 tells the client to come back later.
const Error& ErrBodyBudget();
// The server's stop ended the body before all of it arrived; the server answers the request
// itself (ServerOptions::stopping_answer), whatever its handler writes.
const Error& ErrBodyStopped();

namespace internal {
class BodyBudget;

// Where a request's body comes from; Read (or Defer) runs at most once per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Takes receive for the pieces of the body still to come, handed over after the handler
  // returned, as they arrive (Request::ReceiveBody); false when this source cannot, or
  // when there is no need (the body is here whole), and the caller reads instead.
  virtual bool Defer(std::function<Error(std::string_view piece)> receive) {
    (void)receive;
    return false;
  }
  // True when Defer would take the body: some of it is still to come and none was read.
  virtual bool CanDefer() const { return false; }
  // Delivers the body in chunks until its end; receive returning false stops reading.
  // True only when the whole body was delivered.
  virtual bool Read(const std::function<bool(const char* data, size_t size)>& receive) = 0;
  // The start of the body, already read and held in memory, with its share of the body
  // budget: the caller keeps both, and Read goes on after these bytes.
  virtual std::string TakeBuffered() { return std::string(); }
  // After a Read that gave false: the server's stop ended it, not the client.
  virtual bool Stopped() const { return false; }
};

struct RequestInit {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as received: path and query
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string remote_addr;
  int remote_port = 0;
  Context context;
  int64_t content_length = 0;  // -1 for a body of unknown length (chunked)
  size_t body_limit = 0;
  BodySource* body = nullptr;
  // Where a body read whole is counted while the request holds it; none: not counted.
  BodyBudget* body_budget = nullptr;
  // Set once the server begins to stop; none: never.
  const std::atomic<bool>* server_stopping = nullptr;
};
}  // namespace internal

class Request {
 public:
  explicit Request(internal::RequestInit init);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The URL path, percent-decoded.
  const std::string& Path() const { return path_; }
  // The request target as received (path and query, not decoded).
  const std::string& Target() const { return target_; }
  // The query text after "?", not decoded; empty without one.
  std::string RawQuery() const;
  const std::string& Proto() const { return proto_; }
  const Headers& Header() const { return headers_; }
  std::string Host() const { return headers_.Get("Host"); }
  // The peer's address without port, as the socket gives it (no proxy header trusted).
  const std::string& RemoteAddr() const { return remote_addr_; }
  int RemotePort() const { return remote_port_; }
  // The server speaks plain HTTP; TLS ends before it when there is any.
  bool TLS() const { return false; }

  // The first value of a query parameter, or the empty text.
  std::string Query(std::string_view name) const;
  // The first value, absent when the query does not name the parameter; "?a=" and "?a"
  // give an empty value.
  std::optional<std::string> FindQuery(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  // The matched route: its pattern as registered ("/api/v1/projects/:projectId"), empty
  // when no route matched, and its parameters in pattern order.
  const std::string& RoutePattern() const { return route_pattern_; }
  // The value of the first parameter with exactly this name, or the empty text.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // The request's context: cancelled when the client disconnects or the server closes it.
  const pluvo::Context& Context() const { return context_; }
  void SetContext(pluvo::Context context) { context_ = std::move(context); }
  // Whether the server serving this request has begun to stop.
  bool ServerStopping() const { return server_stopping_ != nullptr && server_stopping_->load(); }

  // The per-request value store.
  void Set(std::string_view key, std::any value);
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* value = Value(key);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }

  // Errors that handlers attach for the request log.
  void AddError(Error err);
  const std::vector<Error>& Errors() const { return errors_; }

  // The declared body length: 0 without a body, -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }
  bool HasBody() const { return content_length_ != 0; }
  size_t BodyLimit() const { return body_limit_; }
  void SetBodyLimit(size_t limit) { body_limit_ = limit; }

  // The whole body, read once and kept for later calls. Fails with ErrBodyTooLarge
  // beyond the body limit, ErrBodyRead when the client sends it wrongly, ErrBodyBudget
  // when the server holds too many bodies in memory already and ErrBodyStopped when the
  // server's stop cut it.
  [[nodiscard]] Result<std::string_view> Body();
  // Hands the body to receive in chunks as it arrives, within the same limit. The body
  // can be read only once, either way (a body kept whole by Body or ReceiveWholeBody is
  // handed over again); an error of receive stops reading and is given back.
  [[nodiscard]] Error StreamBody(const std::function<Error(std::string_view chunk)>& receive);
  // As StreamBody, but no thread waits while the client sends: the handler returns right
  // after this call, receive gets each piece (at most a few hundred KiB) on a worker as it
  // arrives, one call at a time, and then done answers through this request and w with the
  // error that ended the body (none when it was received whole). Middleware that acts on
  // the answer does so in ResponseWriter::AfterAnswer. Where the body is here whole, or
  // its source cannot hand it over so, both run before this returns.
  using BodyPieceFunc = std::function<Error(std::string_view piece)>;
  using BodyDoneFunc = std::function<void(const Error& err, Request& req, ResponseWriter& w)>;
  void ReceiveBody(ResponseWriter& w, BodyPieceFunc receive, BodyDoneFunc done);
  // As ReceiveBody, with the body kept whole as it arrives (counted in the body budget):
  // done runs once it is here, and Body() then gives it, or the error that ended it, with
  // no wait. For a handler that reads its body whole; the router runs every route that
  // does not take its body itself so (RouteOptions::receives_body) this way.
  void ReceiveWholeBody(ResponseWriter& w, BodyDoneFunc done);
  // True when some of the body is still on its way and none was read: ReceiveBody would
  // leave the answer for later.
  bool CanDeferBody() const;
  // True once ReceiveBody left the answer for later.
  bool BodyDeferred() const { return deferred_writer_ != nullptr; }
  // For the server, on a worker, when the body handed over by ReceiveBody has ended: runs
  // its done.
  void EndDeferredBody(const Error& err);
  // Where whole-body reads of this request are counted; a request that stands in for this
  // one and reads the same body through it counts in the same place.
  internal::BodyBudget* SharedBodyBudget() const { return body_budget_; }
  // True once the body was read to its end or when there is none.
  bool BodyConsumed() const { return body_state_ == BodyState::kDone || !HasBody(); }
  // True when reading stopped in the middle: the connection cannot carry another request.
  bool BodyBroken() const { return body_state_ == BodyState::kBroken; }

  // Route matching fills these before the middleware chain runs.
  void SetRoute(std::string pattern, std::vector<std::pair<std::string, std::string>> params);

 private:
  enum class BodyState { kUnread, kDone, kBroken };

  // Reads the body into receive, or without one into body_ (counted in the budget).
  Error ReadBody(const std::function<Error(std::string_view chunk)>* receive);
  Error FailBody(const Error& err);
  // The kept body in pieces to receive, within the limit as it is now.
  Error ReplayBody(const std::function<Error(std::string_view chunk)>& receive);
  // Counts n more bytes of body_ in the budget; false when they do not fit.
  bool HoldBody(size_t n);
  void DropBody();

  std::string method_;
  std::string path_;
  std::string target_;
  std::string proto_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::string remote_addr_;
  int remote_port_ = 0;
  pluvo::Context context_;
  const std::atomic<bool>* server_stopping_ = nullptr;
  std::string route_pattern_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<Error> errors_;
  int64_t content_length_ = 0;
  size_t body_limit_ = 0;
  internal::BodySource* body_source_ = nullptr;
  internal::BodyBudget* body_budget_ = nullptr;
  size_t body_held_ = 0;  // bytes of body_ counted in the budget
  BodyState body_state_ = BodyState::kUnread;
  bool body_kept_ = false;
  std::string body_;
  Error body_error_;
  size_t deferred_total_ = 0;
  ResponseWriter* deferred_writer_ = nullptr;
  BodyDoneFunc deferred_done_;
};

}  // namespace pluvo::httpserver
