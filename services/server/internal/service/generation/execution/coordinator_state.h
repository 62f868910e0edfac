// The execution state every account view of the coordinator shares: one lock over the
// tables of work in flight, the root context all generation work is tied to, and the job
// counter Close drains. Entries are added and removed only with mu held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/one_shot.h"
#include "services/server/internal/service/generation/execution/cancellation_group.h"

namespace pluvo::service::generation::execution {

// Work in flight that Close waits for.
class JobCounter {
 public:
  void Add();
  void Done();
  // True once the count is zero; false when ctx ends first.
  bool WaitZero(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

struct PluginArchiveOperation {
  CancelFunc cancel;
  OneShot done;
};

struct PluginTaskWrite {
  std::string owner_account_id;
  CancelFunc cancel;
  OneShot done;
  std::string conversation_id;
  std::string execution_id;
  bool initial = false;
};

struct PluginAdmission {
  CancelFunc cancel;
};

struct PluginTaskMutation {
  OneShot done;
  std::string owner_account_id;
};

// One reservation of a conversation; the chain of a request's reservations travels in its
// context (see conversation_preparation.cc).
struct PluginConversationPreparation {
  std::string account_id;  // the view that owns it
  std::string id;
  std::string created_at;  // of the stored conversation when reserved; "" when it did not exist
  CancelFunc cancel;
};

// The end of one text stream, as a cancel of its task sees it. A cancel while the stream
// runs sets cancel_waits and waits for text_saved: the stream puts the text its client was
// sent on the task first, so that the cancelled state is written after it. A cancel while
// the stream writes its final state (finishing) waits for ended instead, without the task's
// mutation, which that write waits for.
struct TextStreamEnd {
  bool cancel_waits = false;
  bool finishing = false;
  OneShot text_saved;
  OneShot ended;
};

// The thread of one synchronous run; done is set once it no longer touches the state.
struct SyncRunThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct CoordinatorState {
  CoordinatorState() = default;
  CoordinatorState(const CoordinatorState&) = delete;
  CoordinatorState& operator=(const CoordinatorState&) = delete;
  // Joins what Close did not; a run that holds the last reference to the state is let go.
  ~CoordinatorState() {
    for (SyncRunThread& run : sync_threads) {
      if (!run.thread.joinable()) continue;
      if (run.thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself; the run ends right after dropping this last reference.
        run.thread.detach();
      } else {
        run.thread.join();
      }
    }
  }

  std::mutex mu;  // over every field below
  Context root;
  CancelFunc cancel_root;
  bool closing = false;
  JobCounter jobs;
  std::set<std::string> sync_runs;  // execution ids of synchronous runs alive here
  // Beside other instances: how to stop each synchronous run, and the runs whose lease this
  // instance lost (they stop and write nothing more; the instance that finds their lease
  // free settles them).
  std::map<std::string, std::function<void()>> sync_run_stops;
  std::set<std::string> sync_runs_lost;
  std::map<std::string, PluginArchiveOperation> archives;
  std::map<std::string, PluginTaskWrite> writes;
  std::map<std::string, PluginAdmission> admissions;
  std::map<std::string, PluginTaskMutation> mutations;
  std::map<std::string, PluginTaskMutation> conversation_mutations;
  // Conversation id to its reservations, each under a token of its own.
  std::map<std::string, std::map<std::string, PluginConversationPreparation>>
      conversation_preparations;
  uint64_t next_preparation = 0;
  // Joined by Close; finished ones are joined whenever a new run starts.
  std::vector<SyncRunThread> sync_threads;
  // Task id to the end of its text stream in flight.
  std::map<std::string, TextStreamEnd> text_streams;
  // Local runs and text streams a cancel stops at once; it has a lock of its own.
  CancellationGroup cancellations;
  // What text streams time their coalesced saves by; a test puts a manual clock here.
  const TimeSource* text_stream_time = &RealTime();
};

}  // namespace pluvo::service::generation::execution
