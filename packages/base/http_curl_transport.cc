// The libcurl transport of the HTTP client. Each exchange runs on its own easy handle
// inside its own multi handle, so that a context that ends can wake the wait at once
// (curl_multi_wakeup) instead of waiting for libcurl's next progress tick. libcurl itself is
// opened by the first exchange (curl_library.h).
#include <algorithm>
#include <mutex>

#include "packages/base/curl_library.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/strings.h"

namespace pluvo::httpclient {
using namespace ::pluvo::curllib;
namespace {

// RFC 9110 token characters: methods and header names.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = strings::ToLowerASCII(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!strings::HasPrefix(h, "127.")) return false;
  return h.find_first_not_of("0123456789.") == std::string::npos;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

Result<ParsedURL> ParseURL(const Request& request) {
  auto invalid = [&](std::string_view why) {
    return Errorf("%s %q: %w: %s", request.method, RedactURL(request.url), ErrInvalidRequest(),
                  why);
  };
  CURLU* url = curl_url();
  if (url == nullptr) return invalid("out of memory");
  ParsedURL parsed;
  Error err;
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    err = invalid("malformed URL");
  } else {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) parsed.scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) parsed.host = part;
    curl_free(part);
    parsed.scheme = strings::ToLowerASCII(parsed.scheme);
    if (parsed.scheme != "http" && parsed.scheme != "https") {
      err = invalid("unsupported URL scheme");
    } else if (parsed.host.empty()) {
      err = invalid("URL has no host");
    }
  }
  curl_url_cleanup(url);
  if (err) return err;
  return parsed;
}

Error ValidateRequest(const Request& request) {
  auto invalid = [&](std::string_view why) {
    return Errorf("%s %q: %w: %s", request.method, RedactURL(request.url), ErrInvalidRequest(),
                  why);
  };
  if (!IsToken(request.method)) return invalid("bad method");
  for (const auto& [name, value] : request.headers.entries()) {
    // A line break in a header would let the caller's input add headers of its own.
    if (!IsToken(name)) return invalid(Sprintf("bad header name %q", name));
    if (!IsSafeHeaderValue(value)) return invalid(Sprintf("bad value of header %q", name));
  }
  return Error();
}

// The wake-up target of a context that ends; cleared before the multi handle goes away,
// since the cancel callback may run on another thread at any moment.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct Transfer {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  ResponseSink* sink = nullptr;
  CURL* easy = nullptr;
  bool decoded = false;                // libcurl was asked to undo content codings itself
  std::vector<Headers::Entry> fields;  // of the response being read
  Response head;
  bool head_sent = false;
  int64_t header_bytes = 0;
  Error sink_error;
  Error source_error;  // of a streamed request body

  Error SendHead() {
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    for (auto& [name, value] : fields) head.headers.Add(std::move(name), std::move(value));
    if (decoded) {
      // The body handed on is decoded, so the coding and its length no longer describe it.
      std::string coding =
          strings::ToLowerASCII(strings::TrimSpace(head.headers.Get("Content-Encoding")));
      if (!coding.empty() && coding != "identity") {
        head.headers.Del("Content-Encoding");
        head.headers.Del("Content-Length");
      }
    }
    return sink->OnHead(head);
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->header_bytes += static_cast<int64_t>(n);
  if (t->header_bytes > kMaxResponseHeaderBytes) {
    t->sink_error =
        Errorf("%s %q: %w: headers exceed %d bytes", t->request->method, RedactURL(t->request->url),
               ErrResponseTooLarge(), kMaxResponseHeaderBytes);
    return 0;
  }
  std::string_view line(data, n);
  if (strings::HasPrefix(line, "HTTP/")) {
    // A new response begins: an interim 1xx answer or a redirect came before it.
    t->fields.clear();
    return n;
  }
  line = strings::TrimRight(line, "\r\n");
  if (line.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field joins it with one space.
    if (!t->fields.empty()) {
      t->fields.back().second += " ";
      t->fields.back().second += strings::TrimSpace(line);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->fields.emplace_back(std::string(strings::TrimSpace(line.substr(0, colon))),
                         std::string(strings::TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_sent) {
    if (Error err = t->SendHead()) {
      t->sink_error = err;
      return 0;
    }
  }
  if (n == 0) return 0;
  if (Error err = t->sink->OnBody(std::string_view(data, n))) {
    t->sink_error = err;
    return 0;
  }
  return n;
}

size_t OnBodySource(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> n = t->request->body_source(buffer, size * count);
  if (!n.ok()) {
    t->source_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Owns the handles of one exchange.
class Handles {
 public:
  Handles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Handles() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (resolve_ != nullptr) curl_slist_free_all(resolve_);
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  void AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }
  void AddResolve(const std::string& entry) {
    resolve_ = curl_slist_append(resolve_, entry.c_str());
  }
  curl_slist* resolve() const { return resolve_; }
  bool Attach() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    return added_;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool added_ = false;
};

void SetMethodAndBody(CURL* easy, const Request& request, Transfer* transfer) {
  const std::string& method = request.method;
  if (request.body_source) {
    // CURLOPT_UPLOAD sends the declared length and reads the body through the callback.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnBodySource);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer);
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  // POST stays libcurl's own, so 301 to 303 answers turn into GET as browsers do.
  if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void SetHeaders(Handles& handles, const Request& request) {
  for (const auto& [name, value] : request.headers.entries()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    handles.AddHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise wait for "100 Continue" before larger bodies, and label a body
  // without a type as a form.
  if (!request.headers.Has("Expect")) handles.AddHeader("Expect:");
  if (!request.headers.Has("Content-Type")) handles.AddHeader("Content-Type:");
  curl_easy_setopt(handles.easy(), CURLOPT_HTTPHEADER, handles.headers());
}

Error TransferError(const Request& request, CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  std::string url = RedactURL(request.url);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Errorf("%s %q: %w: %s", request.method, url, ErrTimeout(), text);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Errorf("%s %q: %w: %s", request.method, url, ErrInvalidRequest(), text);
    default:
      return Errorf("%s %q: %w: %s", request.method, url, ErrUnavailable(), text);
  }
}

class CurlTransportImpl : public Transport {
 public:
  CurlTransportImpl() = default;
  explicit CurlTransportImpl(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  Error RoundTrip(const Context& ctx, const Request& request, std::chrono::milliseconds timeout,
                  ResponseSink& sink) override {
    if (Error err = LoadCurlLibrary()) {
      return Errorf("%s %q: %w: %w", request.method, RedactURL(request.url), ErrUnavailable(), err);
    }
    PLUVO_TRY(ValidateRequest(request));
    PLUVO_ASSIGN_OR_RETURN(ParsedURL url, ParseURL(request));
    if (ctx.Done()) return CanceledError(ctx, request);

    Handles handles;
    if (!handles.ok()) {
      return Errorf("%s %q: %w: cannot create a transfer", request.method, RedactURL(request.url),
                    ErrUnavailable());
    }
    CURL* easy = handles.easy();
    Transfer transfer;
    transfer.ctx = &ctx;
    transfer.request = &request;
    transfer.sink = &sink;
    transfer.easy = easy;
    char detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    if (timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout.count()));
    }
    if (request.stall_timeout.count() > 0) {
      // Less than one byte a second, in either direction, for the whole span ends it.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(
          easy, CURLOPT_LOW_SPEED_TIME,
          static_cast<long>(std::max<int64_t>(
              1, std::chrono::duration_cast<std::chrono::seconds>(request.stall_timeout).count())));
    }
    if (!request.use_environment_proxy || IsLoopbackHost(url.host)) {
      // The empty proxy turns off the environment's proxy for this transfer.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    if (!request.headers.Has("Accept-Encoding")) {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
      transfer.decoded = true;
    }
    SetMethodAndBody(easy, request, &transfer);
    SetHeaders(handles, request);
    if (!request.pinned_addresses.empty()) {
      for (const std::string& entry : request.pinned_addresses) handles.AddResolve(entry);
      curl_easy_setopt(easy, CURLOPT_RESOLVE, handles.resolve());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    if (!handles.Attach()) {
      return Errorf("%s %q: %w: cannot start the transfer", request.method, RedactURL(request.url),
                    ErrUnavailable());
    }
    CURLcode code = Run(ctx, handles);
    if (ctx.Done()) return CanceledError(ctx, request);
    if (transfer.sink_error) return transfer.sink_error;
    if (transfer.source_error) return transfer.source_error;
    if (code != CURLE_OK) return TransferError(request, code, detail);
    if (!transfer.head_sent) {
      // No body at all (HEAD, 204, or an empty one): the head still goes out.
      PLUVO_TRY(transfer.SendHead());
    }
    return Error();
  }

 private:
  const std::string ca_file_;

  static Error CanceledError(const Context& ctx, const Request& request) {
    return Errorf("%s %q: %w", request.method, RedactURL(request.url), ctx.Err());
  }

  // Drives the transfer until it ends or the context does; gives libcurl's result.
  static CURLcode Run(const Context& ctx, Handles& handles) {
    auto waker = std::make_shared<Waker>();
    waker->multi = handles.multi();
    CancelRegistration registration = ctx.AfterCancel([waker] { waker->Wake(); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(handles.multi(), &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(handles.multi(), &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      mc = curl_multi_poll(handles.multi(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    registration.Stop();
    waker->Clear();
    return result;
  }
};

}  // namespace

std::shared_ptr<Transport> CurlTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransportImpl>();
  return transport;
}

std::shared_ptr<Transport> CurlTransportTrustingForTesting(std::string ca_file) {
  return std::make_shared<CurlTransportImpl>(std::move(ca_file));
}

}  // namespace pluvo::httpclient
