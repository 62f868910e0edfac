// A run control for engine tests: keeps every checkpoint the run saves, counts the times the
// engine says it took the run's message, and closes interactions without a record.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "packages/agent/engine.h"

namespace pluvo::agent::agenttest {

class RecordingControl : public RunControl {
 public:
  Error Checkpoint(const Context&, const EngineCheckpoint& checkpoint) override {
    std::lock_guard lock(mu);
    checkpoints.push_back(checkpoint);
    return Error();
  }
  Error CloseInteraction(const Context&, const InteractionID&, std::string_view) override {
    return Error();
  }
  Error PromptTaken(const Context&) override {
    std::lock_guard lock(mu);
    ++prompts_taken;
    return Error();
  }
  std::vector<EngineCheckpoint> Checkpoints() {
    std::lock_guard lock(mu);
    return checkpoints;
  }

  std::mutex mu;
  std::vector<EngineCheckpoint> checkpoints;
  int prompts_taken = 0;
};

}  // namespace pluvo::agent::agenttest
