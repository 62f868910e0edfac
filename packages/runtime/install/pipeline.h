// The install pipeline: one pass from a repository request to an installed runtime project.
// The source is fetched into a staging area, its ecosystem detected, the new project tree
// built under an operation journal with its private toolchain, install commands and data
// overlay, and the project's row committed; for an update the commit is the swap, and a
// failure before it leaves the installed tree, row and services as they were.
//
//   RepositoryRequest req{.repository = "/src/My Tool", .environment = "native"};
//   PLUVO_ASSIGN_OR_RETURN(records::Project p, InstallRepository(rt, ctx, req));
//   p.id;  // "my-tool-local"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/runtime/engines/engine.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/adapter.h"
#include "packages/runtime/records/installation.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/toolchain/manager.h"

namespace pluvo::runtime::install {

struct RepositoryRequest {
  std::string id;          // empty: derived from the source and its revision
  std::string repository;  // a local directory, "npm:<name>@<version>" or a Git address
  std::string ref;
  std::string environment;  // "mise" (also when empty) or "native"
  std::map<std::string, std::string> tools;
  // Absent: the detected commands run. Present, even empty: exactly these run.
  std::optional<std::vector<records::Command>> install;
  records::Adapter adapter;
  std::string catalog_id;
  std::string catalog_version;

  // Set only by the library's own catalog entry point; never serialised.
  bool replace_existing = false;
  std::string catalog_dir;                   // the catalog entry's tree
  std::string catalog_overlay;               // "<entry id>/overlay" inside it
  std::shared_ptr<const void> catalog_hold;  // keeps a contribution's snapshot while it runs
  std::vector<std::string> data_directories;
  handle::CatalogInstallationSettings sources;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &RepositoryRequest::id, json::kOmitEmpty),
      json::Field("repository", &RepositoryRequest::repository),
      json::Field("ref", &RepositoryRequest::ref, json::kOmitEmpty),
      json::Field("environment", &RepositoryRequest::environment, json::kOmitEmpty),
      json::Field("tools", &RepositoryRequest::tools, json::kOmitEmpty),
      json::Field("install", &RepositoryRequest::install, json::kOmitEmpty),
      json::Field("adapter", &RepositoryRequest::adapter),
      json::Field("catalogId", &RepositoryRequest::catalog_id, json::kOmitEmpty),
      json::Field("catalogVersion", &RepositoryRequest::catalog_version, json::kOmitEmpty));
};

// The body of install and update operations; progress and log may be empty.
Result<records::Project> InstallRepositoryWithObservers(handle::Runtime& rt, const Context& ctx,
                                                        const InstallationReporter& progress,
                                                        const records::InstallationLogReporter& log,
                                                        RepositoryRequest request);
Result<records::Project> InstallRepository(handle::Runtime& rt, const Context& ctx,
                                           RepositoryRequest request);
Result<records::Project> InstallRepositoryWithProgress(handle::Runtime& rt, const Context& ctx,
                                                       const InstallationReporter& progress,
                                                       RepositoryRequest request);

// The first rule the request breaks, checked before anything is fetched.
Error ValidateRepositoryRequest(const RepositoryRequest& request);

// The rules an installed and an attached project's setup share, the first one broken: the
// environment "mise", "native" or empty; no blank tool name or version; each install command
// valid.
Error ValidateProjectSetup(std::string_view environment,
                           const std::map<std::string, std::string>& tools,
                           const std::optional<std::vector<records::Command>>& install);
// A catalog id is an identifier, and a catalog version comes only with one.
Error ValidateCatalogReference(const std::string& catalog_id, const std::string& catalog_version);

// The stored row a new install of id replaces, none for a new project; an existing row fails
// with ErrAlreadyExists unless replace_existing. The caller holds the project's lock.
Result<std::optional<store::ProjectRecord>> ReplaceableProjectRow(handle::Runtime& rt,
                                                                  const Context& ctx,
                                                                  const std::string& id,
                                                                  bool replace_existing);
// An install's outcome once the recovery of id's operation journal has run after it, which
// rolls an uncommitted tree back and a committed one forward: the project when both
// succeeded, else the errors of either or both.
Result<records::Project> RecoverInstall(handle::Runtime& rt, const std::string& id,
                                        Result<records::Project> project);

// The id of a project installed without one: the slug of the repository's last path element
// (at most 100 bytes, "repository" when empty), "-", the slug of the revision's first 12
// bytes.
std::string DefaultProjectID(std::string_view repository, std::string_view revision);
// Lower case; runs of characters other than a-z, 0-9, ".", "_" and "-" become one "-"; "-",
// "." and "_" trimmed from both ends.
std::string Slug(std::string_view text);

using StageReporter = toolchain::PreparationReporter;

// The private toolchain with the primary download sources, once more with the fallback ones
// when that fails for another reason than a missing mise engine or a cancellation.
Error PrepareProjectToolchain(handle::Runtime& rt, const Context& ctx, std::string_view environment,
                              const std::string& project_dir, std::string_view environment_dir,
                              const toolchain::Tools& tools, const engines::Output& output,
                              const StageReporter& reporter,
                              const handle::CatalogInstallationSettings& sources);

// Makes sure the process supervisor's engine is there when the adapter declares services.
Error PrepareProjectSupervisor(handle::Runtime& rt, const Context& ctx,
                               const records::Adapter& adapter,
                               const std::map<std::string, std::vector<std::string>>& engine_urls,
                               bool disable_official_fallback, const engines::Output& output);

// PrepareProjectSupervisor as an install step: reported as phase "supervisor", the engine's
// lines logged as "process-compose" output; nothing when the adapter declares no services.
Error PrepareProjectSupervisorStep(
    handle::Runtime& rt, const Context& ctx, const records::Adapter& adapter,
    const std::map<std::string, std::vector<std::string>>& engine_urls,
    bool disable_official_fallback, const InstallationReporter& progress,
    const records::InstallationLogReporter& log);

// Phase "engine" for the toolchain's engine stage, "environment" for every other stage.
StageReporter ToolchainInstallationReporter(const InstallationReporter& progress);

namespace internal {

struct PipelineHooks {
  // Called right after the row is committed; true stops the pipeline there as a crash would,
  // leaving the journal and the staging area on disk.
  std::function<bool()> crash_after_commit;
};

Result<records::Project> InstallRepository(handle::Runtime& rt, const Context& ctx,
                                           const InstallationReporter& progress,
                                           const records::InstallationLogReporter& log,
                                           RepositoryRequest request, const PipelineHooks& hooks);

}  // namespace internal
}  // namespace pluvo::runtime::install
