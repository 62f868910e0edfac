/*
 * Turns a catalog entry or a repository request into one running project operation. For an entry,
 * the adapter is completed for the operating system, the download sources are resolved and the
 * installed project is checked, which decides between install, update and refusal. Both routes
 * then meet in one helper that validates the request, derives the plan from it and hands the
 * pipeline call to the project operations. Errors found before that handover are returned directly
 * and start nothing.
 */
#include "packages/runtime/catalog/installation.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/records/sources.h"
#include "packages/runtime/source/prepare.h"

namespace pluvo::runtime::catalog {
namespace {

// Common end of both routes. tools_given tells whether an empty tool table is a decision (a
// catalog entry that wants no tools) or just an absent value (a repository request), which the
// table alone cannot show.
Result<records::Installation> Start(handle::Runtime& rt, install::ProjectOperations& ops,
                                    const Catalog& catalog, install::RepositoryRequest request,
                                    bool tools_given) {
  PLUVO_TRY(install::ValidateRepositoryRequest(request));
  std::vector<std::string> addresses = records::CatalogRepositoryURLs(request.sources);
  // Configured source addresses take the place of the request's own repository; that one is looked
  // at only when there are none.
  if (addresses.empty()) addresses = {request.repository};
  bool git = false;
  // One address that needs git is enough for the git step, since the plan is fixed before it is
  // known which address will serve the download.
  for (const std::string& address : addresses) git = git || source::RequiresGit(address);
  const bool no_tools = tools_given && request.tools.empty();
  // Toolchain steps are dropped for a native environment or a deliberately empty tool table.
  // Commands are dropped only for an install list that is present and empty: an absent list means
  // the commands are still to be detected, so the step stays.
  std::vector<records::InstallationStep> steps = records::InstallationPlan({
      .update = request.replace_existing,
      .git = git,
      .toolchain = request.environment != "native" && !no_tools,
      .commands = !(request.install && request.install->empty()),
      .services = !request.adapter.services.empty(),
  });
  steps = CatalogStepTitles(catalog, request.catalog_id, std::move(steps));
  // Both values are taken out before the call below, because the lambda moves request away and the
  // order in which call arguments are evaluated is not fixed.
  std::string project_id = request.id;
  std::string kind = request.replace_existing ? "update" : "install";
  return ops.StartProjectInstallation(
      std::move(project_id), std::move(kind), std::move(steps),
      [&rt, request = std::move(request)](const Context& ctx,
                                          const install::InstallationReporter& progress,
                                          const records::InstallationLogReporter& log) {
        return install::InstallRepositoryWithObservers(rt, ctx, progress, log, request);
      });
}

}  // namespace

std::string_view HostOperatingSystem() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

Result<records::Adapter> CatalogAdapter(const Definition& def, std::string_view os) {
  records::Adapter adapter = def.adapter;
  auto listed = def.service_args_by_os.find(std::string(os));
  // A system without a list of its own gets the adapter as the entry has it.
  if (listed == def.service_args_by_os.end()) return adapter;
  for (const auto& [service, args] : listed->second) {
    auto it = adapter.services.find(service);
    if (it == adapter.services.end()) {
      // An unknown service fails the whole call, so a misspelt name does not silently lose its
      // arguments. Only the list of the chosen system is checked this way.
      return Errorf("catalog project %q platform args reference unknown service %q", def.id,
                    service);
    }
    // Appended after the entry's own arguments: "--port 1" with "--gpu mps" listed gives "--port 1
    // --gpu mps".
    it->second.command.args.insert(it->second.command.args.end(), args.begin(), args.end());
  }
  return adapter;
}

std::vector<records::InstallationStep> CatalogStepTitles(
    const Catalog& catalog, std::string_view catalog_id,
    std::vector<records::InstallationStep> steps) {
  Result<Definition> def = catalog.Find(catalog_id);
  if (!def.ok()) return steps;
  for (records::InstallationStep& step : steps) {
    auto titles = def->step_titles.find(step.phase);
    // A phase with no titles, or with an empty table, keeps what the step already had.
    if (titles == def->step_titles.end() || titles->second.empty()) continue;
    step.title_translations = titles->second;
    // The plain title follows the zh-CN translation; without one the built-in title stays, even
    // though the translations were replaced.
    if (auto zh = titles->second.find("zh-CN"); zh != titles->second.end()) step.title = zh->second;
  }
  return steps;
}

// An entry with an owner goes to the resource resolver, which also gets the entry's directory. If
// that resolver is not set, the entry falls back to the installation resolver like one without an
// owner.
Result<handle::CatalogInstallationSettings> ResolveCatalogInstallationSettings(
    handle::Runtime& rt, const Definition& def) {
  const handle::Config& config = rt.config();
  const bool owned = !def.owner.empty() && config.resolve_catalog_resource_settings;
  if (!owned && !config.resolve_catalog_installation_settings) {
    return handle::CatalogInstallationSettings{};
  }
  // The call ends when the runtime closes.
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginBackground());
  Result<handle::CatalogInstallationSettings> settings =
      owned ? config.resolve_catalog_resource_settings(work.ctx, def.id, def.source)
            : config.resolve_catalog_installation_settings(work.ctx, def.id);
  // Released before the result is looked at, so a failed resolver call does not leave the work
  // open.
  work.done();
  if (!settings.ok()) {
    return Errorf("resolve catalog installation settings for %q: %w", def.id, settings.error());
  }
  // Resolver output is checked here, before it can shape a request; the set's name goes along so
  // the error can say which of the two is wrong.
  PLUVO_TRY(records::ValidateCatalogSourceSet(def.id, "primary", settings->primary));
  if (settings->fallback) {
    PLUVO_TRY(records::ValidateCatalogSourceSet(def.id, "fallback", *settings->fallback));
  }
  return settings;  // a value copy shares nothing with the resolver's
}

// The adapter and the sources are prepared before the installed project is looked up, so their
// errors come ahead of an "already exists" answer, and the resolver is asked even when the version
// turns out to be installed.
Result<records::Installation> StartCatalogInstallation(handle::Runtime& rt,
                                                       install::ProjectOperations& ops,
                                                       const Catalog& catalog,
                                                       std::string_view id) {
  PLUVO_ASSIGN_OR_RETURN(Definition def, catalog.Find(id));
  PLUVO_ASSIGN_OR_RETURN(records::Adapter adapter, CatalogAdapter(def));
  PLUVO_ASSIGN_OR_RETURN(handle::CatalogInstallationSettings sources,
                         ResolveCatalogInstallationSettings(rt, def));
  install::RepositoryRequest request{.id = def.runtime_project_id,
                                     .repository = def.repository,
                                     .ref = def.ref,
                                     .environment = def.environment,
                                     .tools = def.tools,
                                     .install = def.install,
                                     .adapter = std::move(adapter),
                                     .catalog_id = def.id,
                                     .catalog_version = def.version,
                                     .catalog_dir = def.source,
                                     .catalog_overlay = def.id + "/overlay",
                                     .catalog_hold = def.snapshot,
                                     .data_directories = def.data_directories,
                                     .sources = std::move(sources)};
  Result<records::Project> installed =
      records::GetProject(rt, Context::Background(), def.runtime_project_id);
  if (installed.ok()) {
    // Ownership is settled before versions are compared, so a project belonging elsewhere is never
    // replaced just because its version differs.
    if (!OwnsProject(def, installed->catalog_id, installed->repository)) {
      return Errorf("project %q is not owned by catalog project %q: %w", def.runtime_project_id,
                    def.id, handle::ErrAlreadyExists());
    }
    // Versions are compared for equality only, with no ordering: 1.0 installed against 1.0.1 in
    // the catalog is an update, and so is the reverse.
    if (installed->catalog_version == def.version) {
      return Errorf("catalog project %q version %s: %w", def.id, def.version,
                    handle::ErrAlreadyExists());
    }
    request.replace_existing = true;
  } else if (!Is(installed.error(), handle::ErrNotFound())) {
    return installed.error();
  }
  return Start(rt, ops, catalog, std::move(request), /*tools_given=*/true);
}

Result<records::Installation> StartInstallation(handle::Runtime& rt,
                                                install::ProjectOperations& ops,
                                                const Catalog& catalog,
                                                install::RepositoryRequest request) {
  return Start(rt, ops, catalog, std::move(request), /*tools_given=*/false);
}

}  // namespace pluvo::runtime::catalog
