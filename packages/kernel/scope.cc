/*
 * Runs a tree of scopes, each with a cancellable context, a service registry and leases that hold
 * cleanups. Children and effects join a scope only while it is open, with the state check and the
 * insertion under one lock. CloseScope cancels the context, closes children and then effects, and
 * joins their failures; CloseLease runs a single cleanup. Both store their result, so a repeated
 * or concurrent close reports the first closer's outcome instead of repeating the work.
 */
#include "packages/kernel/scope.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/one_shot.h"
#include "packages/base/strings.h"
#include "packages/base/thrown_text.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/internal/registry/registry.h"

namespace pluvo::kernel {

namespace internal {

// The fields above mu are set before the node joins its parent's list and stay unchanged, so they
// are read without the lock.
struct ScopeNode {
  std::string name;
  pluvo::Context ctx;
  CancelFunc cancel;
  // Weak: the parent owns its children, not the other way round.
  std::weak_ptr<ScopeNode> parent;
  std::shared_ptr<registry::Registry> registry;
  OneShot done;

  std::mutex mu;  // guards the fields below
  ScopeState state = ScopeState::kOpen;
  std::vector<std::shared_ptr<ScopeNode>> children;
  std::vector<std::shared_ptr<LeaseNode>> effects;
  Error close_err;
};

// Moves from idle to closing to closed and never back, so the cleanup runs at most once. The owner
// is weak because the scope's effects list already holds the lease strongly.
struct LeaseNode {
  std::weak_ptr<ScopeNode> owner;
  std::string label;
  Cleanup cleanup;
  OneShot done;

  std::mutex mu;  // guards the fields below
  bool closing = false;
  bool closed = false;
  Error close_err;
};

}  // namespace internal

namespace {

using internal::LeaseNode;
using internal::ScopeNode;

// Label and Name return references, so an empty handle needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Matches by address. A missing target is no error: CloseScope may have cleared the list before
// the closer of a lease or child gets round to removing it.
template <typename T>
void RemoveFirst(std::vector<std::shared_ptr<T>>& list, const T* target) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == target; });
  if (it != list.end()) list.erase(it);
}

void RemoveChild(const std::shared_ptr<ScopeNode>& parent, const ScopeNode* child) {
  std::lock_guard lock(parent->mu);
  RemoveFirst(parent->children, child);
}

void RemoveEffect(const std::shared_ptr<ScopeNode>& owner, const LeaseNode* lease) {
  std::lock_guard lock(owner->mu);
  RemoveFirst(owner->effects, lease);
}

// Runs a cleanup, turning a throw into an error so it cannot cross the kernel boundary.
Error InvokeCleanup(const Cleanup& cleanup, const Context& ctx) {
  if (!cleanup) return Error();
  try {
    return cleanup(ctx);
  } catch (...) {
    return Errorf("cleanup panic: %v", ThrownText(std::current_exception()));
  }
}

Error CloseLease(const std::shared_ptr<LeaseNode>& lease, const Context& ctx) {
  {
    std::unique_lock lock(lease->mu);
    if (lease->closed) return lease->close_err;
    if (lease->closing) {
      // The first closer needs mu to store its result, so waiting with it held would block both.
      // If the wait ends without that result, only this caller leaves with its context's error;
      // the close itself goes on.
      lock.unlock();
      if (!lease->done.WaitOrEnd(ctx)) return ctx.Err();
      lock.lock();
      return lease->close_err;
    }
    lease->closing = true;
  }
  Error result;
  // Runs with mu released, so other callers can get in and wait meanwhile. For label "conn" and
  // failure "boom" the result reads: closing effect "conn": boom.
  if (Error failure = InvokeCleanup(lease->cleanup, ctx)) {
    result = Errorf("closing effect %q: %w", lease->label, failure);
  }
  {
    std::lock_guard lock(lease->mu);
    lease->close_err = result;
    lease->closing = false;
    lease->closed = true;
  }
  // Fired after the result is stored, since a woken waiter reads close_err straight away.
  lease->done.Fire();
  // Takes the owner's mu, so no caller may hold that lock while closing a lease. If the owner is
  // gone there is no list to tidy.
  if (auto owner = lease->owner.lock()) RemoveEffect(owner, lease.get());
  return result;
}

Error CloseScope(const std::shared_ptr<ScopeNode>& scope, const Context& ctx) {
  std::vector<std::shared_ptr<ScopeNode>> children;
  std::vector<std::shared_ptr<LeaseNode>> effects;
  {
    std::unique_lock lock(scope->mu);
    if (scope->state == ScopeState::kClosed) return scope->close_err;
    if (scope->state == ScopeState::kClosing) {
      lock.unlock();
      if (!scope->done.WaitOrEnd(ctx)) return ctx.Err();
      lock.lock();
      return scope->close_err;
    }
    scope->state = ScopeState::kClosing;
    // Copies, because closing each child or lease removes it from the scope's own lists, which
    // would upset a loop over them. From kClosing on, nothing new can join, so the copies are
    // complete.
    children = scope->children;
    effects = scope->effects;
  }
  // Cancelled outside the lock: callbacks on the context may call back into this scope.
  // Nothing can join the scope any more, and every descendant sees the end before
  // anything is closed.
  scope->cancel();

  std::vector<Error> failures;
  // Newest first, and children before this scope's own effects, so what was added later goes
  // before what it may rely on. A failure is collected and does not stop the rest.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (Error err = CloseScope(*it, ctx)) {
      failures.push_back(Errorf("closing child scope %q: %w", (*it)->name, err));
    }
  }
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (Error err = CloseLease(*it, ctx)) failures.push_back(err);
  }
  Error result = Join(failures);
  {
    std::lock_guard lock(scope->mu);
    scope->close_err = result;
    scope->children.clear();
    scope->effects.clear();
    scope->state = ScopeState::kClosed;
  }
  scope->done.Fire();
  if (auto parent = scope->parent.lock()) RemoveChild(parent, scope.get());
  return result;
}

// The context derives from the parent's, so cancelling a scope reaches every scope below it.
std::shared_ptr<ScopeNode> MakeScopeNode(std::string name, const pluvo::Context& parent_ctx,
                                         std::shared_ptr<internal::registry::Registry> registry) {
  auto node = std::make_shared<ScopeNode>();
  node->name = std::move(name);
  std::tie(node->ctx, node->cancel) = WithCancel(parent_ctx);
  node->registry = std::move(registry);
  return node;
}

std::shared_ptr<LeaseNode> MakeLeaseNode(const std::shared_ptr<ScopeNode>& owner,
                                         std::string_view label, Cleanup cleanup) {
  auto lease = std::make_shared<LeaseNode>();
  lease->owner = owner;
  std::string_view trimmed = strings::TrimSpace(label);
  // A blank label becomes "anonymous", so that error texts always have a name to show.
  lease->label = trimmed.empty() ? "anonymous" : std::string(trimmed);
  lease->cleanup = std::move(cleanup);
  return lease;
}

}  // namespace

std::string_view ScopeStateText(ScopeState state) {
  switch (state) {
    case ScopeState::kOpen:
      return "open";
    case ScopeState::kClosing:
      return "closing";
    case ScopeState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the cases above.
  return "closed";
}

ScopeOption WithIsolatedServices(std::vector<ServiceID> ids) {
  return [ids = std::move(ids)](ScopeOptions& options) {
    // Appends, so using the option several times adds up the ids.
    options.isolated.insert(options.isolated.end(), ids.begin(), ids.end());
  };
}

const std::string& Lease::Label() const { return node_ ? node_->label : EmptyText(); }

Error Lease::Close(const pluvo::Context& ctx) const {
  if (!node_) return Error();
  return CloseLease(node_, ctx);
}

Result<Scope> NewScope(const pluvo::Context& parent, std::string_view name) {
  std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty()) return Errorf("%w: scope name is empty", ErrInvalidArgument());
  return Scope(
      MakeScopeNode(std::string(trimmed), parent, internal::registry::Registry::New(nullptr, {})));
}

const std::string& Scope::Name() const { return node_ ? node_->name : EmptyText(); }

pluvo::Context Scope::Context() const { return node_ ? node_->ctx : pluvo::Context::Background(); }

ScopeState Scope::State() const {
  // An empty handle reports closed, in line with refusing children and effects.
  if (!node_) return ScopeState::kClosed;
  std::lock_guard lock(node_->mu);
  return node_->state;
}

Result<Scope> Scope::Child(std::string_view name, const std::vector<ScopeOption>& options) const {
  if (!node_) return Errorf("%w: parent scope is nil", ErrInvalidArgument());
  std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty()) return Errorf("%w: child scope name is empty", ErrInvalidArgument());
  ScopeOptions applied;
  for (const ScopeOption& option : options) {
    if (option) option(applied);
  }
  std::vector<std::string> isolated;
  isolated.reserve(applied.isolated.size());
  for (const ServiceID& id : applied.isolated) isolated.push_back(id.String());

  // Held until the child is in the list. Otherwise a close could copy the list between the check
  // and the insertion, and the child would never be closed.
  std::lock_guard lock(node_->mu);
  if (node_->state != ScopeState::kOpen) {
    return Errorf("%w: %s", ErrScopeClosed(), node_->name);
  }
  auto child = MakeScopeNode(std::string(trimmed), node_->ctx,
                             internal::registry::Registry::New(node_->registry, isolated));
  // Set before the child is listed, so a close that finds it there can also find its parent.
  child->parent = node_;
  node_->children.push_back(child);
  return Scope(std::move(child));
}

Result<Lease> Scope::AddEffect(std::string_view label, Cleanup cleanup) const {
  if (!node_) return Errorf("%w: scope is nil", ErrInvalidArgument());
  if (!cleanup) return Errorf("%w: cleanup is nil", ErrInvalidArgument());
  // Built before taking the lock; if the scope turns out not to be open, the lease is dropped and
  // its cleanup never runs.
  auto lease = MakeLeaseNode(node_, label, std::move(cleanup));
  std::lock_guard lock(node_->mu);
  if (node_->state != ScopeState::kOpen) {
    return Errorf("%w: %s", ErrScopeClosed(), node_->name);
  }
  node_->effects.push_back(lease);
  return Lease(std::move(lease));
}

Error Scope::Close(const pluvo::Context& ctx) const {
  if (!node_) return Error();
  return CloseScope(node_, ctx);
}

std::shared_ptr<internal::registry::Registry> Scope::ServiceRegistry() const {
  return node_ ? node_->registry : nullptr;
}

namespace internal {

// Unlike AddEffect, the cleanup comes from bind, which runs only if the scope is open. Because mu
// is held and not recursive, bind must not call anything that locks this scope, such as State or
// AddEffect.
Result<Lease> AddEffectWhileBound(const Scope& owner, const std::function<Result<Cleanup>()>& bind,
                                  std::string_view label) {
  const auto& node = owner.node_;
  if (!node) return Errorf("%w: service owner is unavailable", ErrInvalidArgument());
  // Held across the bind, so a scope that begins to close cannot miss this lease.
  std::lock_guard lock(node->mu);
  if (node->state != ScopeState::kOpen) return Errorf("%w: %s", ErrScopeClosed(), node->name);
  // A failed bind returns here with no lease added.
  PLUVO_ASSIGN_OR_RETURN(Cleanup cleanup, bind());
  auto lease = MakeLeaseNode(node, label, std::move(cleanup));
  node->effects.push_back(lease);
  return Lease(std::move(lease));
}

}  // namespace internal

}  // namespace pluvo::kernel
