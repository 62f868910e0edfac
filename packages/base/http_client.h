// HTTP client: one request and its response as values, over libcurl by default.
//
// Every call honours its context (cancellation and deadline end the transfer at once), an
// optional time limit of its own, and a cap on the response body. Redirects are followed
// only when the request allows them. Proxies come from the environment as libcurl reads
// them, except that loopback hosts never go through a proxy. Errors name the method and
// the URL without its query, so signed URLs never reach a log.
//
//   httpclient::Client client({.timeout = std::chrono::milliseconds(750)});
//   httpclient::Request req{.method = "POST", .url = url, .body = json};
//   req.headers.Set("Content-Type", "application/json");
//   PLUVO_ASSIGN_OR_RETURN(httpclient::Response resp, client.Do(ctx, req));
//
// Stream hands the body over in chunks as they arrive (server-sent events, downloads), and
// tests replace the transport with one of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::httpclient {

// Body cap of a request that sets none of its own.
inline constexpr int64_t kDefaultMaxResponseBytes = int64_t{16} << 20;
// All header lines of one response together.
inline constexpr int64_t kMaxResponseHeaderBytes = int64_t{1} << 20;
// Redirects followed at most, when a request allows them.
inline constexpr int kMaxRedirects = 10;

// Error classes, tested with Is; each error's text also names the method and the URL.
const Error& ErrTimeout();           // the request's own time limit passed (kTimeout)
const Error& ErrUnavailable();       // no connection or a broken transfer (kUnavailable)
const Error& ErrResponseTooLarge();  // body or headers over their cap (kUnavailable)
const Error& ErrInvalidRequest();    // bad URL, scheme, method or header (kInvalidInput)
// A context that ends makes the call fail with an error wrapping ErrCanceled() or
// ErrDeadlineExceeded().

// Header fields in the order given. Names compare without regard to ASCII case; a name
// may have several values.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every value of name with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// "content-type" -> "Content-Type": a letter at the start or after "-" in upper case, every
// other letter in lower case, and all else as it is.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A body sent as it is read, for uploads too large to hold: exactly body_size bytes
  // taken from body_source (which fills up to size bytes and gives the count, 0 only at
  // its end) instead of body. An error from the source ends the exchange with that error.
  std::function<Result<size_t>(char* buffer, size_t size)> body_source;
  int64_t body_size = 0;
  // Limit of the whole exchange, body included; zero takes the client's limit.
  std::chrono::milliseconds timeout{0};
  // Limit of establishing the connection alone; zero: the transport's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends the exchange once no byte has moved for this long (whole seconds); zero: none. For
  // large transfers whose whole-exchange limit must be generous.
  std::chrono::milliseconds stall_timeout{0};
  // Body cap; zero means no cap, for streams whose consumer bounds what it keeps.
  int64_t max_response_bytes = kDefaultMaxResponseBytes;
  bool follow_redirects = false;
  // Proxies from http_proxy, https_proxy, all_proxy and no_proxy, as libcurl reads them.
  bool use_environment_proxy = true;
  // "host:port:address" entries: connections to host and port go to that address, without
  // a lookup of their own, so a caller that checked an address connects to that one.
  std::vector<std::string> pinned_addresses;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty for Stream, whose body went to the handler
};

// Where a transport delivers a response: the head once, before any body chunk. An error
// returned from either call ends the exchange, and the transport returns that error.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Error OnHead(const Response& head) = 0;
  virtual Error OnBody(std::string_view chunk) = 0;
};

// Carries out one exchange. The libcurl transport is the real one; tests may give the
// client a transport of their own. Implementations must be safe to call from many threads.
class Transport {
 public:
  virtual ~Transport() = default;
  // timeout is the exchange's limit (zero: none). Fails with the error classes above.
  virtual Error RoundTrip(const Context& ctx, const Request& request,
                          std::chrono::milliseconds timeout, ResponseSink& sink) = 0;
};

// The process's libcurl transport (libcurl is initialised once, on first use).
std::shared_ptr<Transport> CurlTransport();

// Tests only: a libcurl transport that trusts the certificates of ca_file instead of the
// system's, for a test server with a certificate of its own. Verification stays on.
std::shared_ptr<Transport> CurlTransportTrustingForTesting(std::string ca_file);

// Callbacks of a streamed response. on_head is optional; an error from either stops the
// transfer and becomes the call's error.
struct StreamHandler {
  std::function<Error(const Response& head)> on_head;
  std::function<Error(std::string_view chunk)> on_chunk;
};

struct ClientOptions {
  // Limit of each request that sets none itself; zero: none.
  std::chrono::milliseconds timeout{0};
  // Null: the libcurl transport.
  std::shared_ptr<Transport> transport;
};

// Safe to share between threads; each call is independent.
class Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  // Sends the request and reads the whole body (up to its cap). Any status is a response;
  // only a failed exchange is an error.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& request) const;

  // The same, handing the body to the handler as it arrives; the returned response holds
  // the status and headers only.
  [[nodiscard]] Result<Response> Stream(const Context& ctx, const Request& request,
                                        const StreamHandler& handler) const;

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Transport> transport_;
};

// The URL without user information, query and fragment: the form fit for logs and errors.
std::string RedactURL(std::string_view url);

}  // namespace pluvo::httpclient
