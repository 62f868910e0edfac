#include "services/server/internal/service/pluginstore/isolation.h"

#include "packages/base/format.h"
#include "packages/base/log.h"

namespace pluvo::service::pluginstore {

Error PluginCall(std::string_view id, std::string_view phase, const std::function<Error()>& op) {
  try {
    return op();
  } catch (...) {
    // What was thrown may carry plug-in data; only the id and phase leave this frame.
    Log().Error("plugin panic isolated", {{"plugin", id}, {"operation", phase}});
    return Errorf("plugin %s failed during %s", id, phase);
  }
}

}  // namespace pluvo::service::pluginstore
