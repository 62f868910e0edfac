// External projects: a source directory the user already has, attached as a runtime project
// without being copied or written. The project gets a tree of its own (toolchain, runs,
// receipt) and a row like any installed project, with the source kind "external"; a catalog
// entry can be installed from such a directory as a project operation.
//
//   PLUVO_ASSIGN_OR_RETURN(records::Installation rec, StartExternalCatalogInstallation(
//                              rt, ops, catalog, "comfyui", "/Users/me/ComfyUI"));
//   rec.project_id;  // "external-comfyui-" and 12 hexadecimal digits of the directory
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/adapter.h"
#include "packages/runtime/records/installation.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::catalog {

struct ExternalProjectRequest {
  std::string id;
  std::string source_dir;  // absolute
  std::string data_dir;    // absolute; empty: the runtime's own data directory of the project
  records::Adapter adapter;

  // Set only by the catalog entry point; never serialised.
  std::string environment;  // "native" (also when empty) or "mise"
  std::map<std::string, std::string> tools;
  // Absent under "mise": the detected commands run.
  std::optional<std::vector<records::Command>> install;
  std::string catalog_id;
  std::string catalog_version;
  bool replace_existing = false;  // the project attached to the same directory may be replaced
  std::vector<std::string> data_directories;
  std::string catalog_dir;
  std::string catalog_overlay;
  handle::CatalogInstallationSettings sources;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ExternalProjectRequest::id),
                      json::Field("sourceDir", &ExternalProjectRequest::source_dir),
                      json::Field("dataDir", &ExternalProjectRequest::data_dir, json::kOmitEmpty),
                      json::Field("adapter", &ExternalProjectRequest::adapter));
};

// "external-<entry id>-" and the first 12 lowercase hexadecimal digits of the SHA-256 of dir.
std::string ExternalCatalogProjectID(std::string_view entry_id, std::string_view dir);
// The first rule the request breaks, or no error.
Error ValidateExternalProjectRequest(const ExternalProjectRequest& request);
// The absolute path with its links resolved; it must be a directory.
Result<std::string> ExistingExternalDirectory(std::string_view path);
// Whether path, links resolved where they can be, is root or below it.
bool PathWithin(std::string_view path, std::string_view root);

// Attaches as foreground work, without progress or log lines.
Result<records::Project> AttachExternalProject(handle::Runtime& rt, const Context& ctx,
                                               const ExternalProjectRequest& request);
// The attach body; progress and log may be empty.
Result<records::Project> AttachExternalProjectWithProgress(
    handle::Runtime& rt, const Context& ctx, const install::InstallationReporter& progress,
    const records::InstallationLogReporter& log, const ExternalProjectRequest& request);

// Installs the catalog entry from an existing local directory: "attach" the first time,
// "update" when the directory's project exists.
Result<records::Installation> StartExternalCatalogInstallation(handle::Runtime& rt,
                                                               install::ProjectOperations& ops,
                                                               const Catalog& catalog,
                                                               std::string_view entry_id,
                                                               std::string_view source_dir);

}  // namespace pluvo::runtime::catalog
