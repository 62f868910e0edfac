// OwnApplicationResource: hands something a module opened to the module's own scope, so
// that the kernel releases it when the host closes (newest first within a module, the
// modules in reverse start order).
//
//   PLUVO_TRY(OwnApplicationResource(module, "databases", [db](const Context& ctx) {
//     return db->Close();
//   }));
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/kernel/module.h"
#include "packages/kernel/scope.h"

namespace pluvo::app {

// The cleanup always gets a fresh background context: a close deadline never cuts it
// short. When the lease cannot be registered (the scope is already closing) the cleanup
// runs at once, and its error is joined after the registration error.
[[nodiscard]] Error OwnApplicationResource(const kernel::ModuleContext& module,
                                           std::string_view label, kernel::Cleanup cleanup);

}  // namespace pluvo::app
