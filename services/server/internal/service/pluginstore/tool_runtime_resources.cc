/*
 * Builds the two callbacks that publish and withdraw a plug-in's runtime projects. The activation
 * callback lets records with nothing to publish through, compares the catalog directory on disk
 * with the manifest, and then hands its path to the shared PluginCatalogs under a deadline. The
 * retirement callback skips the disk check and passes the PluginCatalogs error straight back. Both
 * hold a shared reference to the PluginCatalogs, so they outlive the functions that made them.
 */
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"

#include <set>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

constexpr size_t kMaxRuntimeProjectFileBytes = 64 * 1024;

Error CheckRuntimeCatalog(const Installation& record, const api::ToolRuntimeResources& runtime) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, ConfinedRoot::Open(record.directory));
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, package.ReadDir(runtime.catalog_path));
  // A set drops repeated ids, so a manifest listing "comfy" twice needs one directory and the
  // count at the end still matches.
  const std::set<std::string> declared(runtime.project_ids.begin(), runtime.project_ids.end());
  size_t accepted = 0;
  for (const DirEntry& entry : entries) {
    // Tested before the directory filter below, which would otherwise skip a symlink silently like
    // a plain file.
    if (entry.type == FileType::kSymlink) {
      return Errorf("runtime resource %q: %w", entry.name, kErrSymlinkInRoot);
    }
    if (entry.type != FileType::kDirectory) continue;
    if (!declared.contains(entry.name)) return Error("undeclared runtime resource");
    PLUVO_ASSIGN_OR_RETURN(std::string text, package.ReadFile(runtime.catalog_path + "/" +
                                                                  entry.name + "/project.json",
                                                              kMaxRuntimeProjectFileBytes));
    RuntimeResourceProject project;
    if (json::UnmarshalComplete(text, &project, {.allow_unknown_fields = true}) ||
        project.id != entry.name) {
      return Error("invalid runtime resource identity");
    }
    // The dot belongs to the prefix: for plug-in "acme.res", "acme.res.comfy" passes while
    // "acme.resx" and "comfyui" do not.
    if (record.source == kSourceLocal &&
        !project.runtime_project_id.starts_with(record.manifest.id + ".")) {
      return Error("local runtime project must use the plugin namespace");
    }
    ++accepted;
  }
  // Each accepted entry is a distinct declared name, so a smaller count means a directory is
  // absent: two declared and one found gives 1 against 2.
  if (accepted != declared.size()) return Error("plugin runtime resource missing");
  return Error();
}

}  // namespace

ToolResourcesFunc RegisterToolResources(std::shared_ptr<PluginCatalogs> catalogs) {
  return [catalogs](const Installation& record) -> Error {
    std::optional<api::ToolRuntimeResources> runtime = record.manifest.RuntimeResources();
    // Comes before the null test, so a disabled record activates even when no PluginCatalogs is
    // bound.
    if (!runtime || record.mode != kModeEnabled) return Error();
    if (!catalogs) return Error("plugin runtime resource host unavailable");
    PLUVO_TRY(CheckRuntimeCatalog(record, *runtime));
    // The callback receives no context, so the deadline hangs off Background; it starts after the
    // disk check and covers the registration alone.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRuntimeCatalogRegistrationTimeout);
    Error err = catalogs->RegisterPluginCatalog(
        ctx, record.manifest.id, filepath::Join(record.directory, runtime->catalog_path));
    cancel();
    return err;
  };
}

ToolResourcesRetireFunc UnregisterToolResources(std::shared_ptr<PluginCatalogs> catalogs) {
  return [catalogs](const Context& ctx, const Installation& record) -> Error {
    // The mode is not consulted here, so a record that has since been disabled is still
    // unregistered.
    if (!record.manifest.RuntimeResources()) return Error();
    if (!catalogs) return Error("plugin runtime resource host unavailable");
    return catalogs->UnregisterPluginCatalog(ctx, record.manifest.id);
  };
}

}  // namespace pluvo::service::pluginstore
