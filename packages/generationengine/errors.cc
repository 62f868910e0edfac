/*
 * Each function builds its error on the first call, in a function-local static, and returns that
 * same object from then on. Initialisation is thread-safe and does not depend on the order of
 * globals.
 */
#include "packages/generationengine/errors.h"

namespace pluvo::generationengine {

const Error& ErrNotSubmitted() {
  static const Error kErr = Sentinel("generation was not submitted");
  return kErr;
}

const Error& ErrRemoteCancellationUnsupported() {
  static const Error kErr = Sentinel("remote cancellation is unsupported");
  return kErr;
}

const Error& ErrAPIKeyRequired() {
  static const Error kErr = Sentinel("generation provider API key is required");
  return kErr;
}

const Error& ErrProjectBindingNoAccount() {
  static const Error kErr = Sentinel("project binding has no account identity");
  return kErr;
}

}  // namespace pluvo::generationengine
