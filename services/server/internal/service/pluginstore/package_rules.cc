/*
 * Decides which plug-in ids, manifests and lifecycle paths are acceptable. ValidateManifest stops
 * at the first check that fails, and its trial registration comes last. InstalledManifestSupported
 * runs the same chain on a stored record, but turns a failure into a state change and a log line
 * instead of an error for its caller. ValidateLifecyclePaths is independent of both and looks at
 * path text and the record's mode.
 */
#include "services/server/internal/service/pluginstore/package_rules.h"

#include <re2/re2.h>

#include <memory>

#include "packages/base/context.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "packages/generationengine/pluginrpc/plugin_adapter.h"
#include "packages/generationengine/runtime/registry.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/isolation.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

constexpr size_t kMaxPluginIDBytes = 100;

// At least one dot is required and the first character must be a lower-case letter: "acme.tools"
// matches, "acme" and "Acme.tools" do not. The pattern is compiled on first use and never
// destroyed, so later calls share it.
const RE2& PluginIDPattern() {
  static const RE2* const kPattern = new RE2(R"(^[a-z][a-z0-9-]*(\.[a-z0-9-]+)+$)");
  return *kPattern;
}

// Builds the descriptor's plug-in without running anything and lets a registry of its own
// apply every registration rule to it.
Error CheckGenerationContract(const rpc::Manifest& manifest) {
  Result<generationengine::Plugin> plugin = rpc::BuildPlugin(rpc::Client{}, manifest);
  if (!plugin.ok()) return Error("invalid plugin generation contract");
  // The registry holds this one plug-in, so a clash with plug-ins already in service cannot show
  // up here.
  Result<std::unique_ptr<generationengine::runtime::Registry>> registry =
      generationengine::runtime::NewRegistry({*plugin});
  if (!registry.ok()) return Error("invalid plugin generation contract");
  (*registry)->Close(Context::Background()).Ignore();
  return Error();
}

// Comparing the parent exactly admits direct children alone: for "acme.tools",
// ".updates/acme.tools-1" passes and ".updates/x/acme.tools-1" fails. The added hyphen keeps out
// ".updates/acme.tools2-1".
bool OwnEntry(std::string_view path, std::string_view parent, const std::string& id) {
  return filepath::Dir(path) == parent && strings::HasPrefix(filepath::Base(path), id + "-");
}

}  // namespace

bool IsPluginID(std::string_view id) {
  return id.size() <= kMaxPluginIDBytes && RE2::FullMatch(id, PluginIDPattern());
}

Error ValidateManifest(bool official, const rpc::Manifest& manifest) {
  PLUVO_TRY(manifest.CheckHost(rpc::DefaultHostSupport()));
  // The built-in's name is refused in any of the three places, for official packages too, since
  // official is not consulted here.
  if (manifest.id == kBuiltinQuorvelID || manifest.host_integration == "quorvel" ||
      (manifest.generation && manifest.generation->id == "quorvel")) {
    return ErrBuiltinIdentity();
  }
  PLUVO_TRY(manifest.Validate(official));
  if (manifest.generation) PLUVO_TRY(CheckGenerationContract(manifest));
  return Error();
}

bool InstalledManifestSupported(Installation* record) {
  const rpc::Manifest& manifest = record->manifest;
  Error err = PluginCall(manifest.id, "validation", [&] {
    return ValidateManifest(record->source == kSourceOfficial, manifest);
  });
  if (!err) return true;
  // This changes the caller's record in memory; nothing here writes it back to storage.
  record->state = kStateUnsupported;
  Log().Warn("model plugin declaration is unsupported; package and data retained",
             {{"plugin", manifest.id}, {"version", manifest.version}, {"error", err}});
  return false;
}

Error ValidateLifecyclePaths(const Installation& record) {
  const std::string& id = record.manifest.id;
  // An empty path means there is no such directory and passes; the update path alone becomes
  // mandatory, while the mode is updating.
  if (!record.retained_directory.empty() && !OwnEntry(record.retained_directory, ".retained", id)) {
    return Error("invalid plugin backup path; data retained");
  }
  if (!record.update_directory.empty() && !OwnEntry(record.update_directory, ".updates", id)) {
    return Error("invalid plugin update path; data retained");
  }
  if (record.mode == kModeUpdating && record.update_directory.empty()) {
    return Error("missing plugin update; data retained");
  }
  return Error();
}

}  // namespace pluvo::service::pluginstore
