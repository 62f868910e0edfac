// The web target's account: the browser's own session with the business service, read and
// ended by forwarding the browser's cookie and origin; the service's cookie updates go back on
// the browser's response, and the account reads go through the same channel.
#include <algorithm>
#include <map>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/commercialruntime/account/internal.h"

namespace pluvo::commercialruntime::account {
namespace {

constexpr int64_t kWebSessionLimit = 1048576;
constexpr int64_t kWebAccountLimit = 4194304;
// Browsers keep a cookie to 4 KiB; a request's cookies together within this.
constexpr size_t kMaxSessionCookieBytes = 16 * 1024;

const ContextKey<WebRequest>& WebRequestKey() {
  static const ContextKey<WebRequest> key;
  return key;
}

// One browser cookie: two Set-Cookie lines with equal keys set the same cookie.
struct CookieKey {
  std::string name, domain, path;
  bool partitioned = false;
  auto operator<=>(const CookieKey&) const = default;
};

bool CookieNameChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The cookie a Set-Cookie line sets; none for a line that does not parse.
std::optional<CookieKey> ParseCookieKey(std::string_view line) {
  std::vector<std::string> parts = strings::Split(line, ";");
  if (parts.empty()) return std::nullopt;
  std::string_view first = strings::TrimSpace(parts[0]);
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = strings::TrimSpace(first.substr(0, eq));
  if (name.empty() || !std::all_of(name.begin(), name.end(), CookieNameChar)) return std::nullopt;
  CookieKey key{.name = std::string(name)};
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = strings::TrimSpace(parts[i]);
    size_t at = attr.find('=');
    std::string lower = strings::ToLowerASCII(strings::TrimSpace(attr.substr(0, at)));
    std::string_view value =
        at == std::string_view::npos ? std::string_view() : strings::TrimSpace(attr.substr(at + 1));
    if (lower == "domain") {
      std::string domain = strings::ToLowerASCII(value);
      if (strings::HasPrefix(domain, ".")) domain.erase(0, 1);
      key.domain = std::move(domain);
    } else if (lower == "path") {
      key.path = std::string(value);
    } else if (lower == "partitioned") {
      key.partitioned = true;
    }
  }
  return key;
}

// The record of a fresh context: cookie updates are kept but reach no browser.
class DetachedHeader final : public WebResponseHeader {
 public:
  std::vector<std::string> SetCookies() const override { return lines_; }
  void ReplaceSetCookies(const std::vector<std::string>& lines) override { lines_ = lines; }

 private:
  std::vector<std::string> lines_;
};

// The session as the business service answers it (no envelope).
struct WebSessionAnswer {
  struct Inner {
    std::string id;
    std::string user_id;
    std::string expires_at;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("id", &Inner::id), json::Field("userId", &Inner::user_id),
                        json::Field("expiresAt", &Inner::expires_at));
  };
  Inner session;
  User user;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("session", &WebSessionAnswer::session),
                      json::Field("user", &WebSessionAnswer::user));
};

}  // namespace

Context WithWebRequest(const Context& ctx, WebRequest request) {
  if (!request.header) request.header = std::make_shared<DetachedHeader>();
  return WithValue(ctx, WebRequestKey(), std::move(request));
}

const WebRequest* WebRequestFrom(const Context& ctx) { return ctx.Value(WebRequestKey()); }

std::vector<std::string> MergeSetCookies(const std::vector<std::string>& existing,
                                         const std::vector<std::string>& fresh) {
  if (fresh.empty()) return existing;
  std::vector<std::string> out;
  std::map<CookieKey, size_t> at;
  auto take = [&](const std::string& line) {
    std::optional<CookieKey> key = ParseCookieKey(line);
    if (!key) {
      out.push_back(line);
      return;
    }
    auto [it, inserted] = at.emplace(std::move(*key), out.size());
    if (inserted) {
      out.push_back(line);
    } else {
      out[it->second] = line;
    }
  };
  for (const std::string& line : existing) take(line);
  for (const std::string& line : fresh) take(line);
  return out;
}

Result<httpclient::Response> Service::WebSend(const Context& ctx, std::string_view method,
                                              std::string_view path, std::string body) {
  if (api_base_.empty()) return Error("Quorvel 账号服务尚未配置");
  const WebRequest* web = WebRequestFrom(ctx);
  if (web == nullptr) return ErrSignInExpired();
  PLUVO_ASSIGN_OR_RETURN(std::string url, Resolve(path));
  httpclient::Request request{.method = std::string(method), .url = url, .body = std::move(body)};
  request.headers.Set("Cookie", web->cookie);
  request.headers.Set("Accept", "application/json");
  if (method != "GET") {
    if (web->origin.empty()) return Error("Web 账号操作需要同源请求");
    request.headers.Set("Origin", web->origin);
    request.headers.Set("Content-Type", "application/json");
  }
  // Redirects come back as they are; the answer is read under the caller's limit.
  request.follow_redirects = false;
  request.max_response_bytes = kWebAccountLimit;
  Result<httpclient::Response> response = client_->Do(ctx, request);
  if (!response.ok()) return Errorf("Quorvel Web 会话服务请求失败: %w", response.error());
  if (web->header) {
    web->header->ReplaceSetCookies(
        MergeSetCookies(web->header->SetCookies(), response->headers.Values("Set-Cookie")));
  }
  return response;
}

void WebSessionMemo::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

std::shared_ptr<WebSessionMemo> WebSessionMemo::Carry() {
  auto carried = std::make_shared<WebSessionMemo>();
  carried->carried_ = true;
  std::lock_guard lock(mu_);
  // What the request verified stays with the work it starts, however long the request ran.
  if (kept_ && session_) {
    carried->kept_ = true;
    carried->session_ = session_;
    carried->expires_at_ = expires_at_;
    carried->sources_ = sources_;
  }
  return carried;
}

Result<std::optional<Session>> Service::WebSession(const Context& ctx) {
  const WebRequest* web = WebRequestFrom(ctx);
  if (web == nullptr || web->cookie.empty()) return std::optional<Session>();
  // No session of the service comes in a cookie this long: the browser is not signed in,
  // and the service is not asked about it.
  if (web->cookie.size() > kMaxSessionCookieBytes) return std::optional<Session>();
  WebSessionMemo* memo = web->session.get();
  Time expires_at;
  if (memo == nullptr) return AskWebSession(ctx, &expires_at);
  if (memo->carried_) {
    {
      std::lock_guard lock(memo->mu_);
      if (memo->kept_ && Now() < memo->expires_at_) return memo->session_;
    }
    return AskWebSession(ctx, &expires_at);
  }
  // Concurrent steps of the request wait for the first one's answer instead of asking too.
  std::lock_guard asking(memo->ask_mu_);
  {
    std::lock_guard lock(memo->mu_);
    if (memo->kept_ && !memo->ended_ && (!memo->session_ || Now() < memo->expires_at_)) {
      return memo->session_;
    }
  }
  Result<std::optional<Session>> asked = AskWebSession(ctx, &expires_at);
  // A failure is not kept: the next step asks again.
  if (asked.ok()) {
    std::lock_guard lock(memo->mu_);
    if (!memo->ended_) {
      memo->kept_ = true;
      memo->session_ = *asked;
      memo->expires_at_ = expires_at;
    }
  }
  return asked;
}

Result<json::Raw> Service::WebBenefitSources(const Context& ctx) {
  constexpr std::string_view kPath = "/api/v1/account/benefit-sources";
  const WebRequest* web = WebRequestFrom(ctx);
  WebSessionMemo* memo = web != nullptr ? web->session.get() : nullptr;
  if (memo == nullptr) return WebAccountRead(ctx, kPath);
  // The listing is answered only while the session it was read under is, and for that
  // session's account: a sign-in that changed reads its own.
  auto kept = [&]() -> std::optional<json::Raw> {
    std::lock_guard lock(memo->mu_);
    if (!memo->sources_ || !memo->kept_ || !memo->session_ || !(Now() < memo->expires_at_) ||
        (memo->ended_ && !memo->carried_)) {
      return std::nullopt;
    }
    return memo->sources_;
  };
  if (memo->carried_) {
    if (std::optional<json::Raw> sources = kept()) return *sources;
    return WebAccountRead(ctx, kPath);
  }
  std::lock_guard asking(memo->sources_ask_mu_);
  if (std::optional<json::Raw> sources = kept()) return *sources;
  Result<json::Raw> read = WebAccountRead(ctx, kPath);
  if (read.ok()) {
    std::lock_guard lock(memo->mu_);
    if (!memo->ended_ && memo->kept_ && memo->session_) memo->sources_ = *read;
  }
  return read;
}

Result<std::optional<Session>> Service::AskWebSession(const Context& ctx, Time* expires_at) {
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         WebSend(ctx, "GET", "/api/auth/get-session?disableCookieCache=true", ""));
  // Only the service saying the session is not valid signs the browser out; a rate limit or
  // any other refusal is the service's failure, which passes, and the browser stays signed in.
  if (response.status == 401) return std::optional<Session>();
  if (response.status != 200) return Error("Quorvel Web 会话验证失败");
  if (static_cast<int64_t>(response.body.size()) > kWebSessionLimit) {
    return Error("Quorvel Web 会话响应无效");
  }
  if (strings::TrimSpace(response.body) == "null") return std::optional<Session>();
  WebSessionAnswer answer;
  if (json::Unmarshal(response.body, &answer, {.allow_unknown_fields = true})) {
    return Error("Quorvel Web 会话响应无效");
  }
  Result<Time> expires = ParseRFC3339(answer.session.expires_at);
  if (answer.user.id.empty() || answer.session.id.empty() ||
      answer.session.user_id != answer.user.id || !expires.ok()) {
    return Error("Quorvel Web 会话无效");
  }
  // A session that has run out is no session: the browser signs in again.
  if (!(Now() < *expires)) return std::optional<Session>();
  *expires_at = *expires;
  // The raw session id stays here; callers see only its digest.
  return std::optional<Session>(Session{.session_key = crypto::Sha256Hex(answer.session.id),
                                        .expires_at = FormatRFC3339Nano(*expires),
                                        .user = std::move(answer.user)});
}

Error Service::WebLogout(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         WebSend(ctx, "POST", "/api/auth/sign-out", "{}"));
  if (response.status != 200) return Error("Quorvel Web 退出登录失败");
  return Error();
}

Result<json::Raw> Service::WebAccountRead(const Context& ctx, std::string_view path_and_query) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<Session> session, WebSession(ctx));
  if (!session) return ErrSignInExpired();
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response, WebSend(ctx, "GET", path_and_query, ""));
  if (response.status == 401) return ErrSignInExpired();
  const Error unreadable("Quorvel Web 账号数据读取失败");
  internal::Envelope envelope;
  if (response.status != 200 || !internal::DecodeEnvelope(response.body, &envelope) ||
      !internal::Succeeded(envelope)) {
    return unreadable;
  }
  if (!strings::HasPrefix(path_and_query, "/api/v1/account/benefit-snapshot?")) {
    return envelope.data;
  }
  // Members come back in sorted order, with the session's key in place of any sent one.
  std::map<std::string, json::Raw> object;
  if (json::Unmarshal(envelope.data.text(), &object)) return Error("Quorvel Web 账号数据无效");
  object["accountSessionKey"] = json::Raw(json::Marshal(session->session_key));
  Result<std::string> encoded = json::MarshalChecked(object);
  if (!encoded.ok()) return Error("Quorvel Web 账号数据无效");
  return json::Raw(std::move(encoded).value());
}

}  // namespace pluvo::commercialruntime::account
