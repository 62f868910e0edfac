/*
 * Reads and changes a project's pack selection. A read goes straight to the scope resolver; a
 * change is trimmed, checked against the scope as it resolves now, passed to the configuration
 * store, and answered by resolving once more. Refused selections wrap ErrInvalidSelection, while
 * resolver errors pass through as they are.
 */
#include "services/server/internal/service/projectpacksettings/settings.h"

#include <set>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::projectpacksettings {
namespace {

class ConfigServiceStore : public ConfigStore {
 public:
  explicit ConfigServiceStore(projects::ProjectConfigService configs)
      : configs_(std::move(configs)) {}
  Result<projects::ProjectConfigMutationResult> SaveProjectPromptPackConfig(
      const Context& ctx, std::string_view project_id,
      const projects::ProjectPromptPackConfig& packs) const override {
    return configs_.SaveProjectPromptPackConfig(ctx, project_id, packs);
  }

 private:
  projects::ProjectConfigService configs_;
};

constexpr std::string_view kUnavailable = "project prompt pack settings are unavailable";

// Returns the trimmed ids in their given order, or the error of the first bad one. Duplicates are
// found after trimming, so " a " and "a" collide. An empty list is valid.
Result<std::vector<std::string>> ValidatePackIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = strings::TrimSpaceCopy(raw);
    if (id.empty()) return Errorf("%w: pack ids cannot be empty", ErrInvalidSelection());
    if (id == projectpackscope::kRetiredBuiltinPackID) {
      return Errorf("%w: retired built-in pack cannot be selected", ErrInvalidSelection());
    }
    if (!seen.insert(id).second)
      return Errorf("%w: duplicate pack id %s", ErrInvalidSelection(), id);
    out.push_back(std::move(id));
  }
  return out;
}

// Installed packs, enabled or not, and the packs the project already names as missing.
Error ValidateInstalledOrRetained(const std::vector<std::string>& ids, const Scope& current) {
  // With "gone" missing and a, b installed, the list a, gone passes and a, new stops at new. Once
  // a project drops a missing pack, it cannot name it again until the pack is installed.
  std::set<std::string> allowed(current.missing_pack_ids.begin(), current.missing_pack_ids.end());
  for (const promptpacks::Pack& pack : current.packs) allowed.insert(pack.id);
  for (const std::string& id : ids) {
    if (!allowed.contains(id)) {
      return Errorf("%w: prompt pack %s is not installed", ErrInvalidSelection(), id);
    }
  }
  return Error();
}

}  // namespace

// Built on first use, so it does not depend on the initialization order of statics in other files.
const Error& ErrInvalidSelection() {
  static const Error e =
      Sentinel("invalid project prompt pack selection", ErrorKind::kInvalidInput);
  return e;
}

std::shared_ptr<const ConfigStore> NewConfigStore(projects::ProjectConfigService configs) {
  return std::make_shared<ConfigServiceStore>(std::move(configs));
}

Result<Scope> Service::Get(const Context& ctx, std::string_view project_id) const {
  if (!resolver_) return Error(std::string(kUnavailable));
  return resolver_->Resolve(ctx, strings::TrimSpace(project_id));
}

Result<Scope> Service::Update(const Context& ctx, std::string_view raw_project_id,
                              const UpdateInput& input) const {
  if (!configs_ || !resolver_) return Error(std::string(kUnavailable));
  const std::string project_id = strings::TrimSpaceCopy(raw_project_id);
  const std::string mode = strings::TrimSpaceCopy(input.mode);
  if (mode != projectpackscope::kModeInherit && mode != projectpackscope::kModeCustom) {
    return Errorf("%w: mode must be inherit or custom", ErrInvalidSelection());
  }
  // Runs before the ids are checked, because that check needs the installed and missing packs. An
  // unregistered project therefore fails here with the resolver's error.
  PLUVO_ASSIGN_OR_RETURN(Scope current, resolver_->Resolve(ctx, project_id));
  // Stays empty for inherit, so ids sent along with that mode are neither checked nor saved.
  std::vector<std::string> pack_ids;
  if (mode == projectpackscope::kModeCustom) {
    // An absent list counts as an empty one: custom with no pack in effect.
    PLUVO_ASSIGN_OR_RETURN(
        pack_ids, ValidatePackIDs(input.enabled_pack_ids.value_or(std::vector<std::string>{})));
    PLUVO_TRY(ValidateInstalledOrRetained(pack_ids, current));
  }
  Result<projects::ProjectConfigMutationResult> saved =
      configs_->SaveProjectPromptPackConfig(ctx, project_id, {mode, std::move(pack_ids)});
  // Wrapped with %w so that callers can still match the cause, such as a read-only project.
  if (!saved.ok()) return Errorf("saving project prompt pack config: %w", saved.error());
  return resolver_->Resolve(ctx, project_id);
}

}  // namespace pluvo::service::projectpacksettings
