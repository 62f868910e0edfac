// ToolPlugins: what agent tool sessions and tool configuration need of the package
// manager: its records, its leases, the per-plug-in mutation lock, the executors of the
// built-in plug-ins and the control context that ends when it closes. ToolPluginsOf
// adapts the package manager itself; tests give a set of records of their own.
//
//   std::shared_ptr<ToolPlugins> plugins = ToolPluginsOf(manager, builtins);
//   Release unlock = plugins->LockPlugin("acme.tools");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/pluginstore/lease.h"

namespace pluvo::service::pluginstore {

struct BuiltinRegistration;

class ToolPlugins {
 public:
  virtual ~ToolPlugins() = default;
  // Every record by plug-in id in byte order.
  [[nodiscard]] virtual std::vector<Installation> List() const = 0;
  [[nodiscard]] virtual std::optional<Installation> Lookup(const std::string& id) const = 0;
  // A lease on an enabled and ready plug-in.
  [[nodiscard]] virtual Result<Release> Acquire(const std::string& id) = 0;
  // The plug-in's mutation lock, held until the release runs.
  [[nodiscard]] virtual Release LockPlugin(const std::string& id) = 0;
  // The executor of a built-in plug-in's tools, or none.
  [[nodiscard]] virtual std::shared_ptr<modelplugins::pluginapi::ToolExecutor> BuiltinExecutor(
      const std::string& id) const = 0;
  // Ends when the package manager closes.
  [[nodiscard]] virtual Context ControlContext() const = 0;
};

// The package manager, which must outlive the adapter; builtins are the registrations it
// was built with.
[[nodiscard]] std::shared_ptr<ToolPlugins> ToolPluginsOf(
    class Service& service, const std::vector<BuiltinRegistration>& builtins);

}  // namespace pluvo::service::pluginstore
