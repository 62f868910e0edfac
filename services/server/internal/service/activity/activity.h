// The count of background work still going on, which the desktop shell asks before it
// closes: running agent sessions and generation tasks that have not ended.
//
//   activity::Service tasks(agent_reader, generation_counter);
//   PLUVO_ASSIGN_OR_RETURN(activity::Snapshot now, tasks.Snapshot(ctx));
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::activity {

struct Snapshot {
  int64_t agent_tasks = 0;
  int64_t generation_tasks = 0;
  int64_t total = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("agentTasks", &Snapshot::agent_tasks),
                      json::Field("generationTasks", &Snapshot::generation_tasks),
                      json::Field("total", &Snapshot::total));
};

// The number of running agent sessions (the agent facade lists them).
using AgentTaskReader = std::function<Result<int64_t>(const Context& ctx)>;
// The number of generation tasks that have not ended.
using GenerationTaskCounter = std::function<Result<int64_t>(const Context& ctx)>;

class ActiveTaskSnapshotService {
 public:
  virtual ~ActiveTaskSnapshotService() = default;
  [[nodiscard]] virtual Result<activity::Snapshot> Snapshot(const Context& ctx) const = 0;
};

class Service final : public ActiveTaskSnapshotService {
 public:
  Service(AgentTaskReader agents, GenerationTaskCounter generation)
      : agents_(std::move(agents)), generation_(std::move(generation)) {}

  Result<activity::Snapshot> Snapshot(const Context& ctx) const override;

 private:
  AgentTaskReader agents_;
  GenerationTaskCounter generation_;
};

}  // namespace pluvo::service::activity
