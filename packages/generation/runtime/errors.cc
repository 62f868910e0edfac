/*
 * Gives the registry's three refusals, each as one static sentinel built on first call and
 * returned by reference, with a kind that tells unavailable, not found and conflict apart.
 */
#include "packages/generation/runtime/errors.h"

namespace pluvo::generation::runtime {

const Error& ErrRegistryClosed() {
  static const Error err = Sentinel("generation registry is closed", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrPluginNotRegistered() {
  static const Error err = Sentinel("generation plugin is not registered", ErrorKind::kNotFound);
  return err;
}

const Error& ErrPluginUpdatePending() {
  static const Error err = Sentinel("generation plugin update is pending", ErrorKind::kConflict);
  return err;
}

}  // namespace pluvo::generation::runtime
