/*
 * Joins an online account service to the server as a runtime extension. ConfigureCommercialEdition
 * wraps a runtime record in a shared CommercialEdition and adds it to the configuration;
 * Initialize then builds the account service over the host's credential store, or keeps the error
 * that account calls return later. In web mode the middleware puts the browser's cookie, its
 * origin and a session memo into the request context, and the credential source reads the account,
 * execution and agent run back out of a context. Initialize has to run before HTTPMiddleware,
 * which picks its variant from web_mode_ at the moment it is called.
 */
#include "services/server/extensions/commercial/edition.h"

#include <optional>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/app/edition.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"

namespace pluvo::extensions::commercial {

namespace account = commercialruntime::account;
namespace core = service::generation::core;

namespace {

// The host's credential store in the shape the account service keeps its records in.
class AccountCredentialStore final : public account::CredentialStore {
 public:
  // A null store is accepted here. Each operation then returns an error instead of dereferencing
  // it.
  explicit AccountCredentialStore(std::shared_ptr<http::router::CredentialStore> store)
      : store_(std::move(store)) {}
  Error Clear(std::string_view key) override {
    if (!store_) return Unavailable();
    return store_->Clear(key);
  }
  Result<account::StoredValue> Get(std::string_view key) override {
    if (!store_) return Unavailable();
    // A failed lookup returns at this line. Otherwise both fields move from the host's record type
    // into the account's own, so neither package has to know the other's type.
    PLUVO_ASSIGN_OR_RETURN(service::settings::StoredCredential got, store_->Get(key));
    return account::StoredValue{.value = std::move(got.value), .source = std::move(got.source)};
  }
  Error Set(std::string_view key, std::string_view value) override {
    if (!store_) return Unavailable();
    return store_->Set(key, value);
  }

 private:
  // One Error serves all three operations, since it also converts to the Result that Get returns.
  static Error Unavailable() { return Error("credential store is unavailable"); }
  std::shared_ptr<http::router::CredentialStore> store_;
};

// The browser response's Set-Cookie lines while the request is answered. Work that keeps the
// request's context beyond its answer reaches no header once the answer is gone.
class ResponseCookies final : public account::WebResponseHeader {
 public:
  // The header is borrowed from the response writer, so Detach has to run before that writer goes
  // away.
  explicit ResponseCookies(httpserver::Headers* header) : header_(header) {}
  std::vector<std::string> SetCookies() const override {
    // Work started by the request may read on another thread while the request ends. The lines are
    // returned as copies, so the caller holds nothing of the header once the lock is released.
    std::lock_guard lock(mu_);
    return header_ ? header_->Values("Set-Cookie") : std::vector<std::string>();
  }
  void ReplaceSetCookies(const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu_);
    if (!header_) return;
    // Adding alone would leave the old lines beside the new ones. The whole set is replaced, and
    // an empty list removes every Set-Cookie line.
    header_->Del("Set-Cookie");
    for (const std::string& line : lines) header_->Add("Set-Cookie", line);
  }
  void Detach() {
    // Taking the same lock makes Detach wait for a read or replacement in progress; later ones
    // find null and do nothing.
    std::lock_guard lock(mu_);
    header_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  httpserver::Headers* header_;
};

// The route families of the edition, in registration order: the marketplace (which builds
// its service), the publisher with teams, then the account.
const std::vector<CommercialRouteRegistrar>& CommercialRouteFamilies() {
  // Built once, on the first call. RegisterRoutes walks it from front to back, so the order here
  // is the order of registration.
  static const std::vector<CommercialRouteRegistrar> families = {
      RegisterCommercialSkillPackRoutes,
      RegisterCommercialAccountRoutes,
  };
  return families;
}

}  // namespace

// ConfigureCommercialEdition passes this through app::Normalize, so a blank or repeated capability
// added here would keep the edition from being configured.
http::router::RuntimeExtensionIdentity CommercialIdentity() {
  return {.name = "commercial",
          .version = std::string(kCommercialRuntimeVersion),
          .capabilities = {"account.session@1", "account.usage@1", "skill.marketplace@1"}};
}

Error CommercialRuntime::Close() {
  std::call_once(closed_, [] {});
  return Error();
}

CommercialEdition::CommercialEdition(http::router::RuntimeExtensionIdentity identity,
                                     std::unique_ptr<CommercialRuntime> runtime)
    : identity_(std::move(identity)), runtime_(std::move(runtime)) {}

Error CommercialEdition::Close() {
  // Closers return nothing, so only the runtime's own Close can make this method fail. A null
  // runtime is skipped.
  for (const std::function<void()>& close : closers_) close();
  if (runtime_) PLUVO_TRY(runtime_->Close());
  return Error();
}

Error CommercialEdition::Initialize(const http::router::RuntimeExtensionHost& host) {
  // The mode and addresses are kept before the account service is tried, so they hold even when it
  // cannot be built.
  web_mode_ = host.web_mode;
  web_origin_ = host.web_origin;
  marketplace_base_url_ = strings::TrimSpaceCopy(host.kolvane_api_base_url);
  // An API base of three spaces trims to empty and gives way to the web base, which is taken
  // untrimmed. The account service below still receives both addresses exactly as the host gave
  // them.
  if (marketplace_base_url_.empty()) marketplace_base_url_ = host.kolvane_base_url;
  Result<std::unique_ptr<account::Service>> built = account::Service::New({
      .web_mode = host.web_mode,
      .api_base_url = host.kolvane_api_base_url,
      .web_base_url = host.kolvane_base_url,
      .client = nullptr,
      .now = nullptr,
      .store = std::make_shared<AccountCredentialStore>(host.credential_store),
  });
  // Account() looks at this error before it looks at the service, so one left over from an earlier
  // call would hide a service built now.
  account_error_ = Error();
  if (built.ok()) {
    account_ = std::move(built).value();
  } else {
    // The prefix becomes part of the message that account operations return, and the tests compare
    // that text whole.
    account_error_ = Errorf("initializing Quorvel account service: %w", built.error());
    Log().Warn("Quorvel account unavailable; local workspace startup continues",
               {{"error", account_error_}});
  }
  return Error();
}

void CommercialEdition::RegisterRoutes(httpserver::Router& engine,
                                       const http::router::RuntimeExtensionServices& services) {
  for (const CommercialRouteRegistrar& family : CommercialRouteFamilies()) {
    family(*this, engine, services);
  }
}

httpserver::Middleware CommercialEdition::HTTPMiddleware() {
  if (!web_mode_) {
    // The desktop passes every request on unchanged.
    return [](httpserver::Request&, httpserver::ResponseWriter&, const httpserver::Next& next) {
      next();
    };
  }
  // Weak, so a router that keeps this middleware does not keep the edition alive. weak_from_this
  // is empty unless a shared_ptr owns the edition, and then requests would pass on with no sign-in
  // bound.
  std::weak_ptr<CommercialEdition> self = weak_from_this();
  return [self](httpserver::Request& req, httpserver::ResponseWriter& w,
                const httpserver::Next& next) {
    std::shared_ptr<CommercialEdition> edition = self.lock();
    if (!edition) return next();
    std::string cookie;
    // Only the first Cookie line counts; a request without one goes on with an empty cookie.
    if (std::vector<std::string> sent = req.Header().Values("Cookie"); !sent.empty()) {
      cookie = sent.front();
    }
    std::string origin = req.Header().Get("Origin");
    if (origin.empty()) origin = edition->web_origin_;
    if (origin.empty()) origin = (req.TLS() ? "https://" : "http://") + req.Host();
    // Shared, because contexts derived from this request can outlive the function while the header
    // they point to does not.
    auto cookies = std::make_shared<ResponseCookies>(&w.Header());
    // Every step of this request reads the session its cookie resolves to from here.
    auto session = std::make_shared<account::WebSessionMemo>();
    Context ctx = account::WithWebRequest(
        req.Context(), {.cookie = cookie, .origin = origin, .header = cookies, .session = session});
    // Work that outlives the request keeps the browser's sign-in, with a header of its own, and
    // acts on the session this request verified until that session expires.
    ctx = domain::WithAccountRunBinder(ctx, [cookie, origin, session](const Context& run) {
      // Carry() runs when a run is bound, not when the request arrives, and that may be after
      // End(). No header is passed, so the run cannot change the cookies of this answer.
      return account::WithWebRequest(
          run, {.cookie = cookie, .origin = origin, .session = session->Carry()});
    });
    // Long-lived answers ask again, on a context of their own (never this request's kept
    // session), whether the browser is still signed in to the same account. Work this request
    // started answers from the session it carries.
    ctx = domain::WithAccountVerifier(ctx, [self, cookie, origin](const Context& check) -> Error {
      // The check may sit in a context long after the request, so it holds the edition weakly and
      // fails once the edition is gone.
      std::shared_ptr<CommercialEdition> held = self.lock();
      if (!held) return Error("account session is no longer valid");
      const account::WebRequest* bound = account::WebRequestFrom(check);
      // Three things must hold: the context has this browser's cookie, it has a session, and that
      // session was carried over by the binder. In any other case the lookup below gets a fresh
      // web request without a memo, so an old sign-in cannot answer for the present one.
      const bool carried = bound != nullptr && bound->cookie == cookie && bound->session &&
                           bound->session->carried();
      Result<std::string> id = held->WebAccountID(
          carried ? check : account::WithWebRequest(check, {.cookie = cookie, .origin = origin}));
      if (!id.ok()) return id.error();
      // An empty id means nobody is signed in. It is tested by itself because two empty ids would
      // compare equal.
      if (id->empty() || *id != domain::AccountID(check)) {
        return Error("account session is no longer valid");
      }
      return Error();
    });
    // Set before next(), since handlers take the account bindings from the request's context.
    req.SetContext(std::move(ctx));
    next();
    // Holds shared pointers and not the writer, so it can run after this function has returned. It
    // is either handed to AfterAnswer for a deferred answer or called at once.
    auto end = [cookies, session] {
      cookies->Detach();
      session->End();
    };
    // An answer given once the body has arrived keeps the session and its cookies until then.
    if (w.Deferred()) return w.AfterAnswer(end);
    end();
  };
}

Result<commercialruntime::account::Service*> CommercialEdition::Account() const {
  // The kept failure comes before the null check, so a service that failed to build and one never
  // initialised give different messages. The pointer stays owned by the edition and is valid only
  // as long as it.
  if (account_error_) return account_error_;
  if (!account_) return Error("Quorvel 账号服务未初始化");
  return account_.get();
}

Error CommercialEdition::AccountUnavailable() const {
  Result<account::Service*> service = Account();
  return service.ok() ? Error() : service.error();
}

Result<std::string> CommercialEdition::WebAccountID(const Context& request_context) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, Account());
  PLUVO_ASSIGN_OR_RETURN(std::optional<account::Session> session,
                         service->GetSession(request_context));
  // Signed out is a success with an empty id; an error means that the lookup itself failed.
  if (!session) return std::string();
  return session->user.id;
}

std::shared_ptr<core::QuorvelCredentialSource> CommercialEdition::QuorvelCredentialSource() {
  // The source holds the edition strongly, so it stays usable for as long as the source is held.
  // This needs an edition owned by a shared_ptr; otherwise shared_from_this throws.
  return std::make_shared<CommercialCredentialSource>(shared_from_this());
}

namespace {

std::string ExecutionID(const Context& ctx) {
  std::optional<domain::AccountGenerationExecution> execution =
      domain::AccountGenerationExecutionFrom(ctx);
  return execution ? execution->execution_id : std::string();
}

}  // namespace

Result<core::QuorvelCredential> CommercialCredentialSource::Current(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  // The web branch needs no browser in the context: the account id and execution id select the
  // lease that PrepareWebGeneration opened before. Without that lease the call fails, even for a
  // known account.
  if (edition_->WebMode()) {
    const std::string execution = ExecutionID(ctx);
    PLUVO_ASSIGN_OR_RETURN(account::Credential identity,
                           service->WebGenerationIdentity(ctx, domain::AccountID(ctx), execution));
    return core::QuorvelCredential{.benefit_source = "",
                                   .access_token = std::move(identity.access_token),
                                   .subject_id = std::move(identity.subject_id),
                                   .operation_id = execution};
  }
  PLUVO_ASSIGN_OR_RETURN(account::Credential credential, service->CurrentCredential(ctx));
  std::string operation = ExecutionID(ctx);
  // A model call of an agent run bills the run, whatever generation it serves.
  if (std::optional<domain::AccountAgentRun> run = domain::AccountAgentRunFrom(ctx);
      run && !run->run_id.empty()) {
    operation = "agent:" + run->run_id;
  }
  // The first call for a key pins the source selected at that time, and later calls get it back.
  // subject_id is read here, before the return below moves it away.
  Result<std::string> source =
      service->OperationBenefitSource(ctx, credential.subject_id, operation);
  if (!source.ok()) return source.error();
  return core::QuorvelCredential{.benefit_source = std::move(source).value(),
                                 .access_token = std::move(credential.access_token),
                                 .subject_id = std::move(credential.subject_id),
                                 .operation_id = ""};
}

Result<core::QuorvelCredential> CommercialCredentialSource::RefreshRejected(
    const Context& ctx, std::string_view rejected_access_token) {
  // The web target's credentials are short-lived and never refreshed here.
  if (edition_->WebMode()) return Current(ctx);
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  // Only the success of the refresh counts. Current then reads the credential again and adds the
  // benefit source, so both paths build the answer in one place.
  Result<account::Credential> refreshed = service->RefreshRejected(ctx, rejected_access_token);
  if (!refreshed.ok()) return refreshed.error();
  return Current(ctx);
}

Error CommercialCredentialSource::CaptureBillingSource(const Context& ctx,
                                                       std::string_view operation_id) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  PLUVO_ASSIGN_OR_RETURN(std::optional<account::Session> session, service->GetSession(ctx));
  if (!session) return Error("请先登录 Quorvel 账号");
  // The call is made for its pinning, so the source it returns is dropped and only the error
  // passed on. Without a session the method stops earlier and pins nothing.
  return service->OperationBenefitSource(ctx, session->user.id, operation_id).error();
}

Error CommercialCredentialSource::PrepareWebGeneration(
    const Context& ctx, std::string_view operation_id, std::string_view project_id,
    std::string_view model, std::string_view kind, std::string_view request_digest, int count) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  // The context must still carry the browser's sign-in, because the lease is opened under it.
  return service->PrepareWebGeneration(ctx, domain::AccountID(ctx), operation_id, project_id, model,
                                       kind, request_digest, count);
}

Error CommercialCredentialSource::DiscardWebGeneration(const Context& ctx,
                                                       std::string_view operation_id) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  // The context only names the account here; it is not passed on, so cancelling it does not reach
  // this call.
  return service->DiscardWebGeneration(domain::AccountID(ctx), operation_id);
}

Error CommercialCredentialSource::OpenWebGenerationRequest(
    const Context& ctx, std::string_view base_url, std::string_view method, std::string_view target,
    int slot, std::string body, const httpclient::Headers& header, httpclient::ResponseSink& sink) {
  // Written out instead of using the macro because this error needs the not-sent mark too: without
  // a service nothing can have left.
  Result<account::Service*> service = edition_->Account();
  if (!service.ok()) return core::MarkWebGenerationRequestNotSent(service.error());
  Error err =
      (*service)->OpenWebGenerationRequest(ctx, domain::AccountID(ctx), ExecutionID(ctx), base_url,
                                           method, target, slot, header, std::move(body), sink);
  // The generation side reads its own mark: only a request that never left may be sent again.
  if (err && account::WebRequestNotSent(err)) return core::MarkWebGenerationRequestNotSent(err);
  return err;
}

Result<httpclient::Response> CommercialCredentialSource::OpenWebAgentRequest(
    const Context& ctx, std::string_view base_url, std::string_view method, std::string_view path,
    std::string_view body, const httpclient::Headers& header,
    const httpclient::StreamHandler& answer) {
  PLUVO_ASSIGN_OR_RETURN(account::Service * service, edition_->Account());
  // Outside an agent run both ids go out empty, as they do for a model listing.
  std::optional<domain::AccountAgentRun> run = domain::AccountAgentRunFrom(ctx);
  return service->OpenWebAgentRequest(ctx, domain::AccountID(ctx), run ? run->session_id : "",
                                      run ? run->run_id : "", base_url, method, path, header,
                                      std::string(body), answer);
}

bool CommercialCredentialSource::BenefitSourceRequired(const Error& err) const {
  return account::BenefitSourceRequired(err);
}

int CommercialCredentialSource::AuthorizationStatus(const Error& err) const {
  return account::WebAgentAuthorizationStatus(err);
}

Error ConfigureCommercialEdition(app::Config* config) {
  auto runtime = std::make_unique<CommercialRuntime>();
  // Read before the runtime moves into the edition below. On failure the runtime is closed here
  // and the configuration stays untouched.
  Result<http::router::RuntimeExtensionIdentity> identity = app::Normalize(runtime->Identity());
  if (!identity.ok()) {
    (void)runtime->Close();
    return identity.error();
  }
  // Built with make_shared because the middleware and the credential source both rely on shared
  // ownership of the edition.
  return app::ConfigureEdition(
      config, std::make_shared<CommercialEdition>(std::move(identity).value(), std::move(runtime)));
}

}  // namespace pluvo::extensions::commercial
