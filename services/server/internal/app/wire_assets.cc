// Module assets: the asset storage back end, the media processor and the asset catalog.
// None of these services is assembled in this build yet, so the module only marks its
// place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireAssets(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
