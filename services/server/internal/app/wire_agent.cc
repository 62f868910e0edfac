// Module agent: recovers interrupted runs and builds the agent coordinator, its store, engines and
// projector. None of these services is assembled in this build yet, so the module only marks its
// place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireAgent(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
