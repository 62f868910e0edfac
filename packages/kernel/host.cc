/*
 * Takes registered modules through a single start and a single stop, telling an optional observer
 * of each state change. Register stores normalised modules, Start orders them by dependency and
 * runs each in a child scope of the root, and Close closes those scopes in reverse. Two locks
 * divide the work: op_mu keeps the three operations apart for their whole length, while mu is held
 * only for short reads and writes, so State and Snapshot can answer in the middle of a start. Once
 * a start has left kNew, its failures go through FailStartup, which ends in kStopped.
 */
#include "packages/kernel/host.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thrown_text.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/internal/graph/graph.h"
#include "packages/kernel/internal/registry/registry.h"

namespace pluvo::kernel {

namespace internal {

// Held by shared_ptr, so the map, the started list and the local lists in Start all refer to one
// record and see the same state.
struct ModuleRecord {
  Module module;  // normalised
  ModuleState state = ModuleState::kPending;
  Scope scope;  // written only by Start, which holds op_mu
};

struct HostNode {
  std::string name;
  Scope root;
  std::shared_ptr<Observer> observer;

  // Held for the whole of each Register, Start and Close, so they never overlap.
  std::mutex op_mu;

  mutable std::shared_mutex mu;  // guards the fields below and every record's state
  HostState state = HostState::kNew;
  std::map<std::string, std::shared_ptr<ModuleRecord>, std::less<>> modules;
  // Registration order, which the map loses by sorting: "b" then "a" stays so here but iterates as
  // a, b there. Each id here must also be a key in modules, as the lookups with at() rely on it.
  std::vector<std::string> registered;
  // Modules that reached kRunning, in start order; Close walks it backwards.
  std::vector<std::shared_ptr<ModuleRecord>> started;
  // Failures from stopping only. The cause of a failed start is returned by Start and is not kept
  // here.
  Error shutdown_err;

  // Call this without holding mu, so that an observer may ask for State or Snapshot, which lock
  // it.
  void NotifyObserver(const LifecycleEvent& event) const {
    if (!observer) return;
    try {
      observer->Observe(event);
    } catch (...) {
      // An observer's failure must not change the lifecycle it watches.
    }
  }

  HostState CurrentState() const {
    std::shared_lock lock(mu);
    return state;
  }

  void SetHostState(HostState next) {
    {
      std::unique_lock lock(mu);
      state = next;
    }
    NotifyObserver({.kind = LifecycleEventKind::kHost, .host_state = next});
  }

  void SetModuleState(ModuleRecord& record, ModuleState next) {
    {
      std::unique_lock lock(mu);
      record.state = next;
    }
    NotifyObserver(
        {.kind = LifecycleEventKind::kModule, .module_id = record.module.id, .module_state = next});
  }

  // Closes the scopes of the given started modules, newest first.
  std::vector<Error> StopStarted(const Context& ctx,
                                 const std::vector<std::shared_ptr<ModuleRecord>>& records) {
    std::vector<Error> failures;
    // A module starts after those it requires, so going backwards stops each one while its
    // requirements are still up. A failure is noted and the walk goes on, so one bad cleanup does
    // not leave the others open.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      ModuleRecord& record = **it;
      SetModuleState(record, ModuleState::kStopping);
      if (Error err = record.scope.Close(ctx)) {
        failures.push_back(Errorf("stopping module %s: %w", record.module.id, err));
      }
      // Set even when the close failed; the failure travels in the returned list, not in the
      // state.
      SetModuleState(record, ModuleState::kStopped);
    }
    return failures;
  }

  // The records passed in are those that got as far as kRunning; Start has already closed the
  // scope of the module that failed. The result puts the cause first and the stop failures after
  // it.
  Error FailStartup(const Context& ctx, const Error& cause,
                    const std::vector<std::shared_ptr<ModuleRecord>>& started_so_far) {
    std::vector<Error> failures = StopStarted(ctx, started_so_far);
    if (Error err = root.Close(ctx)) failures.push_back(err);
    Error shutdown = Join(failures);
    {
      std::unique_lock lock(mu);
      shutdown_err = shutdown;
    }
    SetHostState(HostState::kStopped);
    // With nothing to add, the cause goes back unchanged, so its message stays a single line such
    // as "starting module b: boom".
    if (!shutdown) return cause;
    return Join(cause, shutdown);
  }

  // Runs a module's start function; a throw becomes an error at this boundary.
  static Error InvokeModuleStart(const ModuleRecord& record, const Context& ctx,
                                 const ModuleContext& module_ctx) {
    // A throw that got past this point would leave Start with the host stuck in kStarting and
    // earlier modules still running.
    try {
      if (Error err = record.module.start(ctx, module_ctx)) {
        return Errorf("starting module %s: %w", record.module.id, err);
      }
      return Error();
    } catch (...) {
      return Errorf("starting module %s: module panic: %v", record.module.id,
                    ThrownText(std::current_exception()));
    }
  }

  // Must run after the start function, which does the exporting. It stops at the first declared id
  // that the root registry does not know.
  Error ValidateExports(const ModuleRecord& record) const {
    const auto registry = root.ServiceRegistry();
    for (const ServiceID& id : record.module.provides) {
      if (!registry->Lookup(id.String()).ok()) {
        return Errorf("%w: module %s did not export %s", ErrMissingModuleExport(), record.module.id,
                      id);
      }
    }
    return Error();
  }

  // The records in registration order and one graph node per module.
  std::pair<std::vector<std::shared_ptr<ModuleRecord>>, std::vector<graph::Node>> GraphNodes()
      const {
    auto names = [](const std::vector<ServiceID>& ids) {
      std::vector<std::string> out;
      out.reserve(ids.size());
      for (const ServiceID& id : ids) out.push_back(id.String());
      return out;
    };
    // One lock covers both lists, so records and nodes describe the same modules in the same
    // order.
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<ModuleRecord>> records;
    std::vector<graph::Node> nodes;
    for (const std::string& id : registered) {
      const auto& record = modules.at(id);
      records.push_back(record);
      nodes.push_back({.id = id,
                       .required = names(record->module.required),
                       .optional = names(record->module.optional),
                       .provides = names(record->module.provides)});
    }
    return {std::move(records), std::move(nodes)};
  }
};

}  // namespace internal

std::string_view HostStateText(HostState state) {
  switch (state) {
    case HostState::kNew:
      return "new";
    case HostState::kStarting:
      return "starting";
    case HostState::kRunning:
      return "running";
    case HostState::kStopping:
      return "stopping";
    case HostState::kStopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators.
  return "stopped";
}

std::string_view ModuleStateText(ModuleState state) {
  switch (state) {
    case ModuleState::kPending:
      return "pending";
    case ModuleState::kStarting:
      return "starting";
    case ModuleState::kRunning:
      return "running";
    case ModuleState::kFailed:
      return "failed";
    case ModuleState::kStopping:
      return "stopping";
    case ModuleState::kStopped:
      return "stopped";
  }
  return "stopped";
}

std::string_view LifecycleEventKindText(LifecycleEventKind kind) {
  return kind == LifecycleEventKind::kHost ? "host" : "module";
}

HostOption WithObserver(std::shared_ptr<Observer> observer) {
  // Copies the pointer instead of moving it out, so one option can be applied to several hosts. If
  // two are given, the later one wins.
  return [observer = std::move(observer)](HostOptions& options) { options.observer = observer; };
}

Result<Host> NewHost(const Context& parent, std::string_view name,
                     const std::vector<HostOption>& options) {
  HostOptions applied;
  for (const HostOption& option : options) {
    if (option) option(applied);
  }
  // Comes before the node is built, so a name the scope refuses, such as one of blanks only,
  // yields an error and no host.
  PLUVO_ASSIGN_OR_RETURN(Scope root, NewScope(parent, name));
  auto node = std::make_shared<internal::HostNode>();
  node->name = std::string(strings::TrimSpace(name));
  node->root = std::move(root);
  node->observer = std::move(applied.observer);
  return Host(std::move(node));
}

Error Host::Register(const Module& module) const {
  if (!node_) return Errorf("%w: host is nil", ErrInvalidArgument());
  PLUVO_ASSIGN_OR_RETURN(Module normalized, internal::NormalizeModule(module));
  std::lock_guard op(node_->op_mu);
  auto record = std::make_shared<internal::ModuleRecord>();
  {
    std::unique_lock lock(node_->mu);
    if (node_->state != HostState::kNew) {
      return Errorf("%w: cannot register module while host is %s", ErrInvalidLifecycleState(),
                    HostStateText(node_->state));
    }
    // Compares the normalised id, so " a " is refused once "a" is registered.
    if (node_->modules.count(normalized.id.String()) > 0) {
      return Errorf("%w: %s", ErrDuplicateModule(), normalized.id);
    }
    // normalized is moved from here; everything below must read the id from the record.
    record->module = std::move(normalized);
    node_->modules.emplace(record->module.id.String(), record);
    node_->registered.push_back(record->module.id.String());
  }
  node_->NotifyObserver({.kind = LifecycleEventKind::kModule,
                         .module_id = record->module.id,
                         .module_state = ModuleState::kPending});
  return Error();
}

Error Host::Start(const Context& ctx) const {
  if (!node_) return Errorf("%w: host is nil", ErrInvalidArgument());
  internal::HostNode& host = *node_;
  std::lock_guard op(host.op_mu);
  // The state may be read and the lock dropped again, because only operations holding op_mu change
  // it.
  if (HostState state = host.CurrentState(); state != HostState::kNew) {
    return Errorf("%w: cannot start host while it is %s", ErrInvalidLifecycleState(),
                  HostStateText(state));
  }
  host.SetHostState(HostState::kStarting);

  // Tests the root's context, which derives from the parent given to NewHost. The ctx argument is
  // a different one: it goes to the modules and to the closes.
  if (Error ended = host.root.Context().Err()) {
    return host.FailStartup(ctx, Errorf("starting host %s: %w", host.name, ended), {});
  }

  auto [records, nodes] = host.GraphNodes();
  Result<std::vector<std::string>> order =
      internal::graph::Order(nodes, host.root.ServiceRegistry()->LocalIDs());
  if (!order.ok()) {
    return host.FailStartup(ctx, internal::TranslateGraphError(order.error()), {});
  }
  std::map<std::string, std::shared_ptr<internal::ModuleRecord>, std::less<>> by_id;
  for (const auto& record : records) by_id.emplace(record->module.id.String(), record);

  std::vector<std::shared_ptr<internal::ModuleRecord>> started;
  for (const std::string& id : *order) {
    internal::ModuleRecord& record = *by_id.at(id);
    Result<Scope> scope = host.root.Child("module:" + id);
    if (!scope.ok()) {
      return host.FailStartup(ctx, Errorf("creating scope for module %s: %w", id, scope.error()),
                              started);
    }
    record.scope = *scope;
    host.SetModuleState(record, ModuleState::kStarting);

    ModuleContext module_ctx(record.scope, host.root, record.module.id, record.module.provides);
    Error failure = internal::HostNode::InvokeModuleStart(record, ctx, module_ctx);
    // Called whether the start function succeeded, returned an error or threw, and before the
    // exports are checked.
    module_ctx.FinishStartup();
    // Skipped after a failed start, so that a missing export does not replace the real cause.
    if (!failure) failure = host.ValidateExports(record);

    if (failure) {
      // This module is not in started yet, so FailStartup would not close its scope; that has to
      // happen here. It stays kFailed, since only started modules move on to kStopped.
      host.SetModuleState(record, ModuleState::kFailed);
      // Releases the module's own leases and export bindings, newest first.
      failure = Join(failure, record.scope.Close(ctx));
      return host.FailStartup(ctx, failure, started);
    }
    host.SetModuleState(record, ModuleState::kRunning);
    started.push_back(by_id.at(id));
    // The lock lasts to the end of this iteration and is gone before the next SetModuleState takes
    // mu, which is not recursive.
    std::unique_lock lock(host.mu);
    host.started.push_back(by_id.at(id));
  }
  host.SetHostState(HostState::kRunning);
  return Error();
}

// On a host that never started, the list is empty and only the root scope is closed; the host can
// then no longer start.
Error Host::Close(const Context& ctx) const {
  if (!node_) return Error();
  internal::HostNode& host = *node_;
  std::lock_guard op(host.op_mu);
  std::vector<std::shared_ptr<internal::ModuleRecord>> started;
  {
    std::shared_lock lock(host.mu);
    if (host.state == HostState::kStopped) return host.shutdown_err;
    // Copied so that mu is free during the closes, where SetModuleState needs it.
    started = host.started;
  }
  host.SetHostState(HostState::kStopping);
  std::vector<Error> failures = host.StopStarted(ctx, started);
  if (Error err = host.root.Close(ctx)) failures.push_back(err);
  Error result = Join(failures);
  {
    std::unique_lock lock(host.mu);
    host.shutdown_err = result;
  }
  host.SetHostState(HostState::kStopped);
  return result;
}

HostState Host::State() const {
  if (!node_) return HostState::kStopped;
  return node_->CurrentState();
}

HostSnapshot Host::Snapshot() const {
  HostSnapshot snapshot;
  if (!node_) return snapshot;
  {
    std::shared_lock lock(node_->mu);
    snapshot.name = node_->name;
    snapshot.state = node_->state;
    for (const std::string& id : node_->registered) {
      const internal::ModuleRecord& record = *node_->modules.at(id);
      snapshot.modules.push_back({.id = record.module.id,
                                  .state = record.state,
                                  .required = record.module.required,
                                  .optional = record.module.optional,
                                  .provides = record.module.provides});
    }
  }
  // Read from the registry after mu is released, so during a start or close the services may be
  // from a slightly later moment than the module states.
  snapshot.services = node_->root.ServiceRegistry()->LocalIDs();
  return snapshot;
}

}  // namespace pluvo::kernel
