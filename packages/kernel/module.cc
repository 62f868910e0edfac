/*
 * Checks module declarations and controls when a starting module may export. NormalizeModule turns
 * a raw declaration into a trimmed, consistent copy or returns the first error. A ModuleContext
 * shares one node among its copies; ExportValue uses that node to check that the module is still
 * starting and declared the service, and FinishStartup closes the window for every copy at once.
 * TranslateGraphError restates dependency graph failures as kernel errors.
 */
#include "packages/kernel/module.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/internal/graph/graph.h"
#include "packages/kernel/service_export.h"

namespace pluvo::kernel {

namespace internal {

// Only active changes once the constructor is done, so the other fields are read without mu.
struct ModuleContextNode {
  kernel::Scope scope;
  kernel::Scope root;
  kernel::ModuleID module_id;
  std::set<std::string, std::less<>> declared;

  std::mutex mu;  // guards active; held by an export from check to binding
  bool active = true;
};

}  // namespace internal

ModuleContext::ModuleContext(kernel::Scope scope, kernel::Scope root, kernel::ModuleID id,
                             const std::vector<ServiceID>& declared)
    : node_(std::make_shared<internal::ModuleContextNode>()) {
  node_->scope = std::move(scope);
  node_->root = std::move(root);
  node_->module_id = std::move(id);
  // Ids are stored as given but looked up trimmed in ExportValue, so they must arrive trimmed, as
  // NormalizeModule leaves them.
  for (const ServiceID& service : declared) node_->declared.insert(service.String());
}

kernel::Scope ModuleContext::Scope() const { return node_ ? node_->scope : kernel::Scope(); }

kernel::ModuleID ModuleContext::ModuleID() const {
  return node_ ? node_->module_id : kernel::ModuleID();
}

void ModuleContext::FinishStartup() const {
  if (!node_) return;
  // Waits for an export already in progress, which then completes; exports that take the lock
  // later are refused.
  std::lock_guard lock(node_->mu);
  node_->active = false;
}

namespace internal {

// Checks run from the cheapest to the stateful: id, context, startup window, declaration. Nothing
// is bound unless all pass.
Result<Lease> ExportValue(const ModuleContext& module, const ServiceID& id,
                          registry::ServiceValue value) {
  std::string_view trimmed = strings::TrimSpace(id.String());
  if (trimmed.empty()) return Errorf("%w: service id is empty", ErrInvalidArgument());
  const auto& node = module.node_;
  if (!node) return Errorf("%w: module context is nil", ErrInvalidArgument());
  // Held to the end, so an export cannot slip in after the start function returned.
  std::lock_guard lock(node->mu);
  if (!node->active) {
    return Errorf("%w: module %s is no longer starting", ErrInvalidLifecycleState(),
                  node->module_id);
  }
  // The transparent comparator of the set lets a string_view be searched for without building a
  // string.
  if (node->declared.find(trimmed) == node->declared.end()) {
    return Errorf("%w: module %s cannot export %s", ErrUndeclaredModuleExport(), node->module_id,
                  trimmed);
  }
  // Passes the module's own scope along with the root's registry, not the registry of the module's
  // scope.
  return ProvideToRegistry(node->scope, node->root.ServiceRegistry(), ServiceID(trimmed),
                           std::move(value));
}

// Keeps the order of the list and stops at the first bad entry. {" b", "a "} becomes {"b", "a"},
// while {"x", " x"} is refused as a repeat because trimming comes before the comparison.
Result<std::vector<ServiceID>> NormalizeServiceIDs(const ModuleID& module_id,
                                                   std::string_view list_word,
                                                   const std::vector<ServiceID>& ids) {
  std::vector<ServiceID> out;
  std::set<std::string, std::less<>> seen;
  for (const ServiceID& id : ids) {
    std::string_view trimmed = strings::TrimSpace(id.String());
    if (trimmed.empty()) {
      return Errorf("%w: module %s has an empty %s service", ErrInvalidArgument(), module_id,
                    list_word);
    }
    if (!seen.emplace(trimmed).second) {
      return Errorf("%w: module %s repeats %s service %s", ErrInvalidArgument(), module_id,
                    list_word, trimmed);
    }
    out.emplace_back(trimmed);
  }
  return out;
}

// Leaves the argument untouched and builds a new Module. The lists are checked in the order
// requires, optional, provides, which decides the error reported when several are bad.
Result<Module> NormalizeModule(const Module& module) {
  kernel::ModuleID id(strings::TrimSpace(module.id.String()));
  if (id.String().empty()) return Errorf("%w: module id is empty", ErrInvalidArgument());
  if (!module.start) {
    return Errorf("%w: module %s start function is nil", ErrInvalidArgument(), id);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<ServiceID> required,
                         NormalizeServiceIDs(id, "requires", module.required));
  PLUVO_ASSIGN_OR_RETURN(std::vector<ServiceID> optional,
                         NormalizeServiceIDs(id, "optional", module.optional));
  PLUVO_ASSIGN_OR_RETURN(std::vector<ServiceID> provides,
                         NormalizeServiceIDs(id, "provides", module.provides));
  // Works on the normalised lists, so "pluvo.a" and " pluvo.a " count as the same service.
  for (const ServiceID& service : optional) {
    if (std::find(required.begin(), required.end(), service) != required.end()) {
      return Errorf("%w: module %s declares service %s as both required and optional",
                    ErrInvalidArgument(), id, service);
    }
  }
  return Module{.id = std::move(id),
                .required = std::move(required),
                .optional = std::move(optional),
                .provides = std::move(provides),
                .start = module.start};
}

// Success stays success. For a known failure the kernel sentinel is wrapped with %w and the graph
// error is added as text with %v, so callers test for the kernel's error.
Error TranslateGraphError(const Error& err) {
  if (!err) return Error();
  if (Is(err, graph::ErrMissingDependency())) {
    return Errorf("%w: %v", ErrMissingDependency(), err);
  }
  if (Is(err, graph::ErrDuplicateProvider())) {
    return Errorf("%w: %v", ErrDuplicateServiceProvider(), err);
  }
  if (Is(err, graph::ErrDependencyCycle())) {
    return Errorf("%w: %v", ErrModuleDependencyCycle(), err);
  }
  // An unknown failure has no kernel sentinel, so it is wrapped itself and Is still finds it.
  return Errorf("validating module dependencies: %w", err);
}

}  // namespace internal

}  // namespace pluvo::kernel
