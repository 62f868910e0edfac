// Installation: the record of one installed plug-in package. The same record is a package's
// own installation.json (written once when the package is published) and its lifecycle
// record under .state/ (rewritten on every lifecycle change, the previous one kept as .bak).
//
//   PLUVO_ASSIGN_OR_RETURN(Installation record, DecodeInstallation(bytes));
//   if (record.mode == kModeEnabled && record.state == kStateReady) { ... }   // usable
//   PLUVO_ASSIGN_OR_RETURN(std::string text, EncodeInstallation(record));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::service::pluginstore {

// The built-in hosted plug-in, always present.
inline constexpr std::string_view kBuiltinQuorvelID = "quorvel.quorvel";

// Where a package came from.
inline constexpr std::string_view kSourceOfficial = "official";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceBuiltin = "builtin";

// What the user asked for (mode) and what the host reached (state).
inline constexpr std::string_view kModeEnabled = "enabled";
inline constexpr std::string_view kModeDisabled = "disabled";
inline constexpr std::string_view kModeRemoving = "removing";
inline constexpr std::string_view kModeUpdating = "updating";
inline constexpr std::string_view kModeUninstalled = "uninstalled";

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateUnsupported = "unsupported";

// The format version of every lifecycle record under .state/.
inline constexpr int64_t kLifecycleVersion = 1;

struct Installation {
  std::string update_directory;  // ".updates/<id>-<random>", relative to the package root
  std::string update_version;
  bool update_failed = false;
  bool update_from_unsupported = false;
  int64_t lifecycle_version = 0;
  generationengine::pluginrpc::Manifest manifest;
  std::string source;
  Time installed_at;
  std::string sha256;
  // The live package directory "<root>/<id>", empty for built-ins; derived when loaded,
  // never stored.
  std::string directory;
  std::string state;
  std::string mode;
  std::vector<std::string> files;  // non-directory archive entries, in archive order
  std::string retained_directory;  // ".retained/<id>-<n>", relative to the package root
  bool removal_failed = false;

  // The id of the plug-in's generation provider in the generation runtime: the descriptor's,
  // else the provider of the first generation contribution; empty before schema version 4.
  std::string GenerationID() const;
  bool Usable() const { return mode == kModeEnabled && state == kStateReady; }

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("updateDirectory", &Installation::update_directory, json::kOmitEmpty),
      json::Field("updateVersion", &Installation::update_version, json::kOmitEmpty),
      json::Field("updateFailed", &Installation::update_failed, json::kOmitEmpty),
      json::Field("updateFromUnsupported", &Installation::update_from_unsupported,
                  json::kOmitEmpty),
      json::Field("lifecycleVersion", &Installation::lifecycle_version, json::kOmitEmpty),
      json::Field("manifest", &Installation::manifest),
      json::Field("source", &Installation::source),
      json::Field("installedAt", &Installation::installed_at),
      json::Field("sha256", &Installation::sha256, json::kOmitEmpty),
      json::Field("state", &Installation::state),
      json::Field("mode", &Installation::mode, json::kOmitEmpty),
      json::Field("files", &Installation::files, json::kOmitEmpty),
      json::Field("retainedDirectory", &Installation::retained_directory, json::kOmitEmpty),
      json::Field("removalFailed", &Installation::removal_failed, json::kOmitEmpty));
};

// The record as stored: indented by two spaces.
Result<std::string> EncodeInstallation(const Installation& record);
// One stored record; keys this build does not know are ignored, as in manifests.
Result<Installation> DecodeInstallation(std::string_view bytes);

// True when both manifests encode to the same JSON value: key order and white space of the
// files they came from do not matter, every declared value does. A manifest that cannot be
// encoded equals nothing.
bool ManifestsEqual(const generationengine::pluginrpc::Manifest& a,
                    const generationengine::pluginrpc::Manifest& b);

}  // namespace pluvo::service::pluginstore
