// Module generation-start: starts the execution coordinator, the plug-in runtime and the plug-in
// package manager. Only the package manager is assembled in this build: its operation queue
// starts here, once the modules before it are wired.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/service/modelplugins/service.h"

namespace pluvo::app {

Error ApplicationAssembly::StartGeneration(const Context&, const kernel::ModuleContext&) {
  if (model_plugins) model_plugins->Start();
  return Error();
}

}  // namespace pluvo::app
