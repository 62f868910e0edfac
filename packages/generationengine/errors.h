// The shared error values of the generation contract. Callers test them with Is through any
// wrapping, never by text.
//
//   if (pluvo::Is(err, generationengine::ErrNotSubmitted())) RetryWithoutFearOfDuplicate();
#pragma once

#include "packages/base/error.h"

namespace pluvo::generationengine {

// Wrapped into a failure that certainly happened before anything reached the remote
// executor: the host may fail or retry the work without fearing a duplicate remote task.
const Error& ErrNotSubmitted();
// The provider cannot stop a remote task.
const Error& ErrRemoteCancellationUnsupported();
// A needed API key is not configured.
const Error& ErrAPIKeyRequired();
// A project binding was stored without the account it belongs to.
const Error& ErrProjectBindingNoAccount();

}  // namespace pluvo::generationengine
