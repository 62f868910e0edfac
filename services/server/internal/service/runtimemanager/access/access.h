// The runtime as the runtime manager sees it, the app-setting store it keeps its settings
// in, the admission of one runtime use, and four of the error kinds every failure of
// the manager wraps (callers test them by identity).
//
//   if (Is(err, access::kErrUnavailable)) return 503;
//   PLUVO_ASSIGN_OR_RETURN(auto use, lifecycle.BeginRuntimeUse(ctx));
//   ... work under use.ctx ...
//   use.release();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/actions/actions.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/catalog/removal.h"
#include "packages/runtime/records/adapter.h"
#include "packages/runtime/records/installation.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/runner/command.h"
#include "packages/runtime/services/instances.h"

namespace pluvo::service::runtimemanager::access {

inline const Error kErrInvalid = Sentinel("runtime settings are invalid", ErrorKind::kInvalidInput);
inline const Error kErrUnavailable = Sentinel("runtime is unavailable", ErrorKind::kUnavailable);
inline const Error kErrRequestFailed = Sentinel("runtime request failed", ErrorKind::kUnavailable);
// Writing a setting without a settings store.
inline const Error kErrStoreUnavailable =
    Sentinel("app setting store is unavailable", ErrorKind::kUnavailable);

namespace rt = ::pluvo::runtime;

// The operations of one open runtime directory the manager calls.
class ManagedRuntime {
 public:
  virtual ~ManagedRuntime() = default;
  virtual Result<rt::records::Installation> CancelInstallation(std::string_view id) = 0;
  virtual Result<rt::records::Installation> GetInstallation(std::string_view id) = 0;
  virtual Result<rt::records::Project> GetProject(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<rt::catalog::CatalogProject>> ListCatalogProjects(
      const Context& ctx) = 0;
  virtual Result<std::vector<rt::services::ServiceInstance>> ListServiceInstances(
      const Context& ctx) = 0;
  virtual Result<rt::runner::Command> ResolveActionCommand(const Context& ctx,
                                                           std::string_view project_id,
                                                           std::string_view action) = 0;
  virtual std::pair<rt::actions::RunResult, Error> RunAction(
      const Context& ctx, std::string_view project_id, std::string_view action,
      rt::actions::ActionRequest request) = 0;
  virtual Result<rt::records::Installation> StartCatalogInstallation(std::string_view id) = 0;
  virtual Result<rt::records::Installation> StartProjectRemoval(
      std::string_view project_id, rt::catalog::RemoveProjectOptions options) = 0;
  virtual std::pair<rt::services::ServiceInstance, Error> StartService(
      const Context& ctx, std::string_view project_id, std::string_view service) = 0;
  virtual Error StopService(const Context& ctx, std::string_view instance_id) = 0;
  virtual Result<rt::records::Adapter> UpdateProjectAdapter(const Context& ctx,
                                                            std::string_view project_id,
                                                            rt::records::Adapter adapter) = 0;
};

// Abilities a runtime may have beyond ManagedRuntime, found with dynamic_cast when needed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};
// Catalog contributions under an owner's name; catalog_dir is the snapshot to register.
class CatalogRegistry {
 public:
  virtual ~CatalogRegistry() = default;
  virtual Error RegisterCatalog(const Context& ctx, std::string_view owner,
                                std::string_view catalog_dir) = 0;
  virtual Error UnregisterCatalog(const Context& ctx, std::string_view owner) = 0;
};
class InstallationWaiter {
 public:
  virtual ~InstallationWaiter() = default;
  virtual Error WaitInstallation(const Context& ctx, std::string_view id) = 0;
};
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual Result<UniqueFd> ServiceLogs(const Context& ctx, std::string_view instance_id,
                                       std::string_view service) = 0;
};

class AppSettingStore {
 public:
  virtual ~AppSettingStore() = default;
  virtual Error ClearAppSetting(std::string_view key) = 0;
  // The value and whether a row exists.
  virtual Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) = 0;
  virtual Error SetAppSetting(std::string_view key, std::string_view value) = 0;
};

// One admitted use of the runtime: its context ends with the caller's, at the release and
// when the manager begins to close. The release may run any number of times; the first
// gives the use back.
struct RuntimeUse {
  Context ctx;
  std::function<void()> release;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Result<RuntimeUse> BeginRuntimeUse(const Context& ctx) = 0;
};

}  // namespace pluvo::service::runtimemanager::access
