// Export and LookupService: typed access to the service registry. A module exports a
// value under a ServiceKey<T> while it starts; the value is bound in the host's root
// registry, so every scope of the tree sees it, and the binding is undone by an
// "export:<id>" lease on the module's own scope. LookupService reads a key from a scope's
// registry (falling back to its ancestors) and refuses a value stored under another type.
//
//   const auto kSettingsKey = kernel::NewServiceKey<std::shared_ptr<Settings>>("pluvo.settings");
//   PLUVO_ASSIGN_OR_RETURN(kernel::Lease lease, kernel::Export(module, kSettingsKey, settings));
//   Result<std::shared_ptr<Settings>> found = kernel::LookupService(scope, kSettingsKey);
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/ids.h"
#include "packages/kernel/internal/registry/service_value.h"
#include "packages/kernel/module.h"
#include "packages/kernel/scope.h"

namespace pluvo::kernel {

namespace internal {
namespace registry {
class Registry;
}  // namespace registry

// Binds value under id in registry while owner is held open, and registers on owner the
// lease that removes exactly this binding.
Result<Lease> ProvideToRegistry(const Scope& owner,
                                const std::shared_ptr<registry::Registry>& registry,
                                const ServiceID& id, registry::ServiceValue value);

// A registry failure as a kernel error.
Error TranslateRegistryError(const ServiceID& id, const Error& err);

// The untyped core of LookupService.
Result<registry::ServiceValue> LookupValue(const Scope& scope, const ServiceID& id);
Error WrongServiceType(const ServiceID& id);
}  // namespace internal

// Exports value under key from the starting module. Refused after the module's start
// function returned, for an id the module did not declare, for a nil value (a null
// pointer or an empty function) and for an id already bound. Closing the returned lease
// withdraws the service.
template <typename T>
[[nodiscard]] Result<Lease> Export(const ModuleContext& module, const ServiceKey<T>& key,
                                   std::type_identity_t<T> value) {
  return internal::ExportValue(module, key.ID(),
                               internal::registry::ServiceValue::Of<T>(std::move(value)));
}

// The value bound under key as seen from scope.
template <typename T>
[[nodiscard]] Result<T> LookupService(const Scope& scope, const ServiceKey<T>& key) {
  PLUVO_ASSIGN_OR_RETURN(internal::registry::ServiceValue value,
                         internal::LookupValue(scope, key.ID()));
  const T* typed = value.template Get<T>();
  if (typed == nullptr) return internal::WrongServiceType(key.ID());
  return *typed;
}

}  // namespace pluvo::kernel
