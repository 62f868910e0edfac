// LifecycleServiceCore: the ProjectServiceCore of a LifecycleService, so that the
// metadata, configuration, brief and reopening operations share the lifecycle's lock,
// registry and account binding. Documents are loaded through the lifecycle's document
// loader, the one it counts listed documents with; without one every project counts none.
//
//   LifecycleService lifecycle(workspace_dir, registry);
//   auto core = LifecycleServiceCore::Wrap(lifecycle);
//   ProjectReopener reopener(core);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/project_service_core.h"

namespace pluvo::service::projects {

class LifecycleServiceCore final : public ProjectServiceCore {
 public:
  [[nodiscard]] static std::shared_ptr<const ProjectServiceCore> Wrap(LifecycleService service);

  explicit LifecycleServiceCore(LifecycleService service);

  const std::string& workspace_dir() const override { return service_.workspace_dir(); }
  const std::string& account_id() const override { return service_.account_id(); }
  const Error& init_error() const override { return service_.init_error(); }
  const repository::projects::WorkspaceRepository* registry() const override {
    return service_.registry();
  }
  std::shared_mutex& lock() const override { return service_.lock(); }
  const ProjectRecordStore* records() const override { return service_.records(); }

  [[nodiscard]] Error RequireProjectWritable(const Context& ctx,
                                             std::string_view id) const override;
  [[nodiscard]] Result<std::vector<documentrecords::WorkspaceDocument>> LoadProjectDocuments(
      const Context& ctx, std::string_view project_id) const override;
  [[nodiscard]] std::shared_ptr<const ProjectServiceCore> ForAccount(
      std::string_view account_id) const override;

 private:
  LifecycleService service_;
};

}  // namespace pluvo::service::projects
