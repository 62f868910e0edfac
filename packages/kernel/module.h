// Module: one unit the host starts in dependency order. It names the services it
// requires, the ones it uses when some module provides them, and the ones it must export
// while it starts. Its start function gets a ModuleContext, through which it reaches its
// own scope (for leases) and exports its services.
//
//   host.Register({.id = "database",
//                  .provides = {"pluvo.database"},
//                  .start = [](const Context& ctx, const kernel::ModuleContext& module) {
//                    return kernel::Export(module, kDatabaseKey, OpenDatabases()).error();
//                  }});
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/ids.h"
#include "packages/kernel/internal/registry/service_value.h"
#include "packages/kernel/scope.h"

namespace pluvo::kernel {

class ModuleContext;
class Host;

using ModuleStart = std::function<Error(const Context&, const ModuleContext&)>;

struct Module {
  ModuleID id;
  std::vector<ServiceID> required;  // provided before this module starts
  std::vector<ServiceID> optional;  // provided before it starts when some module provides them
  std::vector<ServiceID> provides;  // exported while it starts
  ModuleStart start;
};

namespace internal {
struct ModuleContextNode;
// The untyped core of Export.
Result<Lease> ExportValue(const ModuleContext& module, const ServiceID& id,
                          registry::ServiceValue value);
}  // namespace internal

// What a starting module holds: its own scope ("module:" + id), the host's root and the
// services it declared. Exports are accepted only while its start function runs.
class ModuleContext {
 public:
  ModuleContext() = default;  // no module context

  // The module's own scope (none with no context).
  kernel::Scope Scope() const;
  // The module id (empty with no context).
  kernel::ModuleID ModuleID() const;

  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend class Host;
  friend Result<Lease> internal::ExportValue(const ModuleContext&, const ServiceID&,
                                             internal::registry::ServiceValue);

  ModuleContext(kernel::Scope scope, kernel::Scope root, kernel::ModuleID id,
                const std::vector<ServiceID>& declared);
  // Ends the window in which the module may export.
  void FinishStartup() const;

  std::shared_ptr<internal::ModuleContextNode> node_;
};

namespace internal {

// The declaration with its id and lists trimmed and checked; failures wrap
// ErrInvalidArgument.
Result<Module> NormalizeModule(const Module& module);
// list_word is "requires", "optional" or "provides".
Result<std::vector<ServiceID>> NormalizeServiceIDs(const ModuleID& module_id,
                                                   std::string_view list_word,
                                                   const std::vector<ServiceID>& ids);
// An ordering failure as a kernel error, with the ordering's text after the kernel's.
Error TranslateGraphError(const Error& err);

}  // namespace internal

}  // namespace pluvo::kernel
