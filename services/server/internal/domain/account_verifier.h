// The check that a request's signed-in account is still valid, carried by the request
// context beside the account id. The web account middleware is the one writer; long-lived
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

}  // namespace pluvo::domain
