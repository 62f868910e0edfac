/*
 * Works out which prompt packs apply to a project and condenses the answer into a revision string.
 * A project either inherits the enabled packs or names its own list, and that choice is matched
 * against the installed packs to split it into effective and missing ids. Resolve adds the
 * conflicts, the pack list and the revision; EffectivePackIDs takes a shorter path through the
 * same matching step. The free functions at the end accept a null resolver and report it as an
 * absent result, not as an error.
 */
#include "services/server/internal/service/projectpackscope/scope.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::projectpackscope {
namespace {

class ConfigServiceStore : public ProjectConfigStore {
 public:
  explicit ConfigServiceStore(projects::ProjectConfigService configs)
      : configs_(std::move(configs)) {}
  Result<projects::ProjectConfig> LoadProjectConfig(const Context& ctx,
                                                    std::string_view project_id) const override {
    return configs_.LoadProjectConfig(ctx, project_id);
  }

 private:
  projects::ProjectConfigService configs_;
};

class PackServiceCatalog : public PackCatalog {
 public:
  explicit PackServiceCatalog(std::shared_ptr<const promptpacks::PromptPackService> packs)
      : packs_(std::move(packs)) {}
  Result<std::vector<promptpacks::EntryConflict>> ListEntryConflictsForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids) const override {
    return packs_->ListEntryConflictsForPackIDs(ctx, pack_ids);
  }
  Result<std::vector<promptpacks::Pack>> ListPacks(const Context& ctx) const override {
    return packs_->ListPacks(ctx);
  }
  Result<std::vector<promptpacks::PackState>> ListPackStates(const Context& ctx) const override {
    return packs_->ListPackStates(ctx);
  }

 private:
  std::shared_ptr<const promptpacks::PromptPackService> packs_;
};

// Trimmed, without blanks, repeats and the retired built-in pack; order kept.
std::vector<std::string> ConfiguredIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = strings::TrimSpaceCopy(raw);
    // Runs on the trimmed id, so {" a ", "", "a", "b"} gives {"a", "b"}. The insert comes last in
    // the condition and both records the id and detects a repeat; the first occurrence sets the
    // position.
    if (id.empty() || id == kRetiredBuiltinPackID || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

// Only the argument is trimmed; the effective ids are compared as stored.
bool Scope::Includes(std::string_view pack_id) const {
  const std::string_view id = strings::TrimSpace(pack_id);
  for (const std::string& effective : effective_pack_ids) {
    if (effective == id) return true;
  }
  return false;
}

std::shared_ptr<const ProjectConfigStore> NewProjectConfigStore(
    projects::ProjectConfigService configs) {
  return std::make_shared<ConfigServiceStore>(std::move(configs));
}

std::shared_ptr<const PackCatalog> NewPackCatalog(
    std::shared_ptr<const promptpacks::PromptPackService> packs) {
  // Keeps null as null, so that Service finds it in its own check and returns an error; a wrapper
  // around null would pass that check and then dereference it.
  if (!packs) return nullptr;
  return std::make_shared<PackServiceCatalog>(std::move(packs));
}

// The general version pays for a full Resolve and drops the rest; Service overrides it with a
// cheaper query.
Result<std::vector<std::string>> Resolver::EffectivePackIDs(const Context& ctx,
                                                            std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(Scope scope, Resolve(ctx, project_id));
  return std::move(scope.effective_pack_ids);
}

Result<Scope> Service::Resolve(const Context& ctx, std::string_view project_id) const {
  if (!packs_) return Error("project prompt pack scope resolver is unavailable");
  Result<std::vector<promptpacks::Pack>> packs = packs_->ListPacks(ctx);
  if (!packs.ok()) return Errorf("listing prompt packs: %w", packs.error());
  std::vector<promptpacks::PackState> states;
  states.reserve(packs->size());
  // Reduces the packs to id and enabled flag, the form Configured takes, so both entry points
  // decide by the same rules.
  for (const promptpacks::Pack& pack : *packs) states.push_back({pack.id, pack.enabled});
  PLUVO_ASSIGN_OR_RETURN(Scope scope, Configured(ctx, project_id, states));
  Result<std::vector<promptpacks::EntryConflict>> conflicts =
      packs_->ListEntryConflictsForPackIDs(ctx, scope.effective_pack_ids);
  if (!conflicts.ok()) return Errorf("resolving prompt pack conflicts: %w", conflicts.error());
  scope.conflicts = std::move(*conflicts);
  scope.packs = std::move(*packs);
  // Has to follow the assignment of scope.packs, from which the pack versions are read; earlier,
  // the revision would miss them.
  scope.revision = ScopeRevision(scope);
  return scope;
}

Result<std::vector<std::string>> Service::EffectivePackIDs(const Context& ctx,
                                                           std::string_view project_id) const {
  if (!packs_) return Error("project prompt pack scope resolver is unavailable");
  // Needs only pack states, and skips the conflict query and the revision.
  Result<std::vector<promptpacks::PackState>> packs = packs_->ListPackStates(ctx);
  if (!packs.ok()) return Errorf("listing prompt packs: %w", packs.error());
  PLUVO_ASSIGN_OR_RETURN(Scope scope, Configured(ctx, project_id, *packs));
  return std::move(scope.effective_pack_ids);
}

Result<Scope> Service::Configured(const Context& ctx, std::string_view project_id,
                                  const std::vector<promptpacks::PackState>& packs) const {
  Scope scope;
  scope.mode = std::string(kModeInherit);
  const std::string id = strings::TrimSpaceCopy(project_id);
  // A blank project id means inherit and never touches the config store, so a null store is an
  // error only when a project is named.
  if (!id.empty()) {
    if (!configs_) return Error("project config store is unavailable");
    Result<projects::ProjectConfig> config = configs_->LoadProjectConfig(ctx, id);
    if (!config.ok()) return Errorf("loading project prompt pack config: %w", config.error());
    // Any mode other than custom is treated as inherit, and the project's list is then left out of
    // the scope.
    if (config->prompt_packs.mode == kModeCustom) {
      scope.mode = std::string(kModeCustom);
      scope.configured_pack_ids = ConfiguredIDs(config->prompt_packs.enabled_pack_ids);
    }
  }

  // Holds views into the ids in packs, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> installed;
  installed.reserve(packs.size());
  for (const promptpacks::PackState& pack : packs) installed.insert(pack.id);
  std::vector<std::string> candidates;
  if (scope.mode == kModeCustom) {
    // A disabled pack the project names is still in effect.
    candidates = scope.configured_pack_ids;
  } else {
    for (const promptpacks::PackState& pack : packs) {
      if (pack.enabled) candidates.push_back(pack.id);
    }
  }
  // Splits the candidates while keeping their order: with x, y, z configured and only z and x
  // installed, effective is {x, z} and missing is {y}. When inheriting, missing stays empty, since
  // the candidates come from the installed packs themselves.
  for (std::string& candidate : candidates) {
    (installed.contains(candidate) ? scope.effective_pack_ids : scope.missing_pack_ids)
        .push_back(std::move(candidate));
  }
  return scope;
}

Result<Resolution> Resolve(const Context& ctx, const Resolver* resolver,
                           std::string_view project_id) {
  // The result has present unset, which sets it apart from a resolved scope that happens to be
  // empty.
  if (!resolver) return Resolution{};
  PLUVO_ASSIGN_OR_RETURN(Scope scope, resolver->Resolve(ctx, project_id));
  return Resolution{.scope = std::move(scope), .present = true};
}

Result<std::optional<std::vector<std::string>>> EffectivePackIDs(const Context& ctx,
                                                                 const Resolver* resolver,
                                                                 std::string_view project_id) {
  // No value means there is no resolver to ask; an empty list means one answered that no pack is
  // in effect. Callers must keep the two apart.
  if (!resolver) return std::optional<std::vector<std::string>>();
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> ids, resolver->EffectivePackIDs(ctx, project_id));
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// Covers the mode, the three id lists and the version and release of each effective pack: pack "a"
// at version "2" with release "r7" adds "a@2#r7". Upgrading a pack that is not in effect leaves
// the revision alone, and so do the conflicts. Order counts, so the same ids in another order give
// another hash.
std::string ScopeRevision(const Scope& scope) {
  std::vector<std::string> versions;
  for (const promptpacks::Pack& pack : scope.packs) {
    if (scope.Includes(pack.id)) {
      versions.push_back(pack.id + "@" + pack.version + "#" + pack.release_id);
    }
  }
  // Marshalling each part as JSON quotes the strings, so ids containing commas or brackets cannot
  // make two different scopes produce the same text.
  const std::string text =
      "[" + json::Marshal(scope.mode) + "," + json::Marshal(scope.configured_pack_ids) + "," +
      json::Marshal(scope.effective_pack_ids) + "," + json::Marshal(scope.missing_pack_ids) + "," +
      json::Marshal(versions) + "]";
  return crypto::Sha256Hex(text);
}

}  // namespace pluvo::service::projectpackscope
