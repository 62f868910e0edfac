/*
 * Holds the shared error values of the plug-in service, one object per accessor. An accessor
 * builds its error through Keep on the first call and answers the same reference from then on. The
 * function-local statics make that first call thread-safe and independent of the order in which
 * other static objects are initialised.
 */
#include "services/server/internal/service/modelplugins/errors.h"

namespace pluvo::service::modelplugins {
namespace {

// Each call allocates a new sentinel, so it belongs only in the initialiser of a static, which
// runs once.
const Error& Keep(const char* message, ErrorKind kind) {
  // Leaked on purpose: sentinels live as long as the process.
  return *new Error(Sentinel(message, kind));
}

}  // namespace

const Error& ErrRecordUnavailable() {
  static const Error& err =
      Keep("plugin record unavailable; original files retained", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrStorageUnavailable() {
  static const Error& err =
      Keep("plugin storage unavailable; original files retained", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrHostNotReady() {
  static const Error& err = Keep("plugin host is not ready", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrLifecycleChanged() {
  static const Error& err =
      Keep("plugin lifecycle changed; refresh before retrying", ErrorKind::kConflict);
  return err;
}

const Error& ErrActivationFailed() {
  static const Error& err = Keep("plugin saved but activation failed", ErrorKind::kUnknown);
  return err;
}

const Error& ErrUpdateIncompatible() {
  static const Error& err =
      Keep("plugin update requires a compatible configuration and task state contract",
           ErrorKind::kConflict);
  return err;
}

const Error& ErrVerificationFailed() {
  static const Error& err = Keep("plugin package verification failed", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrBuiltinIdentity() {
  // The sentinel has one message, so it carries the Chinese and the English text together.
  static const Error& err = Keep(
      "内置插件随应用更新，仅支持启用或停用 / Built-in plugins update with the app and can only "
      "be enabled or disabled",
      ErrorKind::kInvalidInput);
  return err;
}

}  // namespace pluvo::service::modelplugins
