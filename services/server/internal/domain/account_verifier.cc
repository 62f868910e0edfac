/*
 * Carries two callbacks, a verifier and a run binder, in a Context under separate keys. The
 * readers hand out pointers instead of copies, and null means there is nothing to call.
 */
#include "services/server/internal/domain/account_verifier.h"

namespace pluvo::domain {
namespace {

const ContextKey<AccountVerifier> verifier_key;
const ContextKey<AccountRunBinder> run_binder_key;

}  // namespace

Context WithAccountVerifier(const Context& ctx, AccountVerifier verifier) {
  return WithValue(ctx, verifier_key, std::move(verifier));
}

const AccountVerifier* AccountVerifierFrom(const Context& ctx) {
  const AccountVerifier* verifier = ctx.Value(verifier_key);
  // An empty std::function counts as absent, because calling one throws std::bad_function_call; a
  // non-null result can therefore be called directly.
  if (verifier == nullptr || !*verifier) return nullptr;
  return verifier;
}

Context WithAccountRunBinder(const Context& ctx, AccountRunBinder binder) {
  return WithValue(ctx, run_binder_key, std::move(binder));
}

const AccountRunBinder* AccountRunBinderFrom(const Context& ctx) {
  const AccountRunBinder* binder = ctx.Value(run_binder_key);
  if (binder == nullptr || !*binder) return nullptr;
  return binder;
}

}  // namespace pluvo::domain
