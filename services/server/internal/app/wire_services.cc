// Module business: prompt packs, the prompt library, skills, capabilities, selections, workflows,
// flow runs and the agent event broker. None of these services is assembled in this build yet, so
// the module only marks its place in the start order.
#include "services/server/internal/app/assembly.h"

namespace pluvo::app {

Error ApplicationAssembly::WireServices(const Context&, const kernel::ModuleContext&) {
  return Error();
}

}  // namespace pluvo::app
