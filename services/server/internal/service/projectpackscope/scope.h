// ProjectPackScope: which prompt packs are in effect for a project. A project inherits the
// workspace's enabled packs (ascending id) or names its own ordered list; the scope also
// names the configured packs that are not installed, the entries the packs in effect both
// offer, and a revision that changes whenever the packs in effect or their versions do.
//
//   Service scopes(NewProjectConfigStore(projects), NewPackCatalog(packs));
//   PLUVO_ASSIGN_OR_RETURN(Scope scope, scopes.Resolve(ctx, "p1"));
//   if (scope.Includes("acme")) ...
//
// Nothing is cached: every resolution reads the pack catalog and the project's
// configuration afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::projectpackscope {

// The retired built-in pack: never in effect and never selectable.
inline constexpr std::string_view kRetiredBuiltinPackID = "builtin";
inline constexpr std::string_view kModeInherit = "inherit";
inline constexpr std::string_view kModeCustom = "custom";

struct Scope {
  std::string mode;
  std::vector<std::string> configured_pack_ids;
  // In order of precedence: a later pack wins a conflict.
  std::vector<std::string> effective_pack_ids;
  std::vector<std::string> missing_pack_ids;
  std::vector<promptpacks::EntryConflict> conflicts;
  std::string revision;  // 64 lowercase hex digits
  // Every installed pack as the catalog listed it, not only those in effect.
  std::vector<promptpacks::Pack> packs;

  // The trimmed id is one of the packs in effect, byte for byte.
  [[nodiscard]] bool Includes(std::string_view pack_id) const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("mode", &Scope::mode), json::Field("enabledPackIds", &Scope::configured_pack_ids),
      json::Field("effectivePackIds", &Scope::effective_pack_ids),
      json::Field("missingPackIds", &Scope::missing_pack_ids),
      json::Field("conflicts", &Scope::conflicts), json::Field("revision", &Scope::revision),
      json::Field("packs", &Scope::packs));
};

class ProjectConfigStore {
 public:
  virtual ~ProjectConfigStore() = default;
  [[nodiscard]] virtual Result<projects::ProjectConfig> LoadProjectConfig(
      const Context& ctx, std::string_view project_id) const = 0;
};

class PackCatalog {
 public:
  virtual ~PackCatalog() = default;
  [[nodiscard]] virtual Result<std::vector<promptpacks::EntryConflict>>
  ListEntryConflictsForPackIDs(const Context& ctx,
                               const std::vector<std::string>& pack_ids) const = 0;
  // In ascending pack id.
  [[nodiscard]] virtual Result<std::vector<promptpacks::Pack>> ListPacks(
      const Context& ctx) const = 0;
  // Only the packs' ids and switches, by id: no entry is read for counts.
  [[nodiscard]] virtual Result<std::vector<promptpacks::PackState>> ListPackStates(
      const Context& ctx) const = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual Result<Scope> Resolve(const Context& ctx,
                                              std::string_view project_id) const = 0;
  // Only the scope's effective pack ids, for callers that need nothing else (an agent turn's
  // skill index); by default those of Resolve.
  [[nodiscard]] virtual Result<std::vector<std::string>> EffectivePackIDs(
      const Context& ctx, std::string_view project_id) const;
};

// The stores over the project configuration service and the prompt-pack service.
std::shared_ptr<const ProjectConfigStore> NewProjectConfigStore(
    projects::ProjectConfigService configs);
std::shared_ptr<const PackCatalog> NewPackCatalog(
    std::shared_ptr<const promptpacks::PromptPackService> packs);

class Service : public Resolver {
 public:
  Service(std::shared_ptr<const ProjectConfigStore> configs,
          std::shared_ptr<const PackCatalog> packs)
      : configs_(std::move(configs)), packs_(std::move(packs)) {}

  // A blank project id is the global scope: the enabled packs, no configuration read.
  [[nodiscard]] Result<Scope> Resolve(const Context& ctx,
                                      std::string_view project_id) const override;
  // As Resolve's, without reading any pack entry: no conflicts, no counts.
  [[nodiscard]] Result<std::vector<std::string>> EffectivePackIDs(
      const Context& ctx, std::string_view project_id) const override;

 private:
  // The mode, the configured, effective and missing pack ids of the project over the
  // installed packs.
  [[nodiscard]] Result<Scope> Configured(const Context& ctx, std::string_view project_id,
                                         const std::vector<promptpacks::PackState>& packs) const;

  std::shared_ptr<const ProjectConfigStore> configs_;
  std::shared_ptr<const PackCatalog> packs_;
};

// What consumers call: without a resolver an empty scope and present = false, so that
// they fall back to all enabled packs; with one its scope and error.
struct Resolution {
  Scope scope;
  bool present = false;
};
[[nodiscard]] Result<Resolution> Resolve(const Context& ctx, const Resolver* resolver,
                                         std::string_view project_id);
// The same for the effective pack ids alone: none without a resolver.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> EffectivePackIDs(
    const Context& ctx, const Resolver* resolver, std::string_view project_id);

// The revision of a scope: SHA-256 of the compact JSON array [mode, configured, effective,
// missing, versions], versions being "<id>@<version>#<release id>" of each listed pack in
// effect. Conflicts and packs outside the scope do not enter it.
[[nodiscard]] std::string ScopeRevision(const Scope& scope);

}  // namespace pluvo::service::projectpackscope
