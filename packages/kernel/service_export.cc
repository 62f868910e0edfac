/*
 * Binds untyped values in a registry on behalf of a scope and reads them back. ProvideToRegistry
 * ties each binding to a lease on the owner, so closing either one removes it. Registry failures
 * from binding and lookup go through TranslateRegistryError, so callers match kernel sentinels.
 */
#include "packages/kernel/service_export.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/internal/registry/registry.h"

namespace pluvo::kernel::internal {

Result<Lease> ProvideToRegistry(const Scope& owner,
                                const std::shared_ptr<registry::Registry>& registry,
                                const ServiceID& id, registry::ServiceValue value) {
  if (!owner || !registry) {
    return Errorf("%w: service owner is unavailable", ErrInvalidArgument());
  }
  // Trimmed once, so that Bind, Remove and the lease label agree on one spelling.
  std::string bound_id(strings::TrimSpace(id.String()));
  auto bind = [&]() -> Result<Cleanup> {
    // This moves value out, so bind must not run twice.
    Result<registry::Token> token = registry->Bind(bound_id, std::move(value));
    if (!token.ok()) return TranslateRegistryError(id, token.error());
    // Weak: the lease must not keep the registry alive, and removing from a registry
    // that is gone has nothing left to undo.
    std::weak_ptr<registry::Registry> weak = registry;
    // Captures by value because the cleanup outlives this call. The token limits the removal to
    // this very binding, not just to whatever holds the id.
    return Cleanup([weak, bound_id, token = *token](const Context&) {
      if (auto target = weak.lock()) target->Remove(bound_id, token);
      return Error();
    });
  };
  return AddEffectWhileBound(owner, bind, "export:" + bound_id);
}

Error TranslateRegistryError(const ServiceID& id, const Error& err) {
  if (!err) return Error();
  std::string_view trimmed = strings::TrimSpace(id.String());
  if (Is(err, registry::ErrServiceNotFound())) {
    return Errorf("%w: %s", ErrServiceNotFound(), trimmed);
  }
  if (Is(err, registry::ErrDuplicateServiceBinding())) {
    return Errorf("%w: %s", ErrDuplicateService(), trimmed);
  }
  if (Is(err, registry::ErrInvalidServiceID()) || Is(err, registry::ErrNilServiceValue())) {
    // %v keeps the registry error as text only, so Is cannot match it; the %w for unknown errors
    // below keeps those matchable.
    return Errorf("%w: service %s: %v", ErrInvalidArgument(), trimmed, err);
  }
  return Errorf("accessing service %s: %w", trimmed, err);
}

Result<registry::ServiceValue> LookupValue(const Scope& scope, const ServiceID& id) {
  std::shared_ptr<registry::Registry> registry = scope.ServiceRegistry();
  if (!registry) return Errorf("%w: scope is nil", ErrInvalidArgument());
  Result<registry::ServiceValue> value = registry->Lookup(id.String());
  if (!value.ok()) return TranslateRegistryError(id, value.error());
  return value;
}

Error WrongServiceType(const ServiceID& id) {
  return Errorf("%w: service %s: value is not of the key's type", ErrInvalidArgument(),
                strings::TrimSpace(id.String()));
}

}  // namespace pluvo::kernel::internal
