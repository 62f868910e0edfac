// Calls to the online business service on behalf of one sign-in of the account: the client
// carries that sign-in's token, a refused token is refreshed once, and the result counts only
// while the same sign-in is still the stored one and the caller's context is alive.
//
//   PLUVO_ASSIGN_OR_RETURN(account::Credential cred, acct.CurrentCredential(ctx));
//   PLUVO_TRY(kolvaneapi::CallBound(ctx, acct, cred, client, [&](const Client& c) {
//     return c.ClaimFree(ctx, package_id);
//   }));
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/commercialruntime/kolvaneapi/kolvaneapi.h"

namespace pluvo::commercialruntime::kolvaneapi {

// The account as the marketplace and the publisher use it.
class Account {
 public:
  virtual ~Account() = default;
  // Fails with account::ErrSignInExpired() when nobody is signed in.
  [[nodiscard]] virtual Result<account::Credential> CurrentCredential(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<account::Credential> RefreshRejected(const Context& ctx,
                                                                    std::string_view token) = 0;
  // Runs fn under the account's lock while cred is still the current sign-in; fn must not
  // call back into the account.
  [[nodiscard]] virtual Error WithCredential(const account::Credential& cred,
                                             const std::function<Error()>& fn) = 0;
};

// The account service seen as an Account; the service must outlive it.
std::shared_ptr<Account> AccountOf(account::Service* service);

// One sign-in: the same subject and revision (the token may have been refreshed).
bool SameSignIn(const account::Credential& a, const account::Credential& b);

// Runs fn with a client (base's configuration) that sends the current token of cred's
// sign-in; see the file comment.
[[nodiscard]] Error CallBound(const Context& ctx, Account& acct, const account::Credential& cred,
                              const Client& base, const std::function<Error(const Client&)>& fn);

// WithCredential of an action that only reports the context's end: success only while cred
// is current and ctx alive.
[[nodiscard]] Error ConfirmSignIn(const Context& ctx, Account& acct,
                                  const account::Credential& cred);

}  // namespace pluvo::commercialruntime::kolvaneapi
