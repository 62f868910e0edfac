// Host: starts registered modules once, in dependency order, each in its own child scope
// "module:<id>" of the host's root scope, checks that each exported what it declared,
// and stops them newest first on Close. A failed start unwinds everything already
// started and leaves the host stopped for good. Host is a handle: copies share one host,
// and a default-constructed handle stands for "no host".
//
//   PLUVO_ASSIGN_OR_RETURN(kernel::Host host, kernel::NewHost(ctx, "quorvel-pluvo"));
//   PLUVO_TRY(host.Register({.id = "database", .provides = {"pluvo.database"}, .start = f}));
//   PLUVO_TRY(host.Start(ctx));
//   Error err = host.Close(ctx);   // modules stop in reverse start order
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/ids.h"
#include "packages/kernel/module.h"

namespace pluvo::kernel {

// There is no failed host state: a failed start ends stopped.
enum class HostState { kNew, kStarting, kRunning, kStopping, kStopped };
enum class ModuleState { kPending, kStarting, kRunning, kFailed, kStopping, kStopped };
// "new", "starting", "running", "stopping", "stopped".
std::string_view HostStateText(HostState state);
// "pending", "starting", "running", "failed", "stopping", "stopped".
std::string_view ModuleStateText(ModuleState state);

enum class LifecycleEventKind { kHost, kModule };
std::string_view LifecycleEventKindText(LifecycleEventKind kind);  // "host" or "module"

struct LifecycleEvent {
  LifecycleEventKind kind = LifecycleEventKind::kHost;
  std::optional<HostState> host_state;      // host events only
  ModuleID module_id;                       // module events only
  std::optional<ModuleState> module_state;  // module events only

  // {"kind", "hostState" | "moduleId", "moduleState"}, empty fields left out.
  std::string ToJSON() const;
};

// Told of every state change, on the thread that made it, while the host's operation is
// still running: it must not call Register, Start or Close. A throw is ignored.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(const LifecycleEvent& event) = 0;
};

struct ModuleSnapshot {
  ModuleID id;
  ModuleState state = ModuleState::kPending;
  std::vector<ServiceID> required;
  std::vector<ServiceID> optional;
  std::vector<ServiceID> provides;
};

struct HostSnapshot {
  std::string name;
  HostState state = HostState::kStopped;
  std::vector<ModuleSnapshot> modules;  // in registration order
  std::vector<std::string> services;    // ids bound in the root registry, sorted

  // {"name", "state", "modules": [{"id", "state", "requires", "optional", "provides"}],
  // "services"}, empty lists of a module left out.
  std::string ToJSON() const;
};

struct HostOptions {
  std::shared_ptr<Observer> observer;
};
using HostOption = std::function<void(HostOptions&)>;
HostOption WithObserver(std::shared_ptr<Observer> observer);

namespace internal {
struct HostNode;
}  // namespace internal

class Host {
 public:
  Host() = default;  // no host

  // Adds a module while the host is new. The declaration is normalised first.
  Error Register(const Module& module) const;

  // Starts every module once, in dependency order, on this thread. Works only on a new
  // host; a failure stops what had started and leaves the host stopped.
  Error Start(const Context& ctx) const;

  // Stops the started modules newest first and closes the root scope, once; later calls
  // return the stored result. Waits for a running Start or Register to finish.
  Error Close(const Context& ctx) const;

  HostState State() const;  // "stopped" with no host
  HostSnapshot Snapshot() const;

  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend Result<Host> NewHost(const Context& parent, std::string_view name,
                              const std::vector<HostOption>& options);
  explicit Host(std::shared_ptr<internal::HostNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::HostNode> node_;
};

// A new host whose root scope is named name and derives its context from parent.
Result<Host> NewHost(const Context& parent, std::string_view name,
                     const std::vector<HostOption>& options = {});

}  // namespace pluvo::kernel
