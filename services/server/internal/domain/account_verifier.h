// The check that a request's signed-in account is still valid, and the binder of its sign-in
// to work that outlives it, carried by the request context beside the account id. The web account middleware is the one writer; long-lived
// answers (event streams) call it again while they run, so that a signed-out account loses
// them. The desktop target stores none.
//
//   Context ctx = domain::WithAccountVerifier(request_ctx, verify);
//   if (const domain::AccountVerifier* check = domain::AccountVerifierFrom(ctx)) {
//     if (Error err = (*check)(ctx)) return;  // the account is no longer signed in
//   }
#pragma once

#include <functional>

#include "packages/base/context.h"
#include "packages/base/error.h"

namespace pluvo::domain {

// No error: the account is still valid.
using AccountVerifier = std::function<Error(const Context& ctx)>;

[[nodiscard]] Context WithAccountVerifier(const Context& ctx, AccountVerifier verifier);
// The verifier of ctx, or null when it carries none (or an empty one).
[[nodiscard]] const AccountVerifier* AccountVerifierFrom(const Context& ctx);

// Gives work that outlives the request (an agent run, a generation) a context of its own that
// still carries the request's sign-in, written beside the verifier by the same middleware.
using AccountRunBinder = std::function<Context(const Context& ctx)>;

[[nodiscard]] Context WithAccountRunBinder(const Context& ctx, AccountRunBinder binder);
// The binder of ctx, or null when it carries none (or an empty one).
[[nodiscard]] const AccountRunBinder* AccountRunBinderFrom(const Context& ctx);

}  // namespace pluvo::domain
