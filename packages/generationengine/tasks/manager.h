// Manager: the durable asynchronous tasks of the generation runtime. A task is stored as
// queued with its saved input, waits in its route's queue group, and runs on a thread of its
// own that submits it with a receipt, polls it to its end and settles cancellations. After a
// restart the recoverable tasks are read back, their held slots re-created and their waiting
// order restored; an uncertain submission is never repeated.
//
//   PLUVO_ASSIGN_OR_RETURN(auto manager, tasks::NewManager(ctx, registry, store, 1s));
//   PLUVO_TRY(manager->Start(ctx));
//   PLUVO_ASSIGN_OR_RETURN(tasks::Task task, manager->Submit(ctx, "task-1", request));
//   PLUVO_TRY(manager->Close(ctx));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/runtime/load_threads.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/tasks/store.h"
#include "packages/generationengine/tasks/task.h"

namespace pluvo::generationengine::tasks {

// "task manager has not started", "task manager is starting" and "task manager is closing or
// closed": refusals of an operation the manager's state does not admit.
const Error& ErrManagerNotStarted();
const Error& ErrManagerStarting();
const Error& ErrManagerClosed();
// "task recovery panic": Start's recovery threw; the returned error carries what was thrown.
const Error& ErrRecoveryPanic();

// The leases of a store several processes share, and how often this process looks for
// tasks whose holder stopped renewing (killed, or cut off from the store) to take them over.
struct TaskLeaseOptions {
  std::shared_ptr<TaskLeases> leases;
  std::chrono::nanoseconds adopt_every{std::chrono::seconds(5)};
};

// Gives the context every registry call for a task runs under.
using ExecutionContextBinder =
    std::function<Result<Context>(const Context& ctx, const std::string& task_id)>;

class Manager {
 public:
  ~Manager();  // closes and waits for every thread
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Only before Start.
  Error SetExecutionContextBinder(ExecutionContextBinder binder);
  // Recovers the stored tasks, all or nothing; a failed start closes the manager. A throw
  // from the store, the registry or its hooks fails the start with ErrRecoveryPanic.
  Error Start(const Context& ctx);
  // Ends every task thread and waits for them and every call in flight, or until ctx ends.
  Error Close(const Context& ctx);

  // A repeated id with the same request answers the stored task; another request is
  // ErrRevisionConflict.
  Result<Task> Submit(const Context& ctx, const std::string& id, const Request& request);
  Result<Task> Get(const Context& ctx, const std::string& id);
  Result<std::vector<Task>> List(const Context& ctx);
  Result<Task> Cancel(const Context& ctx, const std::string& id);
  // The operator's word that an uncertain task's remote side has ended: releases its slot.
  Result<Task> ConfirmRemoteEnded(const Context& ctx, const std::string& id);
  // Whether a live task matches; errs on the side of busy (true with the error).
  std::pair<bool, Error> Busy(const Context& ctx, const BusyFilter& filter);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(const Context& ctx,
                                                     runtime::Registry* registry,
                                                     std::shared_ptr<Store> store,
                                                     std::chrono::nanoseconds interval,
                                                     TaskLeaseOptions leases);
  enum class State { kNew, kStarting, kStarted, kClosing, kClosed };
  struct Call {
    Context ctx;
    std::function<void()> release;
  };
  // Releases an admitted call on every way out, a throw included: Close waits for it.
  struct ReleaseOnExit {
    const Call& call;
    ~ReleaseOnExit() { call.release(); }
  };
  using Rule = std::function<Error(Task&)>;

  Manager(const Context& ctx, runtime::Registry* registry, std::shared_ptr<Store> store,
          std::chrono::nanoseconds interval, TaskLeaseOptions leases);

  Result<Call> Admit(const Context& ctx, bool needs_started);
  void WgAdd();
  void WgDone();
  void BeginClosingLocked();  // lifecycle_mu_ held
  // Waits for the task threads, gives back the leases left and marks the manager closed.
  void FinishClosing();
  Result<Task> Change(const Context& ctx, const std::string& id, const Rule& rule);
  Rule Settlement(const Task& task) const;
  Result<std::vector<Task>> ReadRecoverable(const Context& ctx);
  Result<std::vector<Task>> Recover(const Context& ctx);
  Error RecoverAndLaunch(const Context& ctx);
  // With leases: ends local waits of tasks another process cancelled, and takes over the
  // recoverable tasks nobody holds any more.
  void AdoptLoop();
  Error Adopt(const Context& ctx);
  void ReleaseLease(const std::string& id);
  void FailStart();           // closes the manager and drops the tickets no thread took over
  Task Decorated(Task task);  // mu_ held
  void Launch(const std::string& id);  // mu_ held
  bool Registered(const std::string& plugin_id) const;
  Result<Context> Bind(const Context& ctx, const std::string& id) const;

  // The task thread and its steps.
  void Run(const std::string& id, runtime::QueueTicket ticket);
  bool Sleep(const Context& ctx) const;
  std::optional<Task> Load(const std::string& id);
  bool Persist(const std::string& id, const Rule& rule);
  std::optional<runtime::Submission> PrepareQueued(const std::string& id,
                                                   const runtime::QueueTicket& ticket);
  Result<TaskHandle> SubmitWithReceipt(const runtime::Submission& submission, const Task& task);
  void PollLoop(const std::string& id);
  // A lost lease: the task's thread stops without writing anything more.
  void Abandon(const std::string& id);
  bool Lost(const std::string& id);

  runtime::Registry* const registry_;
  const std::shared_ptr<Store> store_;
  BusyStore* const busy_store_;
  RecoveryStore* const recovery_store_;
  const std::chrono::nanoseconds interval_;
  const TaskLeaseOptions leases_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;  // taken before lifecycle_mu_
  uint64_t next_order_ = 0;
  std::set<std::string> active_;
  std::map<std::string, CancelFunc> polls_;
  std::map<std::string, CancelFunc> waiting_;
  std::map<std::string, runtime::QueueTicket> tickets_;
  std::set<std::string> held_;  // the tasks this process holds leases on
  std::set<std::string> lost_;  // leases lost while their thread still runs: it stops

  mutable std::mutex lifecycle_mu_;
  State state_ = State::kNew;
  ExecutionContextBinder binder_;
  OneShot close_done_;

  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int64_t wg_ = 0;
  std::thread closer_;
  bool close_here_ = false;  // lifecycle_mu_: no closer thread started, Close finishes
  runtime::internal::LoadThreads threads_;  // last: joined before the rest goes
};

// "registry and task store are required" without either; a zero or negative interval is 1 s.
Result<std::unique_ptr<Manager>> NewManager(const Context& ctx, runtime::Registry* registry,
                                            std::shared_ptr<Store> store,
                                            std::chrono::nanoseconds interval,
                                            TaskLeaseOptions leases = {});

}  // namespace pluvo::generationengine::tasks
