// Module generation-start: starts the execution coordinator with the plug-in runtime, then
// the plug-in package manager's operation queue. A runtime that cannot start keeps its
// error as generation's; the studio goes on.
#include "packages/base/log.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/service/modelplugins/service.h"

namespace pluvo::app {

Error ApplicationAssembly::StartGeneration(const Context& ctx, const kernel::ModuleContext&) {
  if (generation_module && !generation_module->PluginError) {
    if (Error unavailable = generation_module->StartPlugins(ctx)) {
      Log().Error("generation plugins did not start", {{"error", unavailable}});
    }
  }
  if (model_plugins) model_plugins->Start();
  return Error();
}

}  // namespace pluvo::app
