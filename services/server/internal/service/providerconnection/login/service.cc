/*
 * Puts a provider's sign-in steps through one gate: a workspace admission, a place inside the
 * service, the provider's registered operations and then its slot, undone in reverse when the step
 * ends. Clearing a typed key and marking readiness take just the place inside. dispatch_mu_ guards
 * the registrations; lifecycle_mu_ guards the count of operations inside, the closing state and
 * the recorded closers and busy checks. Code that needs both locks takes lifecycle_mu_ first.
 * Close shuts the gate, cancels what is inside, runs the recorded closers and waits for the count
 * to reach zero.
 */
#include "services/server/internal/service/providerconnection/login/service.h"

#include <utility>

#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::providerconnection::login {
namespace {

const Error& ErrLoginRequired() {
  static const Error err = Sentinel("provider login is required", ErrorKind::kInvalidInput);
  return err;
}
const Error& ErrInvalidOperations() {
  static const Error err =
      Sentinel("provider login requires a credential ID and begin, complete, logout operations",
               ErrorKind::kInvalidInput);
  return err;
}
const Error& ErrBusyCheckRequired() {
  static const Error err = Sentinel(
      "owned provider login requires a read-only workspace busy check", ErrorKind::kInvalidInput);
  return err;
}

// Runs its function when the frame ends.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    // An empty function is skipped, which is the case in WithProviderLogin when no admission is
    // configured.
    if (fn) fn();
  }
};

}  // namespace

Error CredentialsOver::Clear(std::string_view provider_id) { return service_->Clear(provider_id); }

Result<APIKeyList> CredentialsOver::ClearAPIKey(const Context& ctx, std::string_view provider_id) {
  return service_->ClearAPIKey(ctx, provider_id);
}

std::pair<APIKeyProvider, bool> CredentialsOver::FindAPIKeyProvider(std::string_view provider_id) {
  return service_->FindAPIKeyProvider(provider_id);
}

Result<APIKeyList> CredentialsOver::ListAPIKeys(const Context& ctx) {
  return service_->ListAPIKeys(ctx);
}

Error CredentialsOver::Set(std::string_view provider_id, std::string_view value) {
  return service_->Set(provider_id, value);
}

Error AccountOver::Confirm(const Context& ctx, const std::string& account_key) {
  return account_.Confirm(ctx, account_key);
}

Error AccountOver::Reset(const Context& ctx, bool forget) { return account_.Reset(ctx, forget); }

Result<std::string> AccountOver::Stored(const Context& ctx) { return account_.Stored(ctx); }

Service::Service(std::shared_ptr<Credentials> credentials, WorkspaceAdmission admission)
    : credentials_(std::move(credentials)), admission_(std::move(admission)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

// Cancels the operations inside and joins a closer thread that Close left running. It starts no
// closing of its own: owned sign-ins are closed by a call to Close before this.
Service::~Service() {
  cancel_();
  std::thread closer;
  {
    std::lock_guard lock(lifecycle_mu_);
    // Moved out so that the join runs without lifecycle_mu_. The closer thread takes that lock
    // near its end, and joining it with the lock held would deadlock.
    closer = std::move(closer_);
  }
  if (closer.joinable()) closer.join();
}

// Counts the caller in and derives a context that ends with the caller's or the service's,
// whichever ends first. After a success the release has to run, or Close waits for active_ to
// reach zero without end.
Result<Service::Inside> Service::Enter(const Context& ctx) {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (closing_) return ErrClosing();
    ++active_;
  }
  auto [derived, cancel] = WithCancel(ctx);
  auto registration =
      std::make_shared<CancelRegistration>(ctx_.AfterCancel([cancel = cancel] { cancel(); }));
  OnceRelease release([this, registration, cancel = cancel] {
    registration->Stop();
    cancel();
    std::lock_guard lock(lifecycle_mu_);
    // Signalled with the lock held, so the closer cannot wake, finish and let the service be
    // destroyed while drained_ is still in use here.
    if (--active_ == 0) drained_.notify_all();
  });
  return Inside{.ctx = derived, .release = release};
}

// Answers null for an unknown provider, for one of another credential kind even if operations are
// registered for it, and for one without a registration. The credential lookup comes before the
// lock, so dispatch_mu_ is not held across it.
std::shared_ptr<Service::Entry> Service::FindEntry(std::string_view provider_id) const {
  if (!credentials_) return nullptr;
  auto [provider, found] = credentials_->FindAPIKeyProvider(provider_id);
  if (!found || provider.credential_kind != credentials::kCredentialKindOAuth) return nullptr;
  std::lock_guard lock(dispatch_mu_);
  auto it = dispatch_.find(provider_id);
  return it == dispatch_.end() ? nullptr : it->second;
}

template <typename T>
Result<T> Service::WithProviderLogin(
    const Context& ctx, const std::string& provider_id,
    const std::function<Result<T>(const Context&, const ProviderLoginOperations&)>& run) {
  // The guards below are destroyed in reverse order: the slot is given back, the operation leaves
  // the service, and the admission is released last, so it covers the whole step.
  Deferred release_admission;
  if (admission_) {
    PLUVO_ASSIGN_OR_RETURN(release_admission.fn, admission_(ctx));
  }
  PLUVO_ASSIGN_OR_RETURN(Inside inside, Enter(ctx));
  Deferred leave{inside.release.AsFunction()};
  std::shared_ptr<Entry> entry = FindEntry(provider_id);
  if (!entry) return credentials::ErrProviderNotFound;
  if (Error err = inside.ctx.Err()) return err;
  PLUVO_TRY(entry->use->Take(inside.ctx));
  Deferred give_back{[slot = entry->use] { slot->Give(); }};
  // The wait for the slot can be long, and a context that ended meanwhile must not start the step.
  if (Error err = inside.ctx.Err()) return err;
  // Re-registered or removed while this operation waited for the slot.
  if (FindEntry(provider_id) != entry) return credentials::ErrProviderNotFound;
  return run(inside.ctx, entry->operations);
}

// Builds the operations out of the plug-in's own calls. The lambdas share ownership of the login
// and do not capture the service. Since close is set, the sign-in is owned, and its recorded
// closer keeps the login alive even after the registration is removed.
Error Service::RegisterPluginLogin(const std::string& provider_id,
                                   std::shared_ptr<PluginLogin> login) {
  if (!login) return ErrLoginRequired();
  std::shared_ptr<Credentials> credentials = credentials_;
  auto answer = [credentials](const Context& ctx,
                              Result<PluginLoginResult> result) -> Result<APIKeyLoginResult> {
    if (!result.ok()) return result.error();
    if (!credentials) return credentials::ErrCredentialStoreUnavailable;
    // Listed after the step has run, so a step that completes a sign-in answers with rows that
    // already show the result.
    PLUVO_ASSIGN_OR_RETURN(APIKeyList list, credentials->ListAPIKeys(ctx));
    return APIKeyLoginResult{.providers = std::move(list.providers), .login = result->challenge};
  };
  ProviderLoginOperations operations;
  operations.begin = [login, answer](const Context& ctx, bool force) {
    return answer(ctx, login->Begin(ctx, force));
  };
  operations.complete = [login, answer](const Context& ctx, const std::string& code) {
    return answer(ctx, login->Poll(ctx, code));
  };
  operations.logout = [login, credentials](const Context& ctx) -> Result<APIKeyList> {
    PLUVO_TRY(login->Logout(ctx));
    if (!credentials) return credentials::ErrCredentialStoreUnavailable;
    return credentials->ListAPIKeys(ctx);
  };
  operations.close = [login](const Context& ctx) { return login->Close(ctx); };
  operations.workspace_busy = [login] { return login->WorkspaceBusy(); };
  return SetProviderLoginOperations(provider_id, std::move(operations));
}

Error Service::SetProviderLoginOperations(const std::string& provider_id,
                                          ProviderLoginOperations operations) {
  std::lock_guard lock(lifecycle_mu_);
  if (closing_) return ErrClosing();
  // An ID with outer spaces, such as " codex-cli", is refused and not trimmed, because dispatch_
  // is looked up by the exact text.
  if (provider_id.empty() || strings::TrimSpace(provider_id) != provider_id || !operations.begin ||
      !operations.complete || !operations.logout) {
    return ErrInvalidOperations();
  }
  if (operations.close && !operations.workspace_busy) return ErrBusyCheckRequired();
  {
    std::lock_guard dispatch(dispatch_mu_);
    // A new entry is made even for a known provider, because waiters compare entry pointers to
    // notice a re-registration. A step already running keeps the old entry through its own
    // shared_ptr.
    auto entry = std::make_shared<Entry>();
    // Copied, not moved: close and workspace_busy are read again below.
    entry->operations = operations;
    auto previous = dispatch_.find(provider_id);
    // Operations queued on the old registration still exclude those on the new one.
    entry->use = previous != dispatch_.end() ? previous->second->use : std::make_shared<Slot>();
    dispatch_[provider_id] = std::move(entry);
  }
  // Appended, not replaced. Two owned registrations of one provider leave two closers, and Close
  // runs both.
  if (operations.close) closers_.push_back(operations.close);
  if (operations.workspace_busy) busy_checks_.push_back(operations.workspace_busy);
  return Error();
}

void Service::RemoveProviderLoginOperations(const std::string& provider_id) {
  std::lock_guard lock(dispatch_mu_);
  dispatch_.erase(provider_id);
}

Result<APIKeyLoginResult> Service::BeginProviderLogin(const Context& ctx,
                                                      const std::string& provider_id, bool force) {
  return WithProviderLogin<APIKeyLoginResult>(
      ctx, provider_id, [force](const Context& run, const ProviderLoginOperations& ops) {
        return ops.begin(run, force);
      });
}

Result<APIKeyLoginResult> Service::CompleteProviderLogin(const Context& ctx,
                                                         const std::string& provider_id,
                                                         const std::string& device_code) {
  return WithProviderLogin<APIKeyLoginResult>(
      ctx, provider_id,
      [&device_code](const Context& run,
                     const ProviderLoginOperations& ops) -> Result<APIKeyLoginResult> {
        // Checked inside the run, so a refused admission or an unknown provider is reported ahead
        // of a blank code.
        const std::string code = strings::TrimSpaceCopy(device_code);
        if (code.empty()) return ErrChallengeRequired();
        return ops.complete(run, code);
      });
}

Result<APIKeyList> Service::ClearAPIKey(const Context& ctx, const std::string& provider_id) {
  PLUVO_ASSIGN_OR_RETURN(Inside inside, Enter(ctx));
  Deferred leave{inside.release.AsFunction()};
  if (!credentials_) return credentials::ErrCredentialStoreUnavailable;
  auto [provider, found] = credentials_->FindAPIKeyProvider(provider_id);
  if (!found) return credentials::ErrProviderNotFound;
  if (provider.credential_kind == credentials::kCredentialKindOAuth) {
    // This enters a second time, so active_ counts the call twice while the sign-out runs. If
    // closing begins between the two, the inner Enter answers ErrClosing.
    return WithProviderLogin<APIKeyList>(
        inside.ctx, provider_id,
        [](const Context& run, const ProviderLoginOperations& ops) { return ops.logout(run); });
  }
  return credentials_->ClearAPIKey(inside.ctx, provider_id);
}

// Takes neither the admission nor the provider's slot, so it does not wait for a step that holds
// them. The provider needs the OAuth kind in the catalog but no registered operations.
Error Service::UpdateProviderLoginReadiness(const Context& ctx, const std::string& provider_id,
                                            bool ready) {
  PLUVO_ASSIGN_OR_RETURN(Inside inside, Enter(ctx));
  Deferred leave{inside.release.AsFunction()};
  if (!credentials_) return credentials::ErrCredentialStoreUnavailable;
  auto [provider, found] = credentials_->FindAPIKeyProvider(provider_id);
  if (!found || provider.credential_kind != credentials::kCredentialKindOAuth) {
    return credentials::ErrProviderNotFound;
  }
  if (Error err = inside.ctx.Err()) return err;
  if (!ready) return credentials_->Clear(provider_id);
  return credentials_->Set(
      provider_id, std::string(credentials::kSignInMarkerPrefix) + FormatRFC3339(Time::Now()));
}

bool Service::WorkspaceBusy() const {
  std::vector<std::function<bool()>> checks;
  {
    std::lock_guard lock(lifecycle_mu_);
    if (active_ > 0) return true;
    // The checks are copied so that they run without lifecycle_mu_; a slow one then does not hold
    // up Enter or a release.
    checks = busy_checks_;
  }
  for (const std::function<bool()>& check : checks) {
    if (check()) return true;
  }
  return false;
}

Error Service::Close(const Context& ctx) {
  std::function<void()> close;
  bool here = false;
  {
    std::lock_guard lock(lifecycle_mu_);
    if (!closing_) {
      closing_ = true;
      // Ends the contexts of the operations inside, which lets active_ fall to zero without
      // waiting for their callers to give up.
      cancel_();
      // The copy of closers_ is complete: with closing_ set under this lock, no later registration
      // can add one.
      close = [this, closers = closers_] {
        std::mutex results_mu;
        std::vector<Error> results;  // in the order the closers end
        std::vector<std::thread> threads;
        threads.reserve(closers.size());
        for (const auto& closer : closers) {
          // One that finds no thread of its own closes before the next begins.
          threads.push_back(StartThreadOrRun<std::thread>([&results_mu, &results, closer] {
            // Run with a background context, so neither the caller's deadline nor the cancel above
            // cuts a closer short.
            Error err = closer(Context::Background());
            std::lock_guard lock(results_mu);
            results.push_back(err);
          }));
        }
        for (std::thread& thread : threads) {
          if (thread.joinable()) thread.join();
        }
        Error joined = Join(results);
        std::unique_lock lock(lifecycle_mu_);
        drained_.wait(lock, [this] { return active_ == 0; });
        close_err_ = joined;
        // Unlocked before firing, so a woken caller does not find the lock still held by this
        // thread.
        lock.unlock();
        closed_.Fire();
      };
      Result<std::thread> closer = StartThread<std::thread>(close);
      if (closer.ok()) {
        closer_ = std::move(*closer);
      } else {
        here = true;  // the caller closes, however long that takes
      }
    }
  }
  // Run after the lock is released, because close takes lifecycle_mu_ itself.
  if (here) close();
  // Fired is asked first, so a caller whose context has already ended still gets the close errors
  // once closing is over. close_err_ can then be read without the lock, as it is not written
  // again.
  if (!closed_.Fired() && !closed_.WaitOrEnd(ctx)) return ctx.Err();
  return close_err_;
}

}  // namespace pluvo::service::providerconnection::login
