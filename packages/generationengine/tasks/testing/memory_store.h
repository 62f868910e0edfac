// MemoryStore: the durable execution store's rules over a map in memory, for tests of the
// task manager and as the reference the contract suite is checked against. Safe for many
// threads; every record is copied in and out.
//
//   auto store = std::make_shared<tasks::testing::MemoryStore>();
//   PLUVO_ASSIGN_OR_RETURN(auto manager, tasks::NewManager(ctx, registry, store, interval));
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/generationengine/tasks/store.h"

namespace pluvo::generationengine::tasks::testing {

class MemoryStore final : public Store, public BusyStore, public RecoveryStore {
 public:
  Error Create(const Context& ctx, const Task& task) override;
  Result<Task> Get(const Context& ctx, const std::string& id) override;
  Result<std::vector<Task>> List(const Context& ctx) override;
  Error Update(const Context& ctx, const Task& task, uint64_t expected_revision) override;
  Result<bool> Busy(const Context& ctx, const BusyFilter& filter) override;
  Result<uint64_t> RecoveryHighWater(const Context& ctx) override;
  Result<std::vector<Task>> RecoveryPage(const Context& ctx, uint64_t after, int limit) override;

  // Every later operation fails with "plugin execution store is closed".
  void Close();
  // Writes a record as it is, bypassing every rule: for records a test needs on disk.
  void Put(const Task& task);
  int Updates() const { return updates_.load(); }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Task> tasks_;
  std::atomic<int> updates_{0};
};

}  // namespace pluvo::generationengine::tasks::testing
