// InstanceTaskLeases: the generation work of one instance among several on one database,
// leased beside the instance's agent runs (same table, same renewal) under keys of their own:
// the stored executions the task manager adopts and the synchronous runs of the coordinator.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "packages/generation/tasks/store.h"
#include "services/server/internal/service/agent/shared_run_leases.h"

namespace pluvo::app {

class InstanceTaskLeases final : public ::pluvo::generation::tasks::TaskLeases {
 public:
  explicit InstanceTaskLeases(std::shared_ptr<service::agent::SharedRunLeases> leases)
      : leases_(std::move(leases)) {}
  Error Acquire(const Context& ctx, const std::string& id) override {
    return leases_->AcquireKey(ctx, Key(id));
  }
  Result<bool> Claim(const Context& ctx, const std::string& id) override {
    return leases_->ClaimKey(ctx, Key(id));
  }
  void Release(const std::string& id) override { leases_->ReleaseKey(Key(id)); }

 private:
  static std::string Key(const std::string& id) { return "generation-task:" + id; }
  std::shared_ptr<service::agent::SharedRunLeases> leases_;
};

}  // namespace pluvo::app
