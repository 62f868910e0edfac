/*
 * Defines the sentinels as function-local statics, so each is built once, on first use and safely
 * across threads, and every call returns the same object. The helpers below attach an exit code,
 * translate store errors and make identifiers.
 */
#include "packages/runtime/handle/errors.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/runtime/store/store.h"

namespace pluvo::runtime::handle {

const Error& ErrNotFound() {
  static const Error err = Sentinel("not found", ErrorKind::kNotFound);
  return err;
}
const Error& ErrAlreadyExists() {
  static const Error err = Sentinel("already exists", ErrorKind::kConflict);
  return err;
}
const Error& ErrNotRunning() {
  static const Error err = Sentinel("not running", ErrorKind::kConflict);
  return err;
}
const Error& ErrUnsupported() {
  static const Error err = Sentinel("unsupported", ErrorKind::kInvalidInput);
  return err;
}
const Error& ErrEnvironmentNotDetected() {
  static const Error err =
      Sentinel("repository environment not detected", ErrorKind::kInvalidInput);
  return err;
}
const Error& ErrRuntimeDependencyUnavailable() {
  static const Error err = Sentinel("runtime dependency unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrWorkspaceInUse() {
  static const Error err = Sentinel("runtime workspace is already in use", ErrorKind::kConflict);
  return err;
}

Error MakeExitError(int exit_code, Error err) {
  std::string message = err.Message();
  // The error goes in twice: inside the payload for As<ExitError>, and in the list of wrapped
  // errors, so that Is still finds the cause.
  return WithPayload(std::move(message), ExitError{exit_code, err}, {err});
}

Error MapStoreError(const Error& err) {
  // Is looks through wrapping, so "load project: ..." around the store's error also maps; the
  // added text is dropped with it.
  if (Is(err, store::ErrRecordNotFound())) return ErrNotFound();
  if (Is(err, store::ErrRecordExists())) return ErrAlreadyExists();
  return err;
}

Result<std::string> RandomID() {
  Result<std::string> hex = crypto::RandomHex(8);
  // A failing random source is reported to the caller; no weaker identifier takes its place.
  if (!hex.ok()) return Errorf("create Runtime id: %w", hex.error());
  return std::move(*hex);
}

}  // namespace pluvo::runtime::handle
