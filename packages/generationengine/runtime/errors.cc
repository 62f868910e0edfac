/*
 * Each sentinel is a function-local static, built on the first call, so every call returns a
 * reference to the same object and callers can match it by identity. First-use construction also
 * keeps them clear of initialisation order between translation units.
 */
#include "packages/generationengine/runtime/errors.h"

namespace pluvo::generationengine::runtime {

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

const Error& ErrTextStreamUnsupported() {
  static const Error err = Sentinel("text streaming is unsupported", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrEndOfStream() {
  // No ErrorKind is passed for either end-of-stream error, unlike the four sentinels above.
  static const Error err = Sentinel("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = Sentinel("unexpected EOF");
  return err;
}

}  // namespace pluvo::generationengine::runtime
