/*
 * Builds an HTTP client whose requests to the generation gateway go through the account's web
 * generation source, while other requests use an ordinary transport. The gateway's base address is
 * validated once, when the client is made, and the transport compares every request's address with
 * it. A gateway request is read whole, made relative to the base and handed over with its slot
 * number, headers and sink. A request to another address is refused if it carries credentials.
 */
#include "services/server/internal/app/generationwiring/webtransport/web_generation_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/app/generationwiring/webtransport/online_provider_credentials.h"

namespace pluvo::app::generationwiring::webtransport {

// The static makes every call return the same error object, so callers can recognise it; the three
// below work alike.
const Error& ErrWebGenerationBaseURLInvalid() {
  static const Error kErr = Sentinel("Web 生成服务地址无效", ErrorKind::kInvalidInput);
  return kErr;
}

// Covers every scheme other than https, except http to a loopback host.
const Error& ErrWebGenerationRequiresHTTPS() {
  static const Error kErr =
      Sentinel("Web 生成服务远端地址必须使用 HTTPS", ErrorKind::kInvalidInput);
  return kErr;
}

const Error& ErrWebGenerationAddressMismatch() {
  static const Error kErr = Sentinel("Web 生成请求地址不匹配", ErrorKind::kDenied);
  return kErr;
}

// Stands for both an oversized body and a failed read; only the failed read has its cause joined
// to it.
const Error& ErrWebGenerationBodyUnreadable() {
  static const Error kErr = Sentinel("Web 生成请求过大或读取失败", ErrorKind::kInvalidInput);
  return kErr;
}

namespace {

// The host of a "host[:port]" authority, without port and brackets.
std::string_view HostWithoutPort(std::string_view host) {
  if (strings::HasPrefix(host, "[")) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsLoopbackHost(std::string_view host) {
  if (strings::EqualFoldASCII(host, "localhost")) return true;
  std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback)) return true;
  return std::equal(v6, v6 + 12, kMappedPrefix) && v6[12] == 127;
}

Result<URL> ParseGatewayBase(std::string_view base_url) {
  Result<URL> parsed = ParseURL(strings::TrimRight(base_url, "/"));
  if (!parsed.ok()) return ErrWebGenerationBaseURLInvalid();
  const URL& base = parsed.value();
  // Request paths are appended to the base and compared with it, so user info, a query or a
  // fragment has no place in it; even a bare "?" is refused.
  if (base.host.empty() || base.user.has_value() || !base.raw_query.empty() || base.force_query ||
      !base.fragment.empty() || !base.raw_fragment.empty()) {
    return ErrWebGenerationBaseURLInvalid();
  }
  if (base.scheme == "https") return parsed;
  if (base.scheme == "http" && IsLoopbackHost(HostWithoutPort(base.host))) return parsed;
  return ErrWebGenerationRequiresHTTPS();
}

// The whole body, refused once it passes the limit or fails to read.
Result<std::string> ReadBody(const httpclient::Request& request) {
  if (!request.body_source) {
    if (static_cast<int64_t>(request.body.size()) > kMaxWebGenerationBodyBytes) {
      return ErrWebGenerationBodyUnreadable();
    }
    return request.body;
  }
  std::string body;
  char buffer[64 * 1024];
  for (;;) {
    // A read of zero bytes marks the end of the body.
    Result<size_t> n = request.body_source(buffer, sizeof(buffer));
    if (!n.ok()) {
      return WrapWithMessage(ErrWebGenerationBodyUnreadable().Message(),
                             {ErrWebGenerationBodyUnreadable(), n.error()});
    }
    if (*n == 0) return body;
    body.append(buffer, *n);
    // Checked after each chunk, so at most one 64 KiB buffer is held beyond the limit. A body of
    // exactly the limit passes.
    if (static_cast<int64_t>(body.size()) > kMaxWebGenerationBodyBytes) {
      return ErrWebGenerationBodyUnreadable();
    }
  }
}

// Any non-empty Authorization value, not only the first: a later one is sent all the same.
bool CarriesCredentials(const httpclient::Headers& headers) {
  for (const std::string& value : headers.Values("Authorization")) {
    if (!value.empty()) return true;
  }
  return false;
}

class WebGenerationTransport : public httpclient::Transport {
 public:
  WebGenerationTransport(URL base,
                         std::shared_ptr<service::generation::core::QuorvelWebGeneration> source,
                         std::shared_ptr<httpclient::Transport> fallback)
      : base_(std::move(base)),
        base_text_(base_.String()),
        base_path_(strings::TrimRight(base_.path, "/")),
        base_escaped_path_(strings::TrimRight(base_.EscapedPath(), "/")),
        source_(std::move(source)),
        fallback_(std::move(fallback)) {}

  Error RoundTrip(const Context& ctx, const httpclient::Request& request,
                  std::chrono::milliseconds timeout, httpclient::ResponseSink& sink) override {
    Result<URL> target = ParseURL(request.url);
    // An address that cannot be parsed counts as foreign, so it too is refused when it carries
    // credentials.
    if (!target.ok() || !BelongsToGateway(target.value())) {
      // Gateway credentials never travel to an address that is not the gateway.
      if (CarriesCredentials(request.headers)) return ErrWebGenerationAddressMismatch();
      return fallback_->RoundTrip(ctx, request, timeout, sink);
    }
    PLUVO_ASSIGN_OR_RETURN(std::string body, ReadBody(request));
    std::string relative = target->EscapedPath();
    if (strings::HasPrefix(relative, base_escaped_path_)) {
      relative.erase(0, base_escaped_path_.size());
    }
    if (!target->raw_query.empty()) relative += "?" + target->raw_query;

    Context call_ctx = ctx;
    CancelFunc cancel;
    // A timeout of zero or less sets no limit of its own; the caller's context still applies.
    if (timeout.count() > 0) std::tie(call_ctx, cancel) = WithTimeout(ctx, timeout);
    Error err = source_->OpenWebGenerationRequest(call_ctx, base_text_, request.method, relative,
                                                  provider::RequestSlot(ctx), std::move(body),
                                                  request.headers, sink);
    cancel();  // a no-op without a time limit
    // Adds the engine's not-submitted error only when the request is known not to have been sent;
    // other failures keep their plain error, since the gateway may have received them.
    if (err && service::generation::core::WebGenerationRequestNotSent(err)) {
      return Join(generationengine::ErrNotSubmitted(), err);
    }
    return err;
  }

 private:
  // The added slash keeps the match on a whole path segment: base path "/api" accepts "/api/v1"
  // but neither "/apiary" nor "/api" itself.
  bool BelongsToGateway(const URL& target) const {
    return target.scheme == base_.scheme && target.host == base_.host &&
           strings::HasPrefix(target.path, base_path_ + "/");
  }

  // Must stay the first member: the three texts below are computed from it, and members are
  // initialised in declaration order.
  const URL base_;
  const std::string base_text_;
  const std::string base_path_;
  const std::string base_escaped_path_;
  const std::shared_ptr<service::generation::core::QuorvelWebGeneration> source_;
  const std::shared_ptr<httpclient::Transport> fallback_;
};

}  // namespace

Result<httpclient::Client> WebGenerationClient(
    std::string_view base_url,
    std::shared_ptr<service::generation::core::QuorvelWebGeneration> source,
    const httpclient::ClientOptions& options) {
  PLUVO_ASSIGN_OR_RETURN(URL base, ParseGatewayBase(base_url));
  // Checked after the address, so a bad address is reported first when both are wrong.
  if (!source) return Error("web generation source unavailable", ErrorKind::kUnavailable);
  std::shared_ptr<httpclient::Transport> fallback =
      options.transport ? options.transport : httpclient::CurlTransport();
  return httpclient::Client(
      httpclient::ClientOptions{.timeout = options.timeout,
                                .transport = std::make_shared<WebGenerationTransport>(
                                    std::move(base), std::move(source), std::move(fallback))});
}

}  // namespace pluvo::app::generationwiring::webtransport
