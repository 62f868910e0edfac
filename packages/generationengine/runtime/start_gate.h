// The start gate of a rate-limited queue group: one starter at a time holds its token, and
// consecutive starts are at least the interval apart, counted from the moment each passes.
//
//   auto gate = std::make_shared<StartGate>(std::chrono::seconds(1));
//   PLUVO_TRY(gate->Pass(ctx));   // returns ctx's error when the caller gives up
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "packages/base/context.h"
#include "packages/base/error.h"

namespace pluvo::generationengine::runtime {

class StartGate : public std::enable_shared_from_this<StartGate> {
 public:
  explicit StartGate(Clock::duration interval) : interval_(interval) {}

  // Waits for the token and then for the next start time; the token is always given back.
  Error Pass(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = true;
  Clock::time_point next_{};  // the zero time point: now
  const Clock::duration interval_;
};

}  // namespace pluvo::generationengine::runtime
