/*
 * Builds the package manager's sentinel errors, one function per sentinel. The first call of a
 * function runs Keep in the initialiser of a function-local static, which C++ runs once even when
 * threads race, and later calls return the same reference. The functions share no state and need
 * no set-up order, so they can be called from another static's initialiser. A sentinel pairs a
 * fixed message with an ErrorKind; install.cc joins some of them to a cause with "%w: %w", where
 * the message then reads as a prefix.
 */
#include "services/server/internal/service/pluginstore/errors.h"

namespace pluvo::service::pluginstore {
namespace {

// Meant for static initialisers: it allocates on each call, so a plain call would leak one Error
// per use. The static holds a reference, so no destructor is registered for it and the sentinel
// stays valid while other statics are torn down at exit.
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

// PublishAndActivate puts this in front of the activation's own error; the record is already saved
// by then.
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

// Appears behind "plugin package verification failed: " when an archive claims the identity;
// install_test.cc compares the text in both languages.
const Error& ErrBuiltinIdentity() {
  static const Error& err = Keep(
      "内置插件随应用更新，仅支持启用或停用 / Built-in plugins update with the app and can only "
      "be enabled or disabled",
      ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrInstallFirst() {
  static const Error& err =
      Keep("请先安装并启用插件 / Install and enable the plugin first", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrRetirementFailed() {
  static const Error& err =
      Keep("plugin retirement failed; package and data retained", ErrorKind::kUnknown);
  return err;
}

const Error& ErrBackupUnavailable() {
  static const Error& err =
      Keep("retained plugin package is missing or invalid", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrRetainedDataConflict() {
  static const Error& err =
      Keep("plugin package conflicts with retained data", ErrorKind::kConflict);
  return err;
}

const Error& ErrCatalogUnavailable() {
  static const Error& err = Keep("official plugin catalog unavailable", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrVersionNotFound() {
  static const Error& err = Keep("official plugin version not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrDownloadFailed() {
  static const Error& err = Keep("plugin package download failed", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrHTTPSRequired() {
  static const Error& err = Keep("official plugin source must use HTTPS", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrSourceUnavailable() {
  static const Error& err = Keep("plugin source unavailable", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrDownloadTooLarge() {
  static const Error& err = Keep("plugin download exceeds limits", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrInvalidCatalog() {
  static const Error& err = Keep("invalid official plugin catalog", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrInvalidCatalogEntry() {
  static const Error& err = Keep("invalid official catalog entry", ErrorKind::kUnavailable);
  return err;
}

}  // namespace pluvo::service::pluginstore
