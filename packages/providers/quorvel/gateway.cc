/*
 * Sends authenticated JSON requests to the gateway and turns whatever comes back into either a
 * whole body or an error with fixed user-facing wording. Request builds the URL through
 * APIBaseURL, reads and checks the account through CurrentCredential, streams the answer under a
 * size cap, and after a first 401 swaps in a refreshed credential for a second and last try. A
 * failure status goes through ProviderError, whose table looks into the body only for a 409.
 * Gateway stores nothing but its configuration, so calls share no state beyond what that
 * configuration holds.
 */
#include "packages/providers/quorvel/gateway.h"

#include <arpa/inet.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"

namespace pluvo::providers::quorvel {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(1000);
constexpr char kUserAgent[] = "quorvel-pluvo";

const ContextKey<int> kRequestSlotKey;

Error AccountChanged() { return Error("Quorvel 账号已变化，未继续原账号的生成或结果回取"); }

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton reads a NUL-terminated string, which a string_view does not promise.
  std::string name(host);
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

// The host of "host:port", "[v6]:port" or a bare host.
std::string_view HostWithoutPort(std::string_view host) {
  // A bracketed address is cut at its bracket because its own colons would mislead the port
  // search: "[::1]:5000" has ']' at index 4 and gives "::1". Without a closing bracket the text
  // comes back whole and then parses as no address.
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool ControlCharacter(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool SubjectHasControl(std::string_view subject) {
  // Bytes below 0x80 are checked as they are; C1 controls are U+0080..U+009F, encoded as
  // 0xC2 0x80..0x9F.
  for (size_t i = 0; i < subject.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(subject[i]);
    // The c < 0x80 test keeps UTF-8 continuation bytes from being taken for C1 controls: 号 is E5
    // 8F B7, and its 8F would otherwise refuse an ordinary subject.
    if (ControlCharacter(c) && c < 0x80) return true;
    if (c == 0xC2 && i + 1 < subject.size()) {
      unsigned char next = static_cast<unsigned char>(subject[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct ErrorObject {
  // Raw keeps the JSON text of the code, so ProviderErrorCode can accept both a string and a
  // number and keep the number's spelling.
  json::Raw code;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &ErrorObject::code));
};

struct ErrorBody {
  json::Raw code;
  std::optional<ErrorObject> error;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &ErrorBody::code),
                                                      json::Field("error", &ErrorBody::error));
};

struct TableRow {
  std::string code;
  std::string_view reason;
  std::string message;
};

// Tests the exact statuses before the >= 500 range and leaves the rest, such as 302 or 404, to the
// last row. The wording comes from the table and not from the body, so no server text reaches the
// user.
TableRow Row(int status, std::string_view body) {
  using namespace generationengine;
  if (status == 401 || status == 403) {
    return {"authentication", kReasonAuthentication, "Quorvel 登录或模型权限不可用，请检查账号"};
  }
  if (status == 402) {
    return {"insufficient_quota", "insufficient_quota", "Quorvel 额度不足，请检查账号额度"};
  }
  if (status == 400 || status == 422) {
    return {"invalid_parameter", kReasonInvalidParameter, "Quorvel 拒绝了图片参数，请检查后重试"};
  }
  if (status == 409) {
    std::string code = ProviderErrorCode(body);
    // Numeric and symbolic spellings select the same row. ProviderErrorCode gives a JSON number as
    // its digits, so 200009 and "200009" both match.
    if (code == "200009" || code == "AUTH_SESSION_LIMIT") {
      return {"auth_session_limit", kReasonAuthentication,
              "Quorvel AI 账户会话已达上限，需要管理员处理"};
    }
    if (code == "200010" || code == "AUTH_SESSION_RECOVERY_REQUIRED") {
      return {"auth_session_recovery_required", kReasonAuthentication,
              "Quorvel AI 账户会话需要管理员核对后恢复"};
    }
    if (code == "400005" || code == "IDEMPOTENCY_CONFLICT") {
      return {"idempotency_conflict", "conflict", "Quorvel 幂等请求冲突，请保留原记录并核对"};
    }
    return {"request_conflict", "conflict", "Quorvel 请求冲突，请保留原记录并核对"};
  }
  if (status == 429) return {"rate_limited", kReasonRateLimited, "Quorvel 请求受限，请稍后重试"};
  if (status >= 500) {
    return {"provider_http_error", kReasonProviderError,
            "Quorvel 服务暂不可用，请核对原请求后再操作"};
  }
  return {"provider_http_error", kReasonProviderError, "Quorvel 图片请求失败"};
}

// Stops a streamed body once it passed its cap.
const Error& ErrBodyCapped() {
  static const Error err = Sentinel("quorvel body over its cap");
  return err;
}

}  // namespace

const Error& ErrSignInRequired() {
  static const Error err = Sentinel("请登录 Quorvel 账号后再生成", ErrorKind::kDenied);
  return err;
}

const Error& ErrResponseIncomplete() {
  static const Error err = Sentinel("Quorvel 响应未完整收到，请核对结果后再操作");
  return err;
}

Config WithDefaults(Config config) {
  if (!config.client) config.client = httpclient::Client({.timeout = kDefaultTimeout});
  if (config.request_timeout <= std::chrono::milliseconds::zero()) {
    config.request_timeout = kDefaultTimeout;
  }
  if (config.recovery_window <= std::chrono::milliseconds::zero()) {
    // Built on the request time-out settled just above, so it outlasts one request: the default
    // 1000 s gives 1060 s, a configured 30 s gives 90 s.
    config.recovery_window = config.request_timeout + std::chrono::seconds(60);
  }
  if (config.recovery_interval <= std::chrono::milliseconds::zero()) {
    config.recovery_interval = std::chrono::seconds(5);
  }
  return config;
}

Context WithRequestSlot(const Context& parent, int slot) {
  return WithValue(parent, kRequestSlotKey, slot);
}

int RequestSlot(const Context& ctx) {
  const int* slot = ctx.Value(kRequestSlotKey);
  return slot == nullptr ? 0 : *slot;
}

Result<std::string> APIBaseURL(std::string_view raw) {
  // Blanks go first so that the slashes before them are at the end and can be removed. Request
  // appends paths that begin with "/", so a slash left here would be doubled.
  std::string_view trimmed = strings::TrimRight(strings::TrimSpace(raw), "/");
  Result<URL> parsed = ParseURL(trimmed);
  // A lone trailing "#" leaves an empty fragment, so the trimmed text is searched for the
  // character as well.
  if (!parsed.ok() || parsed->host.empty() || parsed->user.has_value() ||
      !parsed->raw_query.empty() || parsed->force_query || !parsed->fragment.empty() ||
      trimmed.find('#') != std::string_view::npos) {
    return Error("Quorvel 服务地址无效");
  }
  const URL& url = *parsed;
  bool secure =
      url.scheme == "https" || (url.scheme == "http" && IsLoopbackHost(HostWithoutPort(url.host)));
  if (!secure) return Error("Quorvel 服务地址必须使用 HTTPS，本机开发地址除外");
  return url.String();
}

Result<Credential> ValidateCredential(Credential credential, std::string_view expected_subject) {
  std::string_view token = strings::TrimSpace(credential.access_token);
  // The prefix is dropped once, after trimming: " Bearer abc " gives "abc", while "Bearer Bearer
  // x" still holds a blank and is refused below.
  if (token.size() >= 7 && token.substr(0, 7) == "Bearer ") token.remove_prefix(7);
  bool token_ok = !token.empty() && token.size() <= 16384;
  // Only visible ASCII passes, so no blank, line break or NUL can reach the Authorization header.
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
  for (char c : token) token_ok = token_ok && c >= 0x21 && c <= 0x7E;
  const std::string& subject = credential.subject_id;
  bool subject_ok = !subject.empty() && subject.size() <= 256 && !IsSpaceByte(subject.front()) &&
                    !IsSpaceByte(subject.back()) && !SubjectHasControl(subject);
  if (!token_ok || !subject_ok) return ErrSignInRequired();
  // Comes after the form checks, so a broken credential asks for a sign-in and does not report a
  // changed account. An empty expected subject accepts any account.
  if (!expected_subject.empty() && expected_subject != subject) return AccountChanged();
  // token is a view into the very string being assigned, so a separate copy is made first.
  credential.access_token = std::string(token);
  return credential;
}

Result<Credential> CurrentCredential(const Context& ctx, CredentialSource* source,
                                     std::string_view expected_subject) {
  // A cancelled or expired context is reported as itself before the source is asked. A failure of
  // the source becomes the sign-in error, which drops the source's own wording.
  if (Error err = ctx.Err()) return err;
  if (source == nullptr) return ErrSignInRequired();
  Result<Credential> current = source->Current(ctx);
  if (!current.ok()) return ErrSignInRequired();
  return ValidateCredential(std::move(*current), expected_subject);
}

std::string ProviderErrorCode(std::string_view body) {
  if (body.empty() || body.size() > static_cast<size_t>(kMaxErrorBodyBytes)) return "";
  ErrorBody decoded;
  if (json::UnmarshalComplete(body, &decoded, {.allow_unknown_fields = true})) return "";
  // The presence of the nested object decides, not its content; there is no fallback to the
  // top-level code.
  const json::Raw& raw = decoded.error ? decoded.error->code : decoded.code;
  std::string_view text = strings::TrimSpace(raw.text());
  if (text.empty()) return "";
  if (text.front() == '"') {
    std::string value;
    if (json::UnmarshalComplete(text, &value)) return "";
    return value;
  }
  // A number is returned as spelled, without conversion, so 2.50e1 stays "2.50e1". For true, null,
  // objects and arrays the result is empty.
  if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) {
    return std::string(text);
  }
  return "";
}

Error ProviderError(int status, std::string_view body) {
  TableRow row = Row(status, body);
  // The body field receives the table message, so printing this error cannot reveal what the
  // server sent. A 409 is not retryable, unlike 429 and the statuses from 500 up.
  return generationengine::ToError(generationengine::HTTPError{
      .provider = kProviderID,
      .status_code = status,
      .body = row.message,
      .code = row.code,
      .reason = generationengine::FailureReason(std::string(row.reason)),
      .message = row.message,
      .retryable = status == 429 || status >= 500,
  });
}

Result<int> Integer(const json::Value& value) {
  const nlohmann::ordered_json& tree = value.get();
  double number = 0;
  if (tree.is_number()) {
    number = tree.get<double>();
  } else if (tree.is_string()) {
    Result<json::Value> parsed = json::Parse(tree.get<std::string>());
    if (!parsed.ok() || !parsed->get().is_number()) return Error("invalid number");
    number = parsed->get().get<double>();
  } else {
    return Error("invalid number");
  }
  // The range is tested before the cast, since converting an out-of-range double to int is
  // undefined. 3.0 and "7" pass as 3 and 7; 2.5 fails the trunc test and 101 the upper bound.
  if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number > 100) {
    return Error("invalid number");
  }
  return static_cast<int>(number);
}

Result<std::string> EncodeRequest(const json::Value& value) {
  Result<std::string> encoded = json::MarshalChecked(value);
  if (!encoded.ok() || encoded->size() > static_cast<size_t>(kMaxRequestBytes)) {
    return Error("Quorvel 图片请求无效或超过大小限制");
  }
  return encoded;
}

std::string Digest(std::string_view text) { return crypto::Sha256Hex(text); }

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
bool ValidDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Applying the defaults here guarantees that config_.client holds a value, which Request
// dereferences without a check.
Gateway::Gateway(Config config) : config_(WithDefaults(std::move(config))) {}

Result<Response> Gateway::Request(const Context& parent, std::string_view expected_subject,
                                  std::string_view method, std::string_view path,
                                  std::string_view body, std::string_view idempotency_key,
                                  int* status_out) const {
  // One deadline covers the whole call: reading the account, both attempts and the refresh between
  // them.
  auto [ctx, cancel] = WithTimeout(parent, config_.request_timeout);
  OnExit cancel_at_end([&] { cancel(); });
  auto fail = [&](int status, Error err) -> Result<Response> {
    if (status_out != nullptr) *status_out = status;
    return err;
  };

  PLUVO_ASSIGN_OR_RETURN(std::string base, APIBaseURL(config_.base_url));
  Result<Credential> credential =
      CurrentCredential(ctx, config_.credentials.get(), expected_subject);
  if (!credential.ok()) return fail(0, credential.error());

  // Runs at most twice, because the only continue needs attempt == 0. The request is rebuilt on
  // each pass to carry the current credential.
  for (int attempt = 0;; ++attempt) {
    // One exchange with no body source to replay and no redirect followed: a lost
    // connection surfaces as a transport error, a redirect as its own status.
    httpclient::Request request{
        .method = std::string(method), .url = base + std::string(path), .body = std::string(body)};
    request.max_response_bytes = 0;  // the handler below bounds what is kept
    request.follow_redirects = false;
    request.headers.Set("Authorization", "Bearer " + credential->access_token);
    request.headers.Set("X-Quorvel-Benefit-Source", credential->benefit_source);
    request.headers.Set("Accept", "application/json");
    request.headers.Set("User-Agent", kUserAgent);
    request.headers.Set("X-Title", kUserAgent);
    if (method == "POST") request.headers.Set("Content-Type", "application/json");
    if (!idempotency_key.empty()) {
      request.headers.Set("Idempotency-Key", std::string(idempotency_key));
    }

    int status = 0;
    int64_t cap = 0;
    bool over_cap = false;
    std::string received;
    httpclient::StreamHandler handler{
        .on_head =
            [&](const httpclient::Response& head) {
              status = head.status;
              bool success = status == 200 || status == 201 || status == 202;
              // cap starts at 0, so the chunk handler relies on the head having been seen first.
              cap = success ? kMaxResponseBytes : kMaxErrorBodyBytes;
              return Error();
            },
        .on_chunk =
            [&](std::string_view chunk) {
              if (status == 401 && attempt == 0) return ErrBodyCapped();  // not read
              // Checked before appending, so received never grows past the cap. A body of exactly
              // 64 MiB is kept; one byte more drops the chunk and stops the stream.
              if (static_cast<int64_t>(received.size() + chunk.size()) > cap) {
                over_cap = true;
                return ErrBodyCapped();
              }
              received.append(chunk);
              return Error();
            },
    };
    Result<httpclient::Response> sent = config_.client->Stream(ctx, request, handler);
    // Separates a stop asked for by on_chunk from a real transport failure; both arrive as a
    // failed Stream.
    bool capped = !sent.ok() && Is(sent.error(), ErrBodyCapped());
    if (!sent.ok() && !capped) {
      // Without a status nothing shows whether the gateway acted on the request. An error marked
      // ErrNotSubmitted passes through; others become ErrResponseIncomplete, which tells the user
      // to check the result first.
      if (status == 0) {
        if (Is(sent.error(), generationengine::ErrNotSubmitted())) {
          return fail(0, sent.error());
        }
        return fail(0, ErrResponseIncomplete());
      }
    }
    bool success = status == 200 || status == 201 || status == 202;
    if (status == 401 && attempt == 0) {
      // The source is not null here, since CurrentCredential has already refused a null one.
      Result<Credential> fresh =
          config_.credentials->RefreshRejected(ctx, credential->access_token);
      if (!fresh.ok()) return fail(401, ErrSignInRequired());
      // The refreshed credential passes the same checks, expected subject included, so an account
      // switch during the refresh cannot continue the earlier account's request.
      Result<Credential> valid = ValidateCredential(std::move(*fresh), expected_subject);
      if (!valid.ok()) return fail(401, valid.error());
      credential = std::move(valid);
      continue;
    }
    if (success) {
      // Tested first because passing the cap also makes sent fail; the other order would report an
      // oversized body as an incomplete one.
      if (over_cap) return fail(status, Error("Quorvel 图片响应超过大小限制"));
      if (!sent.ok()) return fail(status, ErrResponseIncomplete());
      if (status_out != nullptr) *status_out = status;
      return Response{.body = std::move(received), .status = status};
    }
    // A read error or an oversized error body carries no error code.
    if (!sent.ok()) received.clear();
    // A second 401 ends here too and gets the table's authentication row, not the sign-in error.
    return fail(status, ProviderError(status, received));
  }
}

}  // namespace pluvo::providers::quorvel
