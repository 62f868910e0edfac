/*
 * Builds a worker from checked settings and runs its loop on the calling thread, sleeping, polling
 * and then setting the next wake-up time.
 */
#include "services/server/internal/app/generationwiring/module/pending_worker.h"

#include <exception>
#include <utility>

#include "packages/base/log.h"

namespace pluvo::app::generationwiring::module {

Worker NewWorker(std::shared_ptr<PendingGeneration> generation, std::chrono::nanoseconds interval,
                 int64_t limit, const TimeSource& time) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultPendingPollInterval;
  if (limit <= 0) limit = kDefaultPendingPollLimit;
  return Worker(std::move(generation), interval, limit, time);
}

void Worker::Run(const Context& ctx) const {
  if (ctx.Done() || !generation_) return;
  TimeSource::time_point next = time_->Now() + kPendingFirstPollDelay;
  while (time_->SleepUntil(next, ctx.StopToken())) {
    if (ctx.Done()) return;
    Error err;
    // An exception is turned into an error here; if it got out of Run, polling would end for good.
    try {
      err = generation_->PollPendingGenerationTasks(ctx, limit_);
    } catch (const std::exception& e) {
      err = Error(std::string("pending generation poll panic: ") + e.what());
    } catch (...) {
      err = Error("pending generation poll panic");
    }
    // A poll that ended because the application is closing is no failure.
    if (err && !ctx.Done()) {
      Log().Warn("pending generation poll failed", {{"limit", limit_}, {"error", err}});
    }
    // With 20 s, a poll lasting from 2 s to 7 s is followed by one at 27 s.
    next = time_->Now() + interval_;
  }
}

}  // namespace pluvo::app::generationwiring::module
