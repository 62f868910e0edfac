// Module generation-start: starts the execution coordinator with the plug-in runtime, then
// the plug-in package manager's operation queue, which closes first when the application
// closes. A host that did not open or start keeps its error as generation's, the package
// manager stays stopped, and the studio goes on.
#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::app {

Error ApplicationAssembly::StartGeneration(const Context& ctx,
                                           const kernel::ModuleContext& module) {
  std::shared_ptr<service::pluginstore::Service> packages = plugins ? plugins->packages : nullptr;
  if (packages) {
    PLUVO_TRY(
        OwnApplicationResource(module, "model-plugin-lifecycle",
                               [packages](const Context& ctx) { return packages->Close(ctx); }));
  }
  Error unavailable;
  if (generation_module) {
    if (!generation_module->PluginError) generation_module->StartPlugins(ctx).Ignore();
    unavailable = generation_module->PluginError;
  }
  if (unavailable) {
    // Queued plug-in work would activate and retire plug-ins against a host that is not
    // there.
    Log().Error("generation recovery unavailable; workspace remains available",
                {{"error", unavailable}});
    return Error();
  }
  if (packages) packages->Start();
  return Error();
}

}  // namespace pluvo::app
