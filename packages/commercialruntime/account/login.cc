// Sign-in in the system browser: an authorization with PKCE, a one-shot callback server on
// the loopback interface, the code exchange, expiry and cancellation.
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/internal.h"
#include "packages/commercialruntime/account/web_text.h"

namespace pluvo::commercialruntime::account {
namespace {

// Carries a browser sign-in from its first request to a final status. BeginLogin opens a loopback
// listener, asks the service for an authorization, registers an Attempt and starts two tasks, one
// serving the callback and one waiting for expiry. A valid callback leads to FinishLogin, which
// exchanges the code and stores the session. FinishLogin, WatchExpiry, FailLogin and CancelLogin
// may race, so each changes the record only under mu_ and only while it is still "pending"; the
// first one decides the outcome. Closing the attempt's server ends the serving task.
constexpr auto kExchangeTimeout = std::chrono::seconds(30);

// The styles are inline because the reply's Content-Security-Policy lets the page load nothing
// else.
constexpr std::string_view kSuccessPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<title>Quorvel Pluvo</title><style>"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#eef2f7;font-family:system-ui,sans-serif;color:#1f2937}"
    ".card{background:#fff;border-radius:12px;padding:32px 40px;text-align:center;"
    "box-shadow:0 8px 24px rgba(15,23,42,.08)}h1{font-size:20px;margin:0 0 12px}"
    "p{margin:0;color:#4b5563}</style></head><body><div class=\"card\"><h1>登录成功</h1>"
    "<p>可以关闭此页面并返回 Quorvel Pluvo。</p></div></body></html>";

// Counts random bytes, not characters: 32 bytes take 43 base64 characters, the shortest verifier
// PKCE allows.
Result<std::string> Token(size_t bytes) {
  PLUVO_ASSIGN_OR_RETURN(std::string raw, crypto::RandomBytes(bytes));
  return internal::Base64URL(raw);
}

struct AuthorizationAnswer {
  std::string expires_at;
  std::string verification_uri;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("expiresAt", &AuthorizationAnswer::expires_at),
                      json::Field("verificationUri", &AuthorizationAnswer::verification_uri));
};

struct ExchangeStatus {
  std::string status;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &ExchangeStatus::status));
};

}  // namespace

// Takes only the query from the service's address; scheme, host and leading path come from
// web_base_. For "signup" with a page path of "/app/desktop/authorize", the result is
// "/app/signup", and the redirect parameter holds the authorize path with its query.
Result<std::string> Service::BrowserURL(std::string_view verification_uri,
                                        std::string_view intent) const {
  const Error invalid("Quorvel 返回的登录地址无效");
  Result<URL> given = ParseURL(strings::TrimSpace(verification_uri));
  if (!given.ok() || (given->scheme != "http" && given->scheme != "https") || given->host.empty() ||
      !strings::HasSuffix(given->path, "/desktop/authorize")) {
    return invalid;
  }
  Result<URL> base = ParseURL(web_base_);
  if (!base.ok()) return invalid;
  std::string reference = "desktop/authorize";
  if (!given->raw_query.empty()) reference += "?" + given->raw_query;
  Result<URL> page = internal::ResolveOn(*base, reference);
  if (!page.ok()) return invalid;
  if (intent == "signup") {
    // Must be built before path and raw_query are overwritten below, since it is where the signup
    // page returns to.
    std::string redirect = page->EscapedPath();
    if (!page->raw_query.empty()) redirect += "?" + page->raw_query;
    std::string path = page->path;
    path.resize(path.size() - std::string_view("/desktop/authorize").size());
    page->path = path + "/signup";
    // The encoded path and the fragment belonged to the authorize page and would no longer match
    // the new path.
    page->raw_path.clear();
    page->fragment.clear();
    page->raw_fragment.clear();
    page->raw_query =
        internal::EncodeQuery({{"reason", "authorize"}, {"redirect", std::move(redirect)}});
  }
  return page->String();
}

// Returns while the sign-in is still pending; the caller follows it by login_id through GetLogin.
// An error return leaves no attempt registered.
Result<LoginAttempt> Service::BeginLogin(const Context& ctx, std::string_view intent) {
  if (options_.web_mode) return Error("Web 登录请使用 Kolvane 登录页");
  if (api_base_.empty()) return Error("Quorvel 账号服务尚未配置");
  std::string wanted(intent);
  if (wanted.empty()) wanted = "login";
  if (wanted != "login" && wanted != "signup") return Error("Quorvel 登录意图无效");

  Result<std::string> login_id = Token(18);
  if (!login_id.ok()) return Errorf("generating login id: %w", login_id.error());
  Result<std::string> state = Token(32);
  if (!state.ok()) return Errorf("generating login state: %w", state.error());
  Result<std::string> verifier = Token(32);
  if (!verifier.ok()) return Errorf("generating PKCE verifier: %w", verifier.error());
  // The hash covers the encoded verifier text, the same text FinishLogin sends later. Only the
  // challenge leaves the process at this stage.
  const std::string challenge = internal::Base64URL(crypto::Sha256(*verifier));

  // Listening comes before the authorization request because callback_uri needs the port the
  // system picked.
  Result<std::shared_ptr<internal::CallbackServer>> server = internal::CallbackServer::Listen();
  if (!server.ok()) return Errorf("creating Quorvel login callback: %w", server.error());
  std::shared_ptr<internal::CallbackServer> callback = *server;
  const std::string callback_uri = Sprintf("http://127.0.0.1:%d/callback", callback->port());

  std::map<std::string, std::string> body = {
      {"callbackUri", callback_uri}, {"codeChallenge", challenge}, {"state", *state}};
  json::Raw data;
  AuthorizationAnswer answer;
  Error err =
      PostRemote(ctx, "/api/v1/desktop-auth/authorizations", json::Marshal(body), "", &data);
  if (!err) err = internal::DecodeData(data.text(), &answer);
  Result<std::string> auth_url =
      err ? Result<std::string>(err) : BrowserURL(answer.verification_uri, wanted);
  if (!auth_url.ok()) {
    callback->Close();
    return auth_url.error();
  }
  Result<Time> expires = ParseRFC3339(answer.expires_at);
  if (!expires.ok() || !expires->After(Now())) {
    callback->Close();
    return Error("Quorvel 登录授权已过期，请重新登录");
  }

  auto attempt = std::make_shared<Attempt>();
  attempt->record =
      LoginAttempt{.auth_url = *auth_url, .error = "", .login_id = *login_id, .status = "pending"};
  attempt->expires = *expires;
  attempt->state = std::move(state).value();
  attempt->verifier = std::move(verifier).value();
  attempt->server = callback;
  // Copied before the attempt is shared: once tasks run, the record may change and is read under
  // mu_.
  LoginAttempt shown = attempt->record;
  {
    // Registered before the serving task starts, because ~Service finds the servers to close
    // through attempts_ and then joins the tasks.
    std::lock_guard lock(mu_);
    attempts_[*login_id] = attempt;
  }
  // The tasks use this without owning it; that holds because ~Service joins what StartTask
  // recorded.
  Error started = StartTask([this, attempt, callback] {
    Error served = callback->Serve([this, attempt](std::string_view method,
                                                   std::string_view target) {
      internal::CallbackServer::Reply reply;
      std::string_view path = target.substr(0, target.find('?'));
      std::string_view query =
          target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
      // Other requests, such as a browser asking for an icon, get an answer but leave the attempt
      // pending.
      if (method != "GET" || path != "/callback") {
        return internal::CallbackServer::Reply{
            .status = 404, .headers = {}, .body = "404 page not found"};
      }
      // The state ties the callback to this attempt. A mismatch changes nothing, so the genuine
      // callback can still arrive.
      if (!crypto::TokenEqual(internal::QueryValue(query, "state"), attempt->state)) {
        return internal::CallbackServer::Reply{
            .status = 400, .headers = {}, .body = "Invalid login state"};
      }
      std::string code = strings::TrimSpaceCopy(internal::QueryValue(query, "code"));
      if (code.empty()) {
        return internal::CallbackServer::Reply{
            .status = 400, .headers = {}, .body = "Missing authorization code"};
      }
      // Without a thread of its own the exchange is done before this reply.
      if (Error own = StartTask([this, attempt, code]() mutable { FinishLogin(attempt, code); })) {
        // The task's lambda took its own copy of code, so moving it here is valid after a failed
        // start.
        FinishLogin(attempt, std::move(code));
      }
      // The callback address contains the code and the state; no-referrer keeps it out of later
      // requests from this page.
      return internal::CallbackServer::Reply{
          .status = 200,
          .headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                      {"Content-Type", "text/html; charset=utf-8"},
                      {"Referrer-Policy", "no-referrer"}},
          .body = std::string(kSuccessPage)};
    });
    // Serve returns an error only when it ended for a reason other than Close.
    if (served) FailLogin(attempt, "本机登录回调不可用，请重新登录");
  });
  if (started) {
    {
      std::lock_guard lock(mu_);
      attempts_.erase(*login_id);
    }
    callback->Close();
    return Errorf("starting Quorvel login: %w", started);
  }
  if (Error watching = StartTask([this, attempt] { WatchExpiry(attempt); })) {
    // The attempt still ends when the login finishes or is cancelled.
    Log().Warn("Quorvel login expiry watch could not start", {{"error", watching}});
  }
  return shown;
}

void Service::FinishLogin(const std::shared_ptr<Attempt>& attempt, std::string code) {
  // Derived from tasks_ctx_, so ~Service can cut the exchange short instead of waiting the full 30
  // seconds.
  auto [ctx, cancel] = WithTimeout(tasks_ctx_, kExchangeTimeout);
  json::Raw data;
  Error err = PostRemote(ctx, "/api/v1/desktop-auth/authorizations/exchange",
                         json::Marshal(std::map<std::string, std::string>{
                             {"authorizationCode", code}, {"codeVerifier", attempt->verifier}}),
                         "", &data);
  cancel();
  StoredSession session;
  if (!err) {
    // The status is decoded on its own first, so an answer that is not approved and has no session
    // fields still gets the fitting message.
    ExchangeStatus status;
    if (internal::DecodeData(data.text(), &status) || status.status != "approved") {
      err = Error("浏览器登录尚未完成，请重新登录");
    } else if (internal::DecodeData(data.text(), &session) ||
               !internal::ValidStoredSession(session)) {
      err = Error("Quorvel 返回的登录状态无效，请重新登录");
    }
  }
  {
    std::lock_guard lock(mu_);
    // Checked before saving: an exchange that succeeds after a cancel or expiry must not sign the
    // user in.
    if (attempt->record.status == "pending") {
      if (!err) {
        err = SaveSessionLocked(session);
        // Invalidates credentials handed out for the previous session; see WithCredential.
        if (!err) ++session_revision_;
      }
      if (err) {
        attempt->record.status = "failed";
        attempt->record.error = err.Message();
      } else {
        attempt->record.status = "completed";
        attempt->record.auth_url.clear();
      }
    }
  }
  attempt->server->Close();
}

void Service::WatchExpiry(const std::shared_ptr<Attempt>& attempt) {
  {
    std::unique_lock lock(tasks_mu_);
    auto left = attempt->expires.Sub(Now());
    if (left.count() > 0) {
      // The remaining wall-clock time is moved onto the steady clock, so later clock changes do
      // not shift the wait. A login that ends early does not wake this task; it finds the record
      // no longer pending.
      auto until = std::chrono::steady_clock::now() + left;
      tasks_cv_.wait_until(lock, until, [this] { return stopping_; });
    }
    if (stopping_) return;
  }
  {
    std::lock_guard lock(mu_);
    if (attempt->record.status == "pending") {
      attempt->record.status = "expired";
      attempt->record.error = "浏览器登录已超时，请重新登录";
    }
  }
  attempt->server->Close();
}

void Service::FailLogin(const std::shared_ptr<Attempt>& attempt, std::string_view message) {
  std::lock_guard lock(mu_);
  if (attempt->record.status != "pending") return;
  attempt->record.status = "failed";
  attempt->record.error = std::string(message);
}

Result<LoginAttempt> Service::GetLogin(std::string_view login_id) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(strings::TrimSpace(login_id));
  if (it == attempts_.end()) return ErrLoginNotFound();
  return it->second->record;
}

// Cancels only a pending attempt; a completed one is returned unchanged and its session stays. An
// exchange already under way is not aborted, but its result is dropped.
Result<LoginAttempt> Service::CancelLogin(std::string_view login_id) {
  std::shared_ptr<Attempt> attempt;
  LoginAttempt record;
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(strings::TrimSpace(login_id));
    if (it == attempts_.end()) return ErrLoginNotFound();
    attempt = it->second;
    if (attempt->record.status == "pending") {
      attempt->record.status = "canceled";
      attempt->record.error = "Quorvel 登录已取消";
    }
    record = attempt->record;
  }
  attempt->server->Close();
  return record;
}

}  // namespace pluvo::commercialruntime::account
