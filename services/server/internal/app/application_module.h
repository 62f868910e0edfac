// The generic module wrapper: turns one wiring step into a kernel module start function
// that reports failures as "starting <module id>: ..." and exports exactly one service.
// Included only by the file that registers the modules.
#pragma once

#include <functional>
#include <utility>

#include "packages/kernel/service_export.h"
#include "services/server/internal/app/application.h"

namespace pluvo::app {

template <typename T>
kernel::ModuleStart Application::ApplicationModule(kernel::ModuleID id, WiringStep step,
                                                   kernel::ServiceKey<T> key,
                                                   std::function<T()> value) {
  return ModuleStartWithExport(
      std::move(id), std::move(step),
      [key = std::move(key), value = std::move(value)](const kernel::ModuleContext& module) {
        return kernel::Export(module, key, value()).error();
      });
}

}  // namespace pluvo::app
