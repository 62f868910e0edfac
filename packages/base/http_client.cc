/*
 * Client turns one request into a response by giving its transport a sink that receives the head
 * and then the body chunks. Do uses a sink that collects the body, while Stream uses one that
 * passes chunks to the caller's handler. Both sinks enforce the request's body cap twice: against
 * the declared length when the head arrives, and against the bytes actually received. An error
 * from a sink comes back through the transport and becomes the result of the call.
 */
#include "packages/base/http_client.h"

#include <charconv>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::httpclient {

// The static local is created once, on first use, and every call returns that same object. The
// other error classes below work the same way.
const Error& ErrTimeout() {
  static const Error err = Sentinel("timeout", ErrorKind::kTimeout);
  return err;
}

const Error& ErrUnavailable() {
  static const Error err = Sentinel("connection failed", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrResponseTooLarge() {
  static const Error err = Sentinel("response too large", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrInvalidRequest() {
  static const Error err = Sentinel("invalid request", ErrorKind::kInvalidInput);
  return err;
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The upper flag is true at the start and again after each '-', so in "content-type" the 'c' and
// the 't' after the dash are raised.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Del must run first: Add moves name away, and a later Del would remove the new entry as well. A
// replaced field ends up last in the order.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return strings::EqualFoldASCII(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (strings::EqualFoldASCII(e.first, name)) return e.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Entry& e : entries_) {
    if (strings::EqualFoldASCII(e.first, name)) values.push_back(e.second);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (strings::EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authority = scheme + 3;
  size_t path = url.find('/', authority);
  std::string_view host_part = url.substr(
      authority, path == std::string_view::npos ? std::string_view::npos : path - authority);
  size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

namespace {

// The %w keeps ErrResponseTooLarge as a cause, so callers can test for it with Is while the text
// names the request and the cap.
Error TooLarge(const Request& request, int64_t cap) {
  return Errorf("%s %q: %w: body exceeds %d bytes", request.method, RedactURL(request.url),
                ErrResponseTooLarge(), cap);
}

// Refuses a declared length over the cap before any of the body is read.
Error CheckDeclaredLength(const Request& request, const Response& head) {
  if (request.max_response_bytes <= 0) return Error();
  std::string length(strings::TrimSpace(head.headers.Get("Content-Length")));
  int64_t declared = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  // A length that is missing, has trailing text or overflows int64_t is ignored here, and the
  // count of received bytes still enforces the cap.
  if (ec == std::errc() && end == length.data() + length.size() &&
      declared > request.max_response_bytes) {
    return TooLarge(request, request.max_response_bytes);
  }
  return Error();
}

// Holds the request by reference, so it must not outlive the call that created it.
class BufferingSink : public ResponseSink {
 public:
  explicit BufferingSink(const Request& request) : request_(request) {}

  Error OnHead(const Response& head) override {
    response_.status = head.status;
    response_.headers = head.headers;
    return CheckDeclaredLength(request_, head);
  }

  Error OnBody(std::string_view chunk) override {
    int64_t cap = request_.max_response_bytes;
    // Checked before appending, so the body never grows past the cap. A chunk that crosses it is
    // refused whole: with a cap of 10 and 8 bytes held, a chunk of 4 adds nothing.
    if (cap > 0 && static_cast<int64_t>(response_.body.size() + chunk.size()) > cap) {
      return TooLarge(request_, cap);
    }
    response_.body.append(chunk);
    return Error();
  }

  Response Take() && { return std::move(response_); }

 private:
  const Request& request_;
  Response response_;
};

// Keeps the status and headers but no body, so it needs a running count of its own to apply the
// cap. Both the request and the handler are borrowed for the length of the call.
class StreamingSink : public ResponseSink {
 public:
  StreamingSink(const Request& request, const StreamHandler& handler)
      : request_(request), handler_(handler) {}

  Error OnHead(const Response& head) override {
    head_.status = head.status;
    head_.headers = head.headers;
    // Runs before on_head, so the handler never sees the head of a response refused for its
    // declared length.
    PLUVO_TRY(CheckDeclaredLength(request_, head));
    return handler_.on_head ? handler_.on_head(head_) : Error();
  }

  Error OnBody(std::string_view chunk) override {
    received_ += static_cast<int64_t>(chunk.size());
    int64_t cap = request_.max_response_bytes;
    if (cap > 0 && received_ > cap) return TooLarge(request_, cap);
    // An unset callback is skipped, since calling an empty std::function throws.
    return handler_.on_chunk ? handler_.on_chunk(chunk) : Error();
  }

  Response Take() && { return std::move(head_); }

 private:
  const Request& request_;
  const StreamHandler& handler_;
  Response head_;
  int64_t received_ = 0;
};

}  // namespace

Client::Client(ClientOptions options)
    : timeout_(options.timeout),
      transport_(options.transport ? std::move(options.transport) : CurlTransport()) {}

// A positive limit on the request wins over the client's; zero or less falls back to it. If the
// exchange fails, the part of the body already collected is discarded with the sink.
Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  BufferingSink sink(request);
  std::chrono::milliseconds timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
  PLUVO_TRY(transport_->RoundTrip(ctx, request, timeout, sink));
  return std::move(sink).Take();
}

// Chunks handed over before a failure stay with the handler; only the returned value becomes the
// error.
Result<Response> Client::Stream(const Context& ctx, const Request& request,
                                const StreamHandler& handler) const {
  StreamingSink sink(request, handler);
  std::chrono::milliseconds timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
  PLUVO_TRY(transport_->RoundTrip(ctx, request, timeout, sink));
  return std::move(sink).Take();
}

}  // namespace pluvo::httpclient
