// The store the task manager keeps its records in, the two optional faces it asks for by
// type (a busy query and paged recovery reads) and the leases of a store several processes
// share. Implementations live with their database; every store must pass the contract
// suite in tasks/testing.
//
//   PLUVO_TRY(store.Create(ctx, task));                      // revision 1, new id only
//   PLUVO_TRY(store.Update(ctx, changed, task.revision));    // changed.revision == +1
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/tasks/task.h"

namespace pluvo::generationengine::tasks {

inline constexpr int kMaxRecoveryPage = 256;

class Store {
 public:
  virtual ~Store() = default;
  // ErrRevisionConflict when a task with the id exists; the stored one is left as it is.
  virtual Error Create(const Context& ctx, const Task& task) = 0;
  // ErrTaskNotFound when there is none.
  virtual Result<Task> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Task>> List(const Context& ctx) = 0;
  // Replaces the task only while its stored revision is expected; else ErrRevisionConflict.
  virtual Error Update(const Context& ctx, const Task& task, uint64_t expected_revision) = 0;
};

class BusyStore {
 public:
  virtual ~BusyStore() = default;
  // Whether a stored task that is busy matches the filter.
  virtual Result<bool> Busy(const Context& ctx, const BusyFilter& filter) = 0;
};

class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;
  // The highest stored queue order, 0 when the store is empty.
  virtual Result<uint64_t> RecoveryHighWater(const Context& ctx) = 0;
  // At most limit (1-256) recoverable tasks above after, in increasing queue order.
  virtual Result<std::vector<Task>> RecoveryPage(const Context& ctx, uint64_t after, int limit) = 0;
};

// Which of several processes sharing one store runs each stored task. A manager without
// leases runs every task it recovers: its process is the store's only one.
class TaskLeases {
 public:
  virtual ~TaskLeases() = default;
  // Holds a new task for this process; fails when another holds it.
  virtual Error Acquire(const Context& ctx, const std::string& id) = 0;
  // Takes the task for this process when no lease in force holds it: true for exactly one of
  // several callers racing for it, false while any holder (this process included) keeps it.
  virtual Result<bool> Claim(const Context& ctx, const std::string& id) = 0;
  // Takes back a task whose lease this process lost, when no other process took it since:
  // true when this process holds it again.
  virtual Result<bool> Reclaim(const Context& ctx, const std::string& id) { return Claim(ctx, id); }
  // Gives this process's lease of the task up.
  virtual void Release(const std::string& id) = 0;
  // The manager's handler of a task whose lease this process can no longer be sure of
  // holding: called before another process may claim the task. Given once as the manager is
  // built, null again as it goes; returns only when no call of the previous one still runs.
  virtual void OnLost(std::function<void(const std::string& id)> handler) { (void)handler; }
};

}  // namespace pluvo::generationengine::tasks
