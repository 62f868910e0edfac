// The online account: the user's sign-in to the online business service, kept in the
// application's credential store, refreshed shortly before it expires and handed to the
// other online clients as a credential; the account's usage, reference uploads and billing
// sources.
//
// On the desktop the user signs in through the system browser: BeginLogin opens a one-shot
// callback server on the loopback interface and answers the page to open; the browser comes
// back to it with an authorization code, which is exchanged (with the PKCE verifier) for a
// session.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<account::Service> svc,
//                          account::Service::New({.api_base_url = base, .store = store}));
//   PLUVO_ASSIGN_OR_RETURN(account::LoginAttempt attempt, svc->BeginLogin(ctx, "login"));
//   // ... the user signs in in the browser ...
//   PLUVO_ASSIGN_OR_RETURN(account::Credential cred, svc->CurrentCredential(ctx));
//
// Tokens, the PKCE verifier and the authorization code never appear in an error text or an
// answer; the stored record goes only to the given credential store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::commercialruntime::account {

// The credential store key of the signed-in session.
inline constexpr std::string_view kSessionKey = "quorvel_account_session";
// Reference files may hold 1 byte to this many.
inline constexpr int64_t kMaxReferenceBytes = 209715200;

// Not signed in, signed out or switched while a call ran; callers test it with Is.
const Error& ErrSignInExpired();
// No sign-in attempt under that id.
const Error& ErrLoginNotFound();
// No usable billing source is selected; callers test it with BenefitSourceRequired.
const Error& ErrBenefitSourceRequired();
bool BenefitSourceRequired(const Error& err);

// A failure the business service answered: its message and the HTTP status.
struct RemoteError {
  std::string message;
  int status = 0;
};
// The remote error in err, or nullptr.
const RemoteError* AsRemoteError(const Error& err);

// Where the session is kept (the application's credential store).
struct StoredValue {
  std::string value;   // empty when the key is missing
  std::string source;  // where the value came from; not used here
};
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual Error Clear(std::string_view key) = 0;
  [[nodiscard]] virtual Result<StoredValue> Get(std::string_view key) = 0;
  [[nodiscard]] virtual Error Set(std::string_view key, std::string_view value) = 0;
};

struct User {
  std::string id;  // the account's subject id
  std::optional<std::string> name;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> image;

  bool operator==(const User&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &User::id), json::Field("name", &User::name),
      json::Field("email", &User::email), json::Field("emailVerified", &User::email_verified),
      json::Field("image", &User::image));
};

struct Session {
  std::string session_key;
  std::string expires_at;  // RFC 3339
  User user;

  bool operator==(const Session&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionKey", &Session::session_key, json::kOmitEmpty),
      json::Field("expiresAt", &Session::expires_at), json::Field("user", &Session::user));
};

// What the online clients are handed: the sign-in generation and its token.
struct Credential {
  uint64_t revision = 0;
  std::string access_token;
  std::string subject_id;
};

struct LoginAttempt {
  std::string auth_url;
  std::string error;
  std::string login_id;
  std::string status;  // "pending", "completed", "failed", "expired" or "canceled"

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("authUrl", &LoginAttempt::auth_url, json::kOmitEmpty),
                      json::Field("error", &LoginAttempt::error, json::kOmitEmpty),
                      json::Field("loginId", &LoginAttempt::login_id),
                      json::Field("status", &LoginAttempt::status));
};

struct AccountLinks {
  std::string prompt_pack_publish_url;
  std::string recharge_url;
  std::string subscription_url;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("promptPackPublishUrl", &AccountLinks::prompt_pack_publish_url),
                      json::Field("rechargeUrl", &AccountLinks::recharge_url),
                      json::Field("subscriptionUrl", &AccountLinks::subscription_url));
};

struct BenefitSourceOption {
  std::string key;
  std::string name;
  std::string role;
  bool available = false;
  std::optional<std::string> reason;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("key", &BenefitSourceOption::key),
                      json::Field("name", &BenefitSourceOption::name),
                      json::Field("role", &BenefitSourceOption::role),
                      json::Field("available", &BenefitSourceOption::available),
                      json::Field("reason", &BenefitSourceOption::reason));
};

struct BenefitSources {
  std::string selected;
  std::vector<BenefitSourceOption> options;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("selected", &BenefitSources::selected),
                      json::Field("options", &BenefitSources::options));
};

struct ReferenceUploadRequest {
  std::string content_type;
  std::string filename;
  std::string kind;
  std::string source_path;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("contentType", &ReferenceUploadRequest::content_type),
                      json::Field("filename", &ReferenceUploadRequest::filename),
                      json::Field("kind", &ReferenceUploadRequest::kind),
                      json::Field("sourcePath", &ReferenceUploadRequest::source_path));
};

// The web target: the browser response being prepared, whose Set-Cookie lines the business
// service's cookie updates are merged into.
class WebResponseHeader {
 public:
  virtual ~WebResponseHeader() = default;
  virtual std::vector<std::string> SetCookies() const = 0;
  virtual void ReplaceSetCookies(const std::vector<std::string>& lines) = 0;
};

// The session a browser request's cookie resolved to, asked for once for the whole request, so
// that its account check, billing source and model credential cost one lookup; the account's
// billing sources likewise. The web middleware gives each browser request one and ends it once
// the request is answered. A long-lived answer's re-check binds a record without one: it always
// asks, so a sign-out reaches it.
class WebSessionMemo {
 public:
  // The request's own steps ask from now on.
  void End();
  // For work the request starts that outlives it (an agent run): a memo that answers what the
  // request verified, its session and billing sources, until that session expires, and asks on
  // every read after, keeping nothing. Of a request that verified nobody it always asks.
  [[nodiscard]] std::shared_ptr<WebSessionMemo> Carry();
  // Whether this memo was carried from a request (Carry).
  bool carried() const { return carried_; }

 private:
  friend class Service;
  std::mutex ask_mu_;          // held while the first read of the session asks
  std::mutex sources_ask_mu_;  // held while the first read of the billing sources asks
  std::mutex mu_;
  bool carried_ = false;
  bool ended_ = false;
  bool kept_ = false;
  std::optional<Session> session_;  // none: nobody is signed in with the cookie
  Time expires_at_;
  std::optional<json::Raw> sources_;  // the billing source listing's data, once read
};

// The browser request the web target's account calls act for: its Cookie header unchanged,
// its origin, and its response's header (may be null: cookie updates are then dropped).
struct WebRequest {
  std::string cookie;
  std::string origin;
  std::shared_ptr<WebResponseHeader> header;
  // Null: every session read asks the business service.
  std::shared_ptr<WebSessionMemo> session;
};
[[nodiscard]] Context WithWebRequest(const Context& ctx, WebRequest request);
// The record ctx carries, or nullptr.
[[nodiscard]] const WebRequest* WebRequestFrom(const Context& ctx);

// The HTTP status of a refused agent credential request ("Web Agent authorization
// unavailable"; 0 when it was not sent), or -1 when err is no such refusal.
[[nodiscard]] int WebAgentAuthorizationStatus(const Error& err);

// The web target's generation request failed before it was sent (safe to send again).
[[nodiscard]] bool WebRequestNotSent(const Error& err);

// existing followed by fresh, one line per cookie (name, lower-cased domain without a leading
// dot, path, partitioned): the last line received, at the place of the first; lines that do
// not parse pass unchanged.
std::vector<std::string> MergeSetCookies(const std::vector<std::string>& existing,
                                         const std::vector<std::string>& fresh);

struct Options {
  bool web_mode = false;
  std::string api_base_url;
  std::string web_base_url;  // empty: the API base
  // Null: a client whose requests end after 30 seconds.
  std::shared_ptr<const httpclient::Client> client;
  // Null: the wall clock.
  std::function<Time()> now;
  std::shared_ptr<CredentialStore> store;  // may be null
  // Limit of an upload's whole transfer; each 30 seconds without progress ends it sooner.
  std::chrono::milliseconds upload_timeout = std::chrono::minutes(10);
};

// The base URL in normal form: HTTP(S), no user, query or fragment, the path ending in one
// "/".
[[nodiscard]] Result<std::string> NormalizeBaseURL(std::string_view raw);

// The effective billing source of options given the preferred key: the preferred one when
// usable, else "personal", else the smallest usable key; empty when none is usable.
std::string DefaultBenefitSource(const std::vector<BenefitSourceOption>& options,
                                 std::string_view preferred);

// One per process; every operation is safe to call from many threads.
class Service {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sign-in in the browser.
  [[nodiscard]] Result<LoginAttempt> BeginLogin(const Context& ctx, std::string_view intent);
  [[nodiscard]] Result<LoginAttempt> GetLogin(std::string_view login_id);
  [[nodiscard]] Result<LoginAttempt> CancelLogin(std::string_view login_id);

  // The signed-in session, refreshed when due; none when nobody is signed in.
  [[nodiscard]] Result<std::optional<Session>> GetSession(const Context& ctx);
  [[nodiscard]] Result<Credential> CurrentCredential(const Context& ctx);
  // After the service refused token: a refreshed credential, or the current one when another
  // caller refreshed already.
  [[nodiscard]] Result<Credential> RefreshRejected(const Context& ctx, std::string_view token);
  // Runs fn only while cred still belongs to the current sign-in, holding the session lock:
  // fn must not call back into this service.
  [[nodiscard]] Error WithCredential(const Credential& cred, const std::function<Error()>& fn);
  [[nodiscard]] Error Logout(const Context& ctx);
  // The billing snapshot of the current source, as the service sent it.
  [[nodiscard]] Result<json::Raw> CommercialAccount(const Context& ctx);
  [[nodiscard]] Result<AccountLinks> Links() const;

  // Usage reads, passed through as the service sent them.
  [[nodiscard]] Result<json::Raw> Usage(const Context& ctx, std::string_view days,
                                        std::string_view source = "", std::string_view member = "");
  [[nodiscard]] Result<json::Raw> UsageTasks(const Context& ctx, std::string_view page,
                                             std::string_view page_size,
                                             std::string_view source = "",
                                             std::string_view member = "");
  // Uploads a reference file to the address the service signs; the readable URL.
  [[nodiscard]] Result<std::string> UploadReference(const Context& ctx,
                                                    const ReferenceUploadRequest& request);

  // Billing sources.
  [[nodiscard]] Result<BenefitSources> ListBenefitSources(const Context& ctx);
  [[nodiscard]] Result<std::string> CurrentBenefitSource(const Context& ctx);
  [[nodiscard]] Error SelectBenefitSource(const Context& ctx, std::string_view key);
  // The source pinned to an operation at its first request.
  [[nodiscard]] Result<std::string> OperationBenefitSource(const Context& ctx,
                                                           std::string_view account_id,
                                                           std::string_view operation_key);

  // The web target's short-lived credentials. The identity under which the online gateway
  // client may send a generation for the account: the marker "web-generation" in place of a
  // token, which OpenWebGenerationRequest fetches per request.
  [[nodiscard]] Result<Credential> WebGenerationIdentity(const Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view operation_id);
  // Opens the lease of one generation operation; again with the same parameters while the
  // lease holds costs no remote call, with others fails.
  [[nodiscard]] Error PrepareWebGeneration(const Context& ctx, std::string_view account_id,
                                           std::string_view operation_id,
                                           std::string_view project_id, std::string_view model,
                                           std::string_view kind, std::string_view request_digest,
                                           int count);
  // Removes the operation's lease with its token, for an operation that never ran (its
  // submission ended before the execution existed). A lease that is not there, or a target
  // that keeps none, is nothing to remove.
  [[nodiscard]] Error DiscardWebGeneration(std::string_view account_id,
                                           std::string_view operation_id);
  // Sends one gateway request with a credential for this request alone; the answer goes to
  // sink. A failure before the request left carries the not-sent mark (WebRequestNotSent).
  [[nodiscard]] Error OpenWebGenerationRequest(const Context& ctx, std::string_view account_id,
                                               std::string_view operation_id,
                                               std::string_view base_url, std::string_view method,
                                               std::string_view path, int slot,
                                               const httpclient::Headers& header, std::string body,
                                               httpclient::ResponseSink& sink);
  // Sends one model request of an agent run (or a model listing) to the model service with a
  // credential the business service issues for this account and run; nothing of the browser's
  // goes upstream. A refused credential request fails with WebAgentAuthorizationStatus set.
  // The answer goes to answer as it arrives (a model's stream is never held here); the result
  // is its head.
  [[nodiscard]] Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view account_id, std::string_view session_id,
      std::string_view run_id, std::string_view base_url, std::string_view method,
      std::string_view path, const httpclient::Headers& header, std::string body,
      const httpclient::StreamHandler& answer);
  // The credential store key of a generation lease: "quorvel-web-generation-" and a digest.
  std::string GenerationLeaseKey(std::string_view account_id, std::string_view operation_id) const;

  // The credential store key of a preference: "quorvel-benefit-" and a digest.
  std::string SourceKey(std::string_view account_id, std::string_view purpose) const;

  // Defined in internal.h, for the package's own files.
  struct StoredSession;
  struct Attempt;

 private:
  explicit Service(Options options);

  // Session, with mu_ held.
  Result<std::optional<StoredSession>> LoadSessionLocked(const Context& ctx);
  Error SaveSessionLocked(const StoredSession& session);
  Error ClearSessionLocked();
  Result<StoredSession> RefreshSessionLocked(const Context& ctx, const StoredSession& session);
  Result<std::optional<StoredSession>> LoadFreshLocked(const Context& ctx);
  bool ExpiresWithin(const StoredSession& session, std::chrono::seconds span) const;

  Result<std::string> AccessTokenOrAnonymous(const Context& ctx);
  Result<std::string> AccessToken(const Context& ctx);
  Error RequireCurrentAccountToken(const Context& ctx, std::string_view token);

  // Sign-in internals.
  Result<std::string> BrowserURL(std::string_view verification_uri, std::string_view intent) const;
  void HandleCallback(const std::shared_ptr<Attempt>& attempt, std::string_view code);
  void FinishLogin(const std::shared_ptr<Attempt>& attempt, std::string code);
  void WatchExpiry(const std::shared_ptr<Attempt>& attempt);
  void FailLogin(const std::shared_ptr<Attempt>& attempt, std::string_view message);
  // Runs task on a thread of its own; the error when none could be started (or the
  // service is stopping, when task is dropped).
  [[nodiscard]] Error StartTask(std::function<void()> task);

  // Remote calls.
  Result<std::string> Resolve(std::string_view path) const;
  Error GetRemote(const Context& ctx, std::string_view path, std::string_view token,
                  json::Raw* out);
  Error PostRemote(const Context& ctx, std::string_view path, std::string body,
                   std::string_view token, json::Raw* out);
  Error DoRemote(const Context& ctx, const httpclient::Request& request, json::Raw* out);
  Error PostRemoteOrDirect(const Context& ctx, std::string_view path, std::string body,
                           std::string_view token, json::Raw* out);
  Result<json::Raw> AccountRead(const Context& ctx, std::string_view path_and_query);

  // The web target: calls forwarded with the browser's cookie and origin.
  Result<httpclient::Response> WebSend(const Context& ctx, std::string_view method,
                                       std::string_view path, std::string body);
  // Through the request's memo when its record carries one.
  Result<std::optional<Session>> WebSession(const Context& ctx);
  Result<std::optional<Session>> AskWebSession(const Context& ctx, Time* expires_at);
  Error WebLogout(const Context& ctx);
  Result<json::Raw> WebAccountRead(const Context& ctx, std::string_view path_and_query);
  // The billing source listing, through the request's memo when its record carries one.
  Result<json::Raw> WebBenefitSources(const Context& ctx);
  struct WebLease;
  Result<WebLease> ValidLease(std::string_view account_id, std::string_view operation_id);
  Result<std::string> WebCredentialToken(const httpclient::Response& response,
                                         std::string_view account_id, int64_t max_seconds);

  // Billing, with the listing's own lock taken inside.
  Result<BenefitSources> ListBenefitSourcesUnpinned(const Context& ctx);
  Result<std::string> SessionAccount(const Context& ctx);

  Time Now() const;

  Options options_;
  std::string api_base_;  // normalised; empty when not configured
  std::string web_base_;
  std::shared_ptr<const httpclient::Client> client_;
  // For the web target's upstream requests, which only the caller's context bounds.
  std::shared_ptr<const httpclient::Client> upstream_client_;

  std::mutex benefit_mu_;            // taken first
  std::mutex benefit_selection_mu_;  // then this
  std::mutex mu_;                    // then the session lock
  uint64_t session_revision_ = 0;
  std::map<std::string, std::shared_ptr<Attempt>, std::less<>> attempts_;

  // Background tasks (callback servers, expiry watchers, exchanges), ended at destruction.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  bool stopping_ = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // finished ones are joined when the next starts
  Context tasks_ctx_;
  CancelFunc cancel_tasks_;
};

}  // namespace pluvo::commercialruntime::account
