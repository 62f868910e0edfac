// Resources: the workspace a stdio MCP command opens for itself, without the server's
// kernel modules: the layout, the workspace database (and the settings database when the
// command brings no skill registry), the repositories and the workspace state service. It
// is released once, whoever calls Close first.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Resources> res, Open(dir, true, {cfg.database}));
//   auto [skills, scopes] = res->SkillServices();
//   ...
//   Error err = res->Close();
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::workspace {

struct SkillServiceSet {
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes;
};

class Resources {
 public:
  Resources(std::shared_ptr<service::workspacestate::Service> store,
            std::shared_ptr<repository::resources::DatabaseResources> databases)
      : store_(std::move(store)), databases_(std::move(databases)) {}
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  const std::shared_ptr<service::workspacestate::Service>& Store() const { return store_; }
  const std::shared_ptr<repository::resources::DatabaseResources>& Databases() const {
    return databases_;
  }

  // Closes the workspace service, then the databases; every call answers the first result.
  [[nodiscard]] Error Close();

  // A prompt-pack store over the settings database (no pack repository without one), the
  // skill registry over it and the project pack-scope resolver over the workspace's project
  // configurations and that store.
  [[nodiscard]] SkillServiceSet SkillServices() const;

 private:
  std::shared_ptr<service::workspacestate::Service> store_;
  std::shared_ptr<repository::resources::DatabaseResources> databases_;
  std::once_flag close_once_;
  Error close_result_;
};

// Close of resources that may be absent (no error then).
[[nodiscard]] Error Close(const std::shared_ptr<Resources>& resources);

// Opens the workspace of the directory. The first database configuration wins; without one
// the database variables of the environment are read over an empty configuration. A start-up
// error of the workspace service closes what was opened and is answered joined with the
// close error.
[[nodiscard]] Result<std::shared_ptr<Resources>> Open(
    std::string_view workspace_dir, bool with_settings,
    const std::vector<config::DatabaseConfig>& databases = {});

// Open for a command that may bring its own skill services: the settings database only when
// services has no skill registry, and then the workspace's registry in its place, with the
// workspace's pack-scope resolver where services has none either.
[[nodiscard]] Result<std::shared_ptr<Resources>> OpenForSkills(
    std::string_view workspace_dir, const std::vector<config::DatabaseConfig>& databases,
    SkillServiceSet* services);

}  // namespace pluvo::mcpservers::workspace
