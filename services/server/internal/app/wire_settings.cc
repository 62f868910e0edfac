// Module settings: the settings service, credentials, the runtime manager, sign-ins, model
// connections and the plug-in package manager. None of these services is assembled in this build
// yet, so the module only marks its place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireSettings(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
