// Credential-bound calls to the online business service.
#include "packages/commercialruntime/kolvaneapi/bound_call.h"

#include <string>
#include <utility>

namespace pluvo::commercialruntime::kolvaneapi {
namespace {

// Forwards to the account service through a pointer it does not own.
class ServiceAccount : public Account {
 public:
  explicit ServiceAccount(account::Service* service) : service_(service) {}
  Result<account::Credential> CurrentCredential(const Context& ctx) override {
    return service_->CurrentCredential(ctx);
  }
  Result<account::Credential> RefreshRejected(const Context& ctx,
                                              std::string_view token) override {
    return service_->RefreshRejected(ctx, token);
  }
  Error WithCredential(const account::Credential& cred,
                       const std::function<Error()>& fn) override {
    return service_->WithCredential(cred, fn);
  }

 private:
  account::Service* service_;
};

// The token function ignores its context and returns the captured token, so the call sends exactly
// the token whose sign-in was checked, even if the account changes meanwhile.
Client WithFixedToken(const Client& base, std::string token) {
  return base.WithToken(
      [token = std::move(token)](const Context&) -> Result<std::string> { return token; });
}

}  // namespace

std::shared_ptr<Account> AccountOf(account::Service* service) {
  // A null service gives a null Account rather than an adapter that would dereference null.
  if (service == nullptr) return nullptr;
  return std::make_shared<ServiceAccount>(service);
}

bool SameSignIn(const account::Credential& a, const account::Credential& b) {
  return a.subject_id == b.subject_id && a.revision == b.revision;
}

Error ConfirmSignIn(const Context& ctx, Account& acct, const account::Credential& cred) {
  // The context is checked inside WithCredential, so both conditions are tested together under the
  // account's lock.
  return acct.WithCredential(cred, [&] { return ctx.Err(); });
}

// fn may run twice, the second time with the refreshed token, so it must tolerate repetition. A
// second refusal is returned as it is.
Error CallBound(const Context& ctx, Account& acct, const account::Credential& cred,
                const Client& base, const std::function<Error(const Client&)>& fn) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential current, acct.CurrentCredential(ctx));
  if (!SameSignIn(current, cred)) return account::ErrSignInExpired();
  Error err = fn(WithFixedToken(base, current.access_token));
  if (Is(err, ErrAuthenticationRequired())) {
    PLUVO_ASSIGN_OR_RETURN(account::Credential refreshed,
                           acct.RefreshRejected(ctx, current.access_token));
    // The refresh may return a different sign-in; fn must not be repeated on behalf of that one.
    if (!SameSignIn(refreshed, cred)) return account::ErrSignInExpired();
    err = fn(WithFixedToken(base, refreshed.access_token));
  }
  if (err) return err;
  // Even a successful fn is reported as a failure if the sign-in changed or the context ended
  // while it ran.
  return ConfirmSignIn(ctx, acct, cred);
}

}  // namespace pluvo::commercialruntime::kolvaneapi
