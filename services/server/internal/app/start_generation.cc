// Module generation-start: starts the execution coordinator, the plug-in runtime and the plug-in
// package manager. None of these services is assembled in this build yet, so the module only marks
// its place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::StartGeneration(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
