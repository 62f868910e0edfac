// The execution state every account view of the coordinator shares: one lock over the
// tables of work in flight, the root context all generation work is tied to, and the job
// counter Close drains. Entries are added and removed only with mu held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "packages/base/context.h"
#include "packages/base/one_shot.h"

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

struct PluginConversationPreparation {
  std::string account_id;  // the view that owns it
  std::string id;
  std::string created_at;
  CancelFunc cancel;
};

struct CoordinatorState {
  std::mutex mu;  // over every field below
  Context root;
  CancelFunc cancel_root;
  bool closing = false;
  JobCounter jobs;
  std::set<std::string> sync_runs;  // execution ids of synchronous runs alive here
  std::map<std::string, PluginArchiveOperation> archives;
  std::map<std::string, PluginTaskWrite> writes;
  std::map<std::string, PluginAdmission> admissions;
  std::map<std::string, PluginTaskMutation> mutations;
  std::map<std::string, PluginTaskMutation> conversation_mutations;
  std::map<std::string, std::map<std::string, PluginConversationPreparation>>
      conversation_preparations;
};

}  // namespace pluvo::service::generation::execution
