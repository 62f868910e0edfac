// Module plugins: the generation plug-in host with its artifact store, execution store and
// registry. None of these services is assembled in this build yet, so the module only marks its
// place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireGenerationHost(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
