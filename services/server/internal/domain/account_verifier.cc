#include "services/server/internal/domain/account_verifier.h"

namespace pluvo::domain {
namespace {

const ContextKey<AccountVerifier> verifier_key;

}  // namespace

Context WithAccountVerifier(const Context& ctx, AccountVerifier verifier) {
  return WithValue(ctx, verifier_key, std::move(verifier));
}

const AccountVerifier* AccountVerifierFrom(const Context& ctx) {
  const AccountVerifier* verifier = ctx.Value(verifier_key);
  if (verifier == nullptr || !*verifier) return nullptr;
  return verifier;
}

}  // namespace pluvo::domain
