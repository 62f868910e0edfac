// Scope: a named owner in a tree. Each scope has its own cancellable context, its own
// service registry (falling back to the parent scope's) and an ordered list of cleanups
// held as Leases. Closing a scope cancels its context (and every descendant's), closes
// its children newest first, then its leases newest first, and reports every failure as
// one joined error. Scope and Lease are handles: copies share one node, and a
// default-constructed handle stands for "no scope" / "no lease".
//
//   PLUVO_ASSIGN_OR_RETURN(kernel::Scope root, kernel::NewScope(ctx, "agent"));
//   PLUVO_ASSIGN_OR_RETURN(kernel::Scope run, root.Child("agent-run:" + id));
//   PLUVO_ASSIGN_OR_RETURN(kernel::Lease lease, run.AddEffect("process", StopProcess));
//   Error err = root.Close(ctx);   // cancels run.Context(), runs StopProcess
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/ids.h"

namespace pluvo::kernel {

namespace internal {
struct ScopeNode;
struct LeaseNode;
}  // namespace internal

namespace internal::registry {
class Registry;
}  // namespace internal::registry

enum class ScopeState { kOpen, kClosing, kClosed };
// "open", "closing" or "closed".
std::string_view ScopeStateText(ScopeState state);

// A cleanup gets the context of whoever closes its lease.
using Cleanup = std::function<Error(const Context&)>;

struct ScopeOptions {
  std::vector<ServiceID> isolated;  // ids the child's registry never looks up in its parent
};
using ScopeOption = std::function<void(ScopeOptions&)>;
ScopeOption WithIsolatedServices(std::vector<ServiceID> ids);

class Lease;
class Scope;
namespace internal {
// Runs bind (which binds a service and gives the cleanup that unbinds it) while owner is
// held open, then registers that cleanup as a lease labelled label.
Result<Lease> AddEffectWhileBound(const Scope& owner, const std::function<Result<Cleanup>()>& bind,
                                  std::string_view label);
}  // namespace internal

class Lease {
 public:
  Lease() = default;  // no lease

  // The trimmed label ("anonymous" when it was blank), or empty text with no lease.
  const std::string& Label() const;

  // Runs the cleanup once and detaches the lease from its scope. Later and concurrent
  // callers get the same result; a waiting caller whose ctx ends first gets ctx's error.
  Error Close(const Context& ctx) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Lease&) const = default;

 private:
  friend class Scope;
  friend Result<Lease> internal::AddEffectWhileBound(const Scope&,
                                                     const std::function<Result<Cleanup>()>&,
                                                     std::string_view);
  explicit Lease(std::shared_ptr<internal::LeaseNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::LeaseNode> node_;
};

class Scope {
 public:
  Scope() = default;  // no scope

  // The name, or empty text with no scope.
  const std::string& Name() const;
  // The scope's context; with no scope, a background context that never ends.
  pluvo::Context Context() const;
  // The state; "closed" with no scope.
  ScopeState State() const;

  // A child scope whose context ends with this one's and whose registry falls back to
  // this one's. Refused once this scope has begun to close.
  [[nodiscard]] Result<Scope> Child(std::string_view name,
                                    const std::vector<ScopeOption>& options = {}) const;

  // Registers cleanup to run when the scope closes (or when the lease is closed first).
  // Refused once the scope has begun to close: the caller still owns the resource then.
  [[nodiscard]] Result<Lease> AddEffect(std::string_view label, Cleanup cleanup) const;

  // Closes the scope once; later and concurrent callers get the same result, and a
  // waiting caller whose ctx ends first gets ctx's error while the close carries on.
  Error Close(const pluvo::Context& ctx) const;

  // The scope's service registry (null with no scope).
  std::shared_ptr<internal::registry::Registry> ServiceRegistry() const;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Scope&) const = default;

 private:
  friend Result<Scope> NewScope(const pluvo::Context& parent, std::string_view name);
  friend Result<Lease> internal::AddEffectWhileBound(const Scope&,
                                                     const std::function<Result<Cleanup>()>&,
                                                     std::string_view);
  explicit Scope(std::shared_ptr<internal::ScopeNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::ScopeNode> node_;
};

// A root scope named name (trimmed, not blank) whose context derives from parent.
[[nodiscard]] Result<Scope> NewScope(const pluvo::Context& parent, std::string_view name);

}  // namespace pluvo::kernel
