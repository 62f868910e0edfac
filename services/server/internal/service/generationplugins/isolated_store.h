// The durable task store as the runtime hands it to its task manager: every call is fenced
// so that a throw inside the store becomes an error the manager handles (and closes on)
// instead of unwinding through its locks. The busy and recovery faces are always offered;
// over a store without them they are answered from List. Internal to the runtime.
#pragma once

#include <atomic>
#include <memory>

#include "packages/generationengine/tasks/store.h"

namespace pluvo::service::generationplugins::internal {

class IsolatedStore final : public generationengine::tasks::Store,
                            public generationengine::tasks::BusyStore,
                            public generationengine::tasks::RecoveryStore {
 public:
  explicit IsolatedStore(std::shared_ptr<generationengine::tasks::Store> inner);

  Error Create(const Context& ctx, const generationengine::tasks::Task& task) override;
  Result<generationengine::tasks::Task> Get(const Context& ctx, const std::string& id) override;
  Result<std::vector<generationengine::tasks::Task>> List(const Context& ctx) override;
  Error Update(const Context& ctx, const generationengine::tasks::Task& task,
               uint64_t expected_revision) override;
  Result<bool> Busy(const Context& ctx, const generationengine::tasks::BusyFilter& filter) override;
  Result<uint64_t> RecoveryHighWater(const Context& ctx) override;
  Result<std::vector<generationengine::tasks::Task>> RecoveryPage(const Context& ctx,
                                                                  uint64_t after,
                                                                  int limit) override;

  // Whether any call has thrown since construction.
  bool Panicked() const { return panicked_.load(); }

 private:
  template <typename F>
  auto Fenced(const char* operation, F&& call) -> decltype(call());

  const std::shared_ptr<generationengine::tasks::Store> inner_;
  generationengine::tasks::BusyStore* const busy_;
  generationengine::tasks::RecoveryStore* const recovery_;
  std::atomic<bool> panicked_{false};
};

}  // namespace pluvo::service::generationplugins::internal
