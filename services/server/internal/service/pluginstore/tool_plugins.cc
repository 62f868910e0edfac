/*
 * Adapts the package manager to ToolPlugins by forwarding records, leases, plug-in locks and the
 * control context to it. Executors are the exception: they are copied from the registrations into
 * a map when the adapter is built. That map does not change afterwards, so reading it takes no
 * lock.
 */
#include "services/server/internal/service/pluginstore/tool_plugins.h"

#include <map>

#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

class ManagerToolPlugins final : public ToolPlugins {
 public:
  ManagerToolPlugins(Service& service, const std::vector<BuiltinRegistration>& builtins)
      : service_(service) {
    for (const BuiltinRegistration& builtin : builtins) {
      // A registration without an executor gets no entry, so BuiltinExecutor answers null for it
      // just as for an unknown id.
      if (builtin.executor) executors_[builtin.manifest.id] = builtin.executor;
    }
  }

  std::vector<Installation> List() const override { return service_.List(); }
  std::optional<Installation> Lookup(const std::string& id) const override {
    return service_.Lookup(id);
  }
  Result<Release> Acquire(const std::string& id) override { return service_.Acquire(id); }
  Release LockPlugin(const std::string& id) override { return service_.LockPlugin(id); }
  std::shared_ptr<api::ToolExecutor> BuiltinExecutor(const std::string& id) const override {
    auto it = executors_.find(id);
    return it == executors_.end() ? nullptr : it->second;
  }
  Context ControlContext() const override { return service_.ControlContext(); }

 private:
  Service& service_;
  std::map<std::string, std::shared_ptr<api::ToolExecutor>> executors_;
};

}  // namespace

std::shared_ptr<ToolPlugins> ToolPluginsOf(Service& service,
                                           const std::vector<BuiltinRegistration>& builtins) {
  return std::make_shared<ManagerToolPlugins>(service, builtins);
}

}  // namespace pluvo::service::pluginstore
