// The pending-generation worker: polls the generation service for tasks whose execution
// runs elsewhere (plug-in runtimes, remote providers) so that they finish even when no
// client reads them. The first poll comes 2 s after Run starts; each later one `interval`
// after the previous poll has returned, so polls never overlap.
//
//   Worker worker = NewWorker(service, std::chrono::seconds(0), 0);   // 20 s, 5 tasks
//   worker.Run(application_ctx);                                      // until ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"

namespace pluvo::app::generationwiring::module {

inline constexpr std::chrono::seconds kPendingFirstPollDelay{2};
inline constexpr std::chrono::seconds kDefaultPendingPollInterval{20};
inline constexpr int64_t kDefaultPendingPollLimit = 5;

// What the worker polls: the generation service projects up to limit pending tasks and
// answers why the poll failed, if it did.
class PendingGeneration {
 public:
  virtual ~PendingGeneration() = default;
  [[nodiscard]] virtual Error PollPendingGenerationTasks(const Context& ctx, int64_t limit) = 0;
};

class Worker {
 public:
  Worker(std::shared_ptr<PendingGeneration> generation, std::chrono::nanoseconds interval,
         int64_t limit, const TimeSource& time = RealTime())
      : generation_(std::move(generation)), interval_(interval), limit_(limit), time_(&time) {}

  // Polls until ctx ends; a poll in progress is waited for. A failed poll is logged once
  // and the next one comes as usual.
  void Run(const Context& ctx) const;

  [[nodiscard]] std::chrono::nanoseconds interval() const { return interval_; }
  [[nodiscard]] int64_t limit() const { return limit_; }

 private:
  std::shared_ptr<PendingGeneration> generation_;
  std::chrono::nanoseconds interval_;
  int64_t limit_;
  const TimeSource* time_;
};

// An interval of zero or less becomes 20 s, a limit of zero or less 5.
[[nodiscard]] Worker NewWorker(std::shared_ptr<PendingGeneration> generation,
                               std::chrono::nanoseconds interval, int64_t limit,
                               const TimeSource& time = RealTime());

}  // namespace pluvo::app::generationwiring::module
