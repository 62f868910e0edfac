// The runtime catalog: one directory per entry in a catalog tree, each with project.json
// (the entry's definition), adapter.json (its adapter) and optional overlay trees. A catalog
// loads whole or not at all, every entry installable as far as the request rules go, and
// lists its entries with the installed state derived from the runtime projects.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<Definition> defs, LoadCatalog(config.catalog_dir));
//   Catalog catalog(std::move(defs));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<CatalogProject> listed,
//                          ListCatalogProjects(rt, catalog, ctx));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/records/adapter.h"

namespace pluvo::runtime::catalog {

class CatalogSnapshot;

inline constexpr std::string_view kKindService = "service";
inline constexpr std::string_view kKindStdioTool = "stdio-tool";

// One entry as project.json declares it, with the adapter read from adapter.json.
struct Definition {
  // Phase name to language tag to title.
  std::map<std::string, std::map<std::string, std::string>> step_titles;
  std::string owner;   // empty for the configured catalog; never serialised
  std::string source;  // the catalog tree the entry was loaded from; never serialised
  // Keeps a registered contribution's snapshot, which source names, while the entry or an
  // operation started from it lives.
  std::shared_ptr<const CatalogSnapshot> snapshot;
  std::string id;
  std::string runtime_project_id;
  std::string name;
  std::string description;
  std::string category;
  std::string version;
  std::string kind;  // "service" (also when absent) or "stdio-tool"
  std::string repository;
  std::string ref;
  std::string environment;
  std::map<std::string, std::string> tools;
  // Absent: the pipeline detects the commands; present and empty: none run.
  std::optional<std::vector<records::Command>> install;
  std::string primary_service;
  std::string entry_action;
  std::string open_path;
  std::string documentation_url;
  std::string install_note;
  std::optional<std::vector<std::string>> details;
  std::vector<std::string> data_directories;
  // Operating-system name to service name to arguments appended to its command.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> service_args_by_os;
  records::Adapter adapter;  // from adapter.json
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("stepTitles", &Definition::step_titles, json::kOmitEmpty),
      json::Field("id", &Definition::id),
      json::Field("runtimeProjectId", &Definition::runtime_project_id),
      json::Field("name", &Definition::name), json::Field("description", &Definition::description),
      json::Field("category", &Definition::category), json::Field("version", &Definition::version),
      json::Field("kind", &Definition::kind), json::Field("repository", &Definition::repository),
      json::Field("ref", &Definition::ref), json::Field("environment", &Definition::environment),
      json::Field("tools", &Definition::tools), json::Field("install", &Definition::install),
      json::Field("primaryService", &Definition::primary_service),
      json::Field("entryAction", &Definition::entry_action),
      json::Field("openPath", &Definition::open_path),
      json::Field("documentationUrl", &Definition::documentation_url),
      json::Field("installNote", &Definition::install_note),
      json::Field("details", &Definition::details),
      json::Field("dataDirectories", &Definition::data_directories),
      json::Field("serviceArgsByOS", &Definition::service_args_by_os));
};

// One entry as callers see it, with the state of its installed project.
struct CatalogProject {
  std::string id;
  std::string runtime_project_id;
  std::string name;
  std::string description;
  std::string category;
  std::string version;
  std::string kind;
  std::string primary_service;
  std::string entry_action;
  std::string open_path;
  std::string documentation_url;
  std::string install_note;
  std::optional<std::vector<std::string>> details;  // null when the entry lists none
  bool installed = false;
  std::string installed_version;
  std::string state;
  bool update_available = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CatalogProject::id),
      json::Field("runtimeProjectId", &CatalogProject::runtime_project_id),
      json::Field("name", &CatalogProject::name),
      json::Field("description", &CatalogProject::description),
      json::Field("category", &CatalogProject::category),
      json::Field("version", &CatalogProject::version), json::Field("kind", &CatalogProject::kind),
      json::Field("primaryService", &CatalogProject::primary_service, json::kOmitEmpty),
      json::Field("entryAction", &CatalogProject::entry_action, json::kOmitEmpty),
      json::Field("openPath", &CatalogProject::open_path, json::kOmitEmpty),
      json::Field("documentationUrl", &CatalogProject::documentation_url, json::kOmitEmpty),
      json::Field("installNote", &CatalogProject::install_note, json::kOmitEmpty),
      json::Field("details", &CatalogProject::details),
      json::Field("installed", &CatalogProject::installed),
      json::Field("installedVersion", &CatalogProject::installed_version, json::kOmitEmpty),
      json::Field("state", &CatalogProject::state, json::kOmitEmpty),
      json::Field("updateAvailable", &CatalogProject::update_available));
};

// Every entry directory of the tree, sorted by id; an empty dir is an empty catalog. The
// first bad entry fails the whole load.
Result<std::vector<Definition>> LoadCatalog(std::string_view dir);
// The first rule the definition breaks, or no error.
Error ValidateDefinition(const Definition& def);
// Lower case, blanks trimmed, one trailing "/" and then a trailing ".git" removed.
std::string NormalizeCatalogSource(std::string_view repository);

// The loaded entries. Readers get copies; a replacement swaps the whole list.
class Catalog {
 public:
  explicit Catalog(std::vector<Definition> definitions = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The entry with the trimmed id, or handle::ErrNotFound itself.
  Result<Definition> Find(std::string_view id) const;
  std::vector<Definition> Snapshot() const;
  void Replace(std::vector<Definition> definitions);
  // Runs change on a copy of the entries under the write lock and installs the copy only
  // when change succeeds, so a failure leaves the entries exactly as they were.
  [[nodiscard]] Error Update(const std::function<Error(std::vector<Definition>&)>& change);

 private:
  mutable std::shared_mutex mu_;
  std::vector<Definition> definitions_;
};

// Whether an installed project with this catalog id and repository belongs to the entry: by
// catalog id, or, without one, by the same normalised repository address.
bool OwnsProject(const Definition& def, std::string_view catalog_id, std::string_view repository);

// The entries in catalog order; a project with an entry's runtime project id that belongs
// elsewhere fails the whole listing.
Result<std::vector<CatalogProject>> ListCatalogProjects(handle::Runtime& rt, const Catalog& catalog,
                                                        const Context& ctx);

}  // namespace pluvo::runtime::catalog
