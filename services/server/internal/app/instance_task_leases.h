// InstanceTaskLeases: the generation work of one instance among several on one database,
// leased beside the instance's agent runs (same table, same renewal) under keys of their own:
// the stored executions the task manager adopts and the synchronous runs of the coordinator.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "packages/generationengine/tasks/store.h"
#include "services/server/internal/service/agentapp/shared_run_leases.h"

namespace pluvo::app {

class InstanceTaskLeases final : public generationengine::tasks::TaskLeases {
 public:
  explicit InstanceTaskLeases(std::shared_ptr<service::agentapp::SharedRunLeases> leases)
      : leases_(std::move(leases)) {}
  Error Acquire(const Context& ctx, const std::string& id) override {
    return leases_->AcquireKey(ctx, Key(id), LostOf(id));
  }
  Result<bool> Claim(const Context& ctx, const std::string& id) override {
    return leases_->ClaimKey(ctx, Key(id), LostOf(id));
  }
  Result<bool> Reclaim(const Context& ctx, const std::string& id) override {
    return leases_->ReclaimKey(ctx, Key(id), LostOf(id));
  }
  void Release(const std::string& id) override { leases_->ReleaseKey(Key(id)); }
  void OnLost(std::function<void(const std::string& id)> handler) override {
    std::lock_guard lock(handler_->mu);
    handler_->lost = std::move(handler);
  }

 private:
  // Outlives this object inside the leases' records of what they hold.
  struct Handler {
    std::mutex mu;
    std::function<void(const std::string&)> lost;
  };
  static std::string Key(const std::string& id) { return "generation-task:" + id; }
  service::agentapp::SharedRunLeases::LostFunc LostOf(const std::string& id) const {
    return [handler = handler_, id] {
      std::lock_guard lock(handler->mu);
      if (handler->lost) handler->lost(id);
    };
  }
  std::shared_ptr<service::agentapp::SharedRunLeases> leases_;
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

}  // namespace pluvo::app
