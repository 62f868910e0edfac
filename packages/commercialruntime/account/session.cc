// Construction, the stored session and its refresh, the credentials handed out, sign-out,
// the billing snapshot and the account links.
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/internal.h"
#include "packages/commercialruntime/account/web_text.h"

namespace pluvo::commercialruntime::account {

// Keeps the session in the store and hands out its tokens. No copy is held in memory: callers lock
// mu_, load and validate the stored value, and mostly go through LoadFreshLocked, which refreshes
// a token about to expire. Methods ending in Locked expect mu_ to be held already.
// session_revision_ rises on sign-in and when the session is cleared but not on refresh, so a
// Credential survives a new token yet not a new sign-in. Background threads belong to StartTask
// under tasks_mu_ and are joined by the destructor.
const Error& ErrSignInExpired() {
  static const Error err = Sentinel("Quorvel 登录已失效，请重新登录", ErrorKind::kDenied);
  return err;
}

const Error& ErrLoginNotFound() {
  static const Error err = Sentinel("Quorvel 登录任务不存在", ErrorKind::kNotFound);
  return err;
}

// Null when the error carries no RemoteError, as with a failed connection. Use the pointer only
// while err is alive.
const RemoteError* AsRemoteError(const Error& err) { return As<RemoteError>(err); }

namespace internal {

// The text is copied first because message is moved into the payload within the same call, where
// argument order is not fixed.
Error NewRemoteError(std::string message, int status) {
  std::string text = message;
  return WithPayload(std::move(text), RemoteError{.message = std::move(message), .status = status});
}

// Applied to stored values and to the service's answers alike. It checks that the times can be
// read, not that they lie ahead; expiry is judged by the callers.
bool ValidStoredSession(const Service::StoredSession& s) {
  return !strings::TrimSpace(s.access_token).empty() &&
         !strings::TrimSpace(s.refresh_token).empty() && !strings::TrimSpace(s.user.id).empty() &&
         !strings::TrimSpace(s.user.email).empty() && s.token_type == "Bearer" &&
         ParseRFC3339(s.expires_at).ok() && ParseRFC3339(s.refresh_expires_at).ok();
}

}  // namespace internal

namespace {

constexpr auto kRefreshAhead = std::chrono::seconds(60);

}  // namespace

// The result ends in exactly one slash: a path of "/app//" becomes "/app/" and an empty one "/".
// Relative references such as "desktop/authorize" rely on it, since the last segment of a base
// without the slash would be replaced.
Result<std::string> NormalizeBaseURL(std::string_view raw) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(raw));
  if (!parsed.ok() || parsed->host.empty()) return Error("Quorvel 账号地址无效");
  URL u = std::move(parsed).value();
  if (u.user.has_value() || !u.raw_query.empty() || u.force_query || !u.fragment.empty() ||
      (u.scheme != "http" && u.scheme != "https")) {
    return Error("Quorvel 账号地址必须为不带凭据、查询参数或片段的 HTTP(S) 服务地址");
  }
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.path = path + "/";
  // The encoded form belongs to the path before trimming and is dropped so the two cannot
  // disagree.
  u.raw_path.clear();
  return u.String();
}

// A blank service address is accepted: the object is built, and remote calls then report that the
// service is not configured. An address that is given but malformed fails here.
Result<std::unique_ptr<Service>> Service::New(Options options) {
  std::string api_base;
  if (!strings::TrimSpace(options.api_base_url).empty()) {
    PLUVO_ASSIGN_OR_RETURN(api_base, NormalizeBaseURL(options.api_base_url));
  }
  std::string web_text = strings::TrimSpaceCopy(options.web_base_url);
  // Without a web address of its own, the service address serves for the browser pages too.
  if (web_text.empty()) web_text = options.api_base_url;
  std::string web_base;
  if (!web_text.empty()) {
    PLUVO_ASSIGN_OR_RETURN(web_base, NormalizeBaseURL(web_text));
  }
  // options is moved last, after both addresses have been read from it.
  std::unique_ptr<Service> svc(new Service(std::move(options)));
  svc->api_base_ = std::move(api_base);
  svc->web_base_ = std::move(web_base);
  return svc;
}

// Without a client from the options, two are made that differ in their timeout; a given client
// serves both roles.
Service::Service(Options options) : options_(std::move(options)) {
  client_ = options_.client;
  if (!client_) {
    client_ = std::make_shared<const httpclient::Client>(
        httpclient::ClientOptions{.timeout = std::chrono::seconds(30), .transport = nullptr});
    upstream_client_ = std::make_shared<const httpclient::Client>(
        httpclient::ClientOptions{.timeout = std::chrono::milliseconds(0), .transport = nullptr});
  } else {
    upstream_client_ = client_;
  }
  std::tie(tasks_ctx_, cancel_tasks_) = WithCancel(Context::Background());
}

// Order matters: refuse new tasks, then wake each kind of running task, then join. Cancelling the
// context ends exchanges, the notify ends WatchExpiry, and closing the servers ends Serve; a join
// before these could wait for a whole login.
Service::~Service() {
  std::vector<std::shared_ptr<internal::CallbackServer>> servers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, attempt] : attempts_) servers.push_back(attempt->server);
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Set under the lock StartTask checks it with, so no thread can be added after the swap and be
    // missed by the join.
    stopping_ = true;
    tasks.swap(tasks_);
  }
  cancel_tasks_();
  tasks_cv_.notify_all();
  for (const auto& server : servers) {
    if (server) server->Close();
  }
  // Joined with neither lock held, because a finishing task may still need mu_.
  for (Task& t : tasks) t.thread.join();
}

Time Service::Now() const { return options_.now ? options_.now() : Time::Now(); }

// The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise hash alike.
// Including api_base_ gives the same account a different key on another service.
std::string Service::SourceKey(std::string_view account_id, std::string_view purpose) const {
  std::string parts = api_base_;
  parts.push_back('\0');
  parts.append(account_id);
  parts.push_back('\0');
  parts.append(purpose);
  return "quorvel-benefit-" + crypto::Sha256Hex(parts);
}

// An unreadable time counts as expiring. The limit is inclusive: with a span of 60 seconds, a
// token ending in exactly 60 seconds is already due, one ending in 61 is not.
bool Service::ExpiresWithin(const StoredSession& session, std::chrono::seconds span) const {
  Result<Time> expires = ParseRFC3339(session.expires_at);
  return !expires.ok() || !expires->After(Now().Add(span));
}

// An error means the store could not be read; an empty optional means signed out, which covers a
// missing store, a blank value and an unusable one.
Result<std::optional<Service::StoredSession>> Service::LoadSessionLocked(const Context&) {
  if (!options_.store) return std::optional<StoredSession>();
  Result<StoredValue> stored = options_.store->Get(kSessionKey);
  if (!stored.ok()) return Errorf("loading Quorvel session: %w", stored.error());
  if (strings::TrimSpace(stored->value).empty()) return std::optional<StoredSession>();
  StoredSession session;
  bool usable = !json::Unmarshal(stored->value, &session, {.allow_unknown_fields = true}) &&
                internal::ValidStoredSession(session);
  if (usable) {
    Result<Time> refresh_expires = ParseRFC3339(session.refresh_expires_at);
    // Only the refresh token's expiry decides here. A session whose access token has run out is
    // still returned, because RefreshSessionLocked can renew it.
    usable = refresh_expires.ok() && refresh_expires->After(Now());
  }
  if (!usable) {
    // A failed clear is ignored, since the next load would reject the same value again.
    options_.store->Clear(kSessionKey).Ignore();
    return std::optional<StoredSession>();
  }
  return std::optional<StoredSession>(std::move(session));
}

// Leaves session_revision_ alone: a refresh keeps the revision, while FinishLogin raises it itself
// after a new sign-in.
Error Service::SaveSessionLocked(const StoredSession& session) {
  if (!options_.store) return Error("Quorvel 登录状态存储不可用");
  Result<std::string> encoded = json::MarshalChecked(session);
  if (!encoded.ok()) return Errorf("encoding Quorvel session: %w", encoded.error());
  if (Error err = options_.store->Set(kSessionKey, *encoded)) {
    return Errorf("saving Quorvel session: %w", err);
  }
  return Error();
}

Error Service::ClearSessionLocked() {
  // Raised before the store is touched, so earlier credentials stop working even if clearing
  // fails.
  ++session_revision_;
  if (!options_.store) return Error();
  if (Error err = options_.store->Clear(kSessionKey)) {
    return Errorf("clearing Quorvel session: %w", err);
  }
  return Error();
}

// mu_ stays held during the request. Other callers wait and then load the new tokens, instead of
// sending the same refresh token a second time.
Result<Service::StoredSession> Service::RefreshSessionLocked(const Context& ctx,
                                                             const StoredSession& session) {
  json::Raw data;
  Error err = PostRemote(
      ctx, "/api/v1/desktop-auth/sessions/refresh",
      json::Marshal(std::map<std::string, std::string>{{"refreshToken", session.refresh_token}}),
      "", &data);
  if (err) {
    const RemoteError* remote = AsRemoteError(err);
    // Only 401 and 403 mean the refresh token was refused and end the session. Network failures
    // and other statuses keep it stored, so a later call can try again.
    if (remote != nullptr && (remote->status == 401 || remote->status == 403)) {
      ClearSessionLocked().Ignore();
      return ErrSignInExpired();
    }
    return err;
  }
  StoredSession fresh;
  if (internal::DecodeData(data.text(), &fresh) || !internal::ValidStoredSession(fresh)) {
    return Error("Quorvel 返回的登录状态无效，请重新登录");
  }
  // Saved before it is returned: a token that could not be stored is not handed out, and the
  // caller gets the storage error.
  PLUVO_TRY(SaveSessionLocked(fresh));
  return fresh;
}

Result<std::optional<Service::StoredSession>> Service::LoadFreshLocked(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadSessionLocked(ctx));
  if (session && ExpiresWithin(*session, kRefreshAhead)) {
    PLUVO_ASSIGN_OR_RETURN(StoredSession fresh, RefreshSessionLocked(ctx, *session));
    session = std::move(fresh);
  }
  return session;
}

// An empty optional means signed out. Public drops the tokens, so the caller sees the user and the
// expiry but cannot make requests with them.
Result<std::optional<Session>> Service::GetSession(const Context& ctx) {
  // The web target's session is the browser's own with the business service.
  if (options_.web_mode) return WebSession(ctx);
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadFreshLocked(ctx));
  if (!session) return std::optional<Session>();
  return std::optional<Session>(session->Public());
}

// Revision, token and user are read under one lock, so they describe the same session and can be
// checked later by WithCredential.
Result<Credential> Service::CurrentCredential(const Context& ctx) {
  if (options_.web_mode) return ErrSignInExpired();
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadFreshLocked(ctx));
  if (!session) return ErrSignInExpired();
  return Credential{.revision = session_revision_,
                    .access_token = session->access_token,
                    .subject_id = session->user.id};
}

// For a caller whose token the service turned down. If two callers fail with token A, the first
// refreshes to B; the second finds B stored, which differs from A, and gets B without another
// request.
Result<Credential> Service::RefreshRejected(const Context& ctx, std::string_view token) {
  if (options_.web_mode || strings::TrimSpace(token).empty()) return ErrSignInExpired();
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadSessionLocked(ctx));
  if (!session) return ErrSignInExpired();
  // A token other than the stored one was replaced by another caller's refresh already.
  if (session->access_token == token || ExpiresWithin(*session, kRefreshAhead)) {
    PLUVO_ASSIGN_OR_RETURN(StoredSession fresh, RefreshSessionLocked(ctx, *session));
    session = std::move(fresh);
  }
  return Credential{.revision = session_revision_,
                    .access_token = session->access_token,
                    .subject_id = session->user.id};
}

// Runs fn with mu_ held, so no sign-out or account change can fall between the check and the work.
// fn must therefore not call methods that take mu_. The token is not compared, so a refresh since
// the credential was issued does no harm.
Error Service::WithCredential(const Credential& cred, const std::function<Error()>& fn) {
  if (options_.web_mode) return ErrSignInExpired();
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session,
                         LoadSessionLocked(Context::Background()));
  if (!session || session->user.id != cred.subject_id || session_revision_ != cred.revision) {
    return ErrSignInExpired();
  }
  return fn();
}

// An empty string means signed out, while an error means the session could not be loaded or
// refreshed; AccessToken turns the first case into ErrSignInExpired.
Result<std::string> Service::AccessTokenOrAnonymous(const Context& ctx) {
  if (options_.web_mode) return ErrSignInExpired();
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadFreshLocked(ctx));
  return session ? session->access_token : std::string();
}

Result<std::string> Service::AccessToken(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::string token, AccessTokenOrAnonymous(ctx));
  if (token.empty()) return ErrSignInExpired();
  return token;
}

// Called after an answer arrives, to confirm it still belongs to the stored session. It compares
// the token text and never refreshes, since a refresh would itself replace the token being
// checked.
Error Service::RequireCurrentAccountToken(const Context& ctx, std::string_view token) {
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadSessionLocked(ctx));
  if (!session || session->access_token != token) return ErrSignInExpired();
  return Error();
}

Error Service::Logout(const Context& ctx) {
  if (options_.web_mode) return WebLogout(ctx);
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<StoredSession> session, LoadSessionLocked(ctx));
  if (session && !api_base_.empty()) {
    // The local sign-out never waits on the revocation's outcome.
    json::Raw ignored;
    // The request runs to its end under mu_, but its result is ignored: the session is cleared
    // below whether or not the service accepted the revocation.
    PostRemote(
        ctx, "/api/v1/desktop-auth/sessions/revoke",
        json::Marshal(std::map<std::string, std::string>{{"refreshToken", session->refresh_token}}),
        "", &ignored)
        .Ignore();
  }
  return ClearSessionLocked();
}

Result<json::Raw> Service::CommercialAccount(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::string source, CurrentBenefitSource(ctx));
  if (options_.web_mode) {
    return AccountRead(ctx, "/api/v1/account/benefit-snapshot?source=" + QueryEscape(source));
  }
  PLUVO_ASSIGN_OR_RETURN(std::string token, AccessToken(ctx));
  json::Raw data;
  PLUVO_TRY(GetRemote(ctx, "/api/v1/account/benefit-snapshot?source=" + QueryEscape(source), token,
                      &data));
  // Checked before the data is looked at, so an answer fetched for a previous session is never
  // returned.
  PLUVO_TRY(RequireCurrentAccountToken(ctx, token));
  // Only checks that the data is JSON at all; its fields are passed on as they came.
  if (strings::TrimSpace(data.text()).empty() || !json::Parse(data.text()).ok()) {
    return Error("Commercial account 响应不符合 Pluvo v1 契约");
  }
  return data;
}

// In web mode the links are bare paths for the browser to resolve; otherwise they are full
// addresses built on web_base_.
Result<AccountLinks> Service::Links() const {
  if (options_.web_mode) {
    return AccountLinks{.prompt_pack_publish_url = "/account#promptPacks",
                        .recharge_url = "/account?appId=pluvo#recharge",
                        .subscription_url = "/pluvo/pricing"};
  }
  if (web_base_.empty()) return Error("Quorvel 账号服务尚未配置");
  PLUVO_ASSIGN_OR_RETURN(URL base, ParseURL(web_base_));
  PLUVO_ASSIGN_OR_RETURN(URL subscription, internal::ResolveOn(base, "/pluvo/pricing"));
  PLUVO_ASSIGN_OR_RETURN(URL recharge, internal::ResolveOn(base, "/account?appId=pluvo#recharge"));
  PLUVO_ASSIGN_OR_RETURN(URL publish, internal::ResolveOn(base, "/account#promptPacks"));
  return AccountLinks{.prompt_pack_publish_url = publish.String(),
                      .recharge_url = recharge.String(),
                      .subscription_url = subscription.String()};
}

// Also collects threads that have ended, so tasks_ does not grow with each login. On error the
// task has not run, and the caller must do the work itself or undo its preparations.
Error Service::StartTask(std::function<void()> task) {
  std::vector<Task> finished;
  Error err;
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return Error("Quorvel 账号服务正在关闭", ErrorKind::kUnavailable);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // Moved out before the erase, because destroying a std::thread that is still joinable ends
        // the program.
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Started while tasks_mu_ is held, so the destructor cannot take the list between the start
    // and the push_back and miss this thread.
    Result<std::thread> thread = StartThread<std::thread>([task = std::move(task), done] {
      task();
      // Set as the thread's last step, so a join on a finished task is short. A task that itself
      // calls StartTask still has done unset and therefore never joins itself.
      done->store(true);
    });
    if (thread.ok()) {
      tasks_.push_back(Task{.thread = std::move(*thread), .done = done});
    } else {
      err = thread.error();
    }
  }
  for (Task& t : finished) t.thread.join();
  return err;
}

}  // namespace pluvo::commercialruntime::account
