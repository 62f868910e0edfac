// Module generation-services: the generation service with its execution coordinator, task store,
// notifications, preferences and media assets. None of these services is assembled in this build
// yet, so the module only marks its place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireGenerationServices(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
