// SharedChecks: callers that ask for the same check while it runs take its answer instead
// of running it again. A burst of event streams of one session reads the session's facts
// once, not once a stream; a caller that comes after the check ended runs it anew, so no
// answer is older than the check that was running when its caller came.
//
//   SharedChecks checks;
//   Error err = checks.Run(session_key, [&] { return ReadSessionFacts(ctx); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "packages/base/error.h"

namespace pluvo::http::agentroutes {

class SharedChecks {
 public:
  using Check = std::function<Error()>;

  // The answer of check, or of the same key's check already running. A shared answer that
  // says the running caller's request ended (cancelled, deadline) is not taken: this
  // caller runs its own check.
  [[nodiscard]] Error Run(const std::string& key, const Check& check);

  // Callers waiting for a running check of key.
  [[nodiscard]] size_t Waiting(const std::string& key) const;

 private:
  struct Flight {
    bool done = false;
    Error err;
    size_t waiting = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace pluvo::http::agentroutes
