// The local runtime library as the manager's ManagedRuntime: one opened runtime directory
// with its catalog and project operations, offering also closing, catalog contributions,
// installation waits and service logs.
//
//   PLUVO_ASSIGN_OR_RETURN(runtime::catalog::OpenedRuntime opened,
//                          runtime::catalog::OpenRuntime(config));
//   auto manager = std::make_shared<Manager>(settings, LocalRuntime::Make(std::move(opened)));
#pragma once

#include <memory>

#include "packages/runtime/catalog/open.h"
#include "services/server/internal/service/runtimemanager/access/access.h"

namespace pluvo::service::runtimemanager {

namespace rt = ::pluvo::runtime;

class LocalRuntime final : public access::ManagedRuntime,
                           public access::Closer,
                           public access::CatalogRegistry,
                           public access::InstallationWaiter,
                           public access::ServiceLogger {
 public:
  static std::shared_ptr<LocalRuntime> Make(runtime::catalog::OpenedRuntime opened);
  explicit LocalRuntime(runtime::catalog::OpenedRuntime opened) : opened_(std::move(opened)) {}
  // Closes when still open.
  ~LocalRuntime() override;

  Result<rt::records::Installation> CancelInstallation(std::string_view id) override;
  Result<rt::records::Installation> GetInstallation(std::string_view id) override;
  Result<rt::records::Project> GetProject(const Context& ctx, std::string_view id) override;
  Result<std::vector<rt::catalog::CatalogProject>> ListCatalogProjects(const Context& ctx) override;
  Result<std::vector<rt::services::ServiceInstance>> ListServiceInstances(
      const Context& ctx) override;
  Result<rt::runner::Command> ResolveActionCommand(const Context& ctx, std::string_view project_id,
                                                   std::string_view action) override;
  std::pair<rt::actions::RunResult, Error> RunAction(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view action,
                                                     rt::actions::ActionRequest request) override;
  Result<rt::records::Installation> StartCatalogInstallation(std::string_view id) override;
  Result<rt::records::Installation> StartProjectRemoval(
      std::string_view project_id, rt::catalog::RemoveProjectOptions options) override;
  std::pair<rt::services::ServiceInstance, Error> StartService(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view service) override;
  Error StopService(const Context& ctx, std::string_view instance_id) override;
  Result<rt::records::Adapter> UpdateProjectAdapter(const Context& ctx, std::string_view project_id,
                                                    rt::records::Adapter adapter) override;

  // Ends the project operations first, then the runtime.
  Error Close() override;
  Error RegisterCatalog(const Context& ctx, std::string_view owner,
                        std::string_view catalog_dir) override;
  Error UnregisterCatalog(const Context& ctx, std::string_view owner) override;
  Error WaitInstallation(const Context& ctx, std::string_view id) override;
  Result<UniqueFd> ServiceLogs(const Context& ctx, std::string_view instance_id,
                               std::string_view service) override;

  runtime::handle::Runtime& runtime() { return *opened_.runtime; }
  runtime::catalog::Catalog& catalog() { return *opened_.catalog; }

 private:
  runtime::catalog::OpenedRuntime opened_;
};

}  // namespace pluvo::service::runtimemanager
