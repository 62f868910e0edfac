// ProjectPackSettings: which packs a project uses, "inherit" (the workspace's enabled packs)
// or "custom" (its own list, the last pack winning a conflict). A change is checked, saved
// to the project's configuration and answered, like a read, as the resolved scope.
//
//   Service settings(NewConfigStore(projects), scopes);
//   PLUVO_ASSIGN_OR_RETURN(Scope scope,
//                          settings.Update(ctx, "p1", {.mode = "custom", .enabled_pack_ids =
//                          {"a"}}));
//   if (pluvo::Is(err, ErrInvalidSelection())) ...   // 400
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/projects/config_service.h"

namespace pluvo::service::projectpacksettings {

using projectpackscope::Scope;

const Error& ErrInvalidSelection();  // "invalid project prompt pack selection"

struct UpdateInput {
  std::string mode;  // "inherit" or "custom"; surrounding blanks ignored
  // In order of precedence; ignored for "inherit".
  std::optional<std::vector<std::string>> enabled_pack_ids;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("mode", &UpdateInput::mode),
                      json::Field("enabledPackIds", &UpdateInput::enabled_pack_ids));
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  [[nodiscard]] virtual Result<projects::ProjectConfigMutationResult> SaveProjectPromptPackConfig(
      const Context& ctx, std::string_view project_id,
      const projects::ProjectPromptPackConfig& packs) const = 0;
};

// The store over the project configuration service.
std::shared_ptr<const ConfigStore> NewConfigStore(projects::ProjectConfigService configs);

class Service {
 public:
  Service(std::shared_ptr<const ConfigStore> configs,
          std::shared_ptr<const projectpackscope::Resolver> resolver)
      : configs_(std::move(configs)), resolver_(std::move(resolver)) {}

  [[nodiscard]] Result<Scope> Get(const Context& ctx, std::string_view project_id) const;
  // Checks the selection before anything is written, so an invalid one is refused even
  // for a project that cannot be written. A pack no longer installed may stay listed; a
  // new one must be installed.
  [[nodiscard]] Result<Scope> Update(const Context& ctx, std::string_view project_id,
                                     const UpdateInput& input) const;

 private:
  std::shared_ptr<const ConfigStore> configs_;
  std::shared_ptr<const projectpackscope::Resolver> resolver_;
};

}  // namespace pluvo::service::projectpacksettings
