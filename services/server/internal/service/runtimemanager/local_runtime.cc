#include "services/server/internal/service/runtimemanager/local_runtime.h"

#include <utility>

#include "packages/runtime/actions/actions.h"
#include "packages/runtime/catalog/installation.h"
#include "packages/runtime/catalog/registration.h"
#include "packages/runtime/catalog/removal.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/services/instances.h"

namespace pluvo::service::runtimemanager {

namespace rtc = runtime::catalog;

std::shared_ptr<LocalRuntime> LocalRuntime::Make(rtc::OpenedRuntime opened) {
  return std::make_shared<LocalRuntime>(std::move(opened));
}

LocalRuntime::~LocalRuntime() { (void)Close(); }

Error LocalRuntime::Close() {
  opened_.operations.reset();
  return opened_.runtime ? opened_.runtime->Close() : Error();
}

Result<rt::records::Installation> LocalRuntime::CancelInstallation(std::string_view id) {
  return opened_.operations->CancelInstallation(id);
}

Result<rt::records::Installation> LocalRuntime::GetInstallation(std::string_view id) {
  return opened_.operations->GetInstallation(id);
}

Result<rt::records::Project> LocalRuntime::GetProject(const Context& ctx, std::string_view id) {
  return rt::records::GetProject(runtime(), ctx, id);
}

Result<std::vector<rtc::CatalogProject>> LocalRuntime::ListCatalogProjects(const Context& ctx) {
  return rtc::ListCatalogProjects(runtime(), catalog(), ctx);
}

Result<std::vector<rt::services::ServiceInstance>> LocalRuntime::ListServiceInstances(
    const Context& ctx) {
  return rt::services::ListServiceInstances(runtime(), ctx);
}

Result<rt::runner::Command> LocalRuntime::ResolveActionCommand(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view action) {
  return rt::actions::ResolveActionCommand(runtime(), ctx, project_id, action);
}

std::pair<rt::actions::RunResult, Error> LocalRuntime::RunAction(
    const Context& ctx, std::string_view project_id, std::string_view action,
    rt::actions::ActionRequest request) {
  return rt::actions::RunAction(runtime(), ctx, project_id, action, std::move(request));
}

Result<rt::records::Installation> LocalRuntime::StartCatalogInstallation(std::string_view id) {
  return rtc::StartCatalogInstallation(runtime(), *opened_.operations, catalog(), id);
}

Result<rt::records::Installation> LocalRuntime::StartProjectRemoval(
    std::string_view project_id, rtc::RemoveProjectOptions options) {
  return rtc::StartProjectRemoval(runtime(), *opened_.operations, catalog(), project_id, options);
}

std::pair<rt::services::ServiceInstance, Error> LocalRuntime::StartService(
    const Context& ctx, std::string_view project_id, std::string_view service) {
  return rt::services::StartService(runtime(), ctx, project_id, service);
}

Error LocalRuntime::StopService(const Context& ctx, std::string_view instance_id) {
  return rt::services::StopService(runtime(), ctx, instance_id);
}

Result<rt::records::Adapter> LocalRuntime::UpdateProjectAdapter(const Context& ctx,
                                                                std::string_view project_id,
                                                                rt::records::Adapter adapter) {
  return rt::records::UpdateProjectAdapter(runtime(), ctx, project_id, std::move(adapter));
}

Error LocalRuntime::RegisterCatalog(const Context& ctx, std::string_view owner,
                                    std::string_view catalog_dir) {
  return rtc::RegisterCatalog(runtime(), catalog(), ctx, owner, catalog_dir);
}

Error LocalRuntime::UnregisterCatalog(const Context& ctx, std::string_view owner) {
  return rtc::UnregisterCatalog(runtime(), catalog(), ctx, owner);
}

Error LocalRuntime::WaitInstallation(const Context& ctx, std::string_view id) {
  return opened_.operations->WaitInstallation(ctx, id);
}

Result<UniqueFd> LocalRuntime::ServiceLogs(const Context& ctx, std::string_view instance_id,
                                           std::string_view service) {
  return rt::services::ServiceLogs(runtime(), ctx, instance_id, service);
}

}  // namespace pluvo::service::runtimemanager
