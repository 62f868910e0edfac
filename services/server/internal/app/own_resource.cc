/*
 * Registers a cleanup with the module's scope and shares ownership of it with the registered
 * effect, so that it can still run here when the registration fails.
 */
#include "services/server/internal/app/own_resource.h"

#include <memory>

namespace pluvo::app {

Error OwnApplicationResource(const kernel::ModuleContext& module, std::string_view label,
                             kernel::Cleanup cleanup) {
  auto shared = std::make_shared<kernel::Cleanup>(std::move(cleanup));
  Result<kernel::Lease> lease = module.Scope().AddEffect(label, [shared](const Context&) {
    // An empty cleanup counts as success.
    return *shared ? (*shared)(Context::Background()) : Error();
  });
  if (lease.ok()) return Error();
  Error cleaned = *shared ? (*shared)(Context::Background()) : Error();
  return Join(lease.error(), cleaned);
}

}  // namespace pluvo::app
