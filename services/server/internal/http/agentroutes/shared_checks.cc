/*
 * Lets the first caller of a key run the check while later ones wait on its Flight, which stays
 * alive through their shared pointers after it leaves the map.
 */
#include "services/server/internal/http/agentroutes/shared_checks.h"

#include <utility>

#include "packages/base/context.h"

namespace pluvo::http::agentroutes {

Error SharedChecks::Run(const std::string& key, const Check& check) {
  std::unique_lock lock(mu_);
  auto found = flights_.find(key);
  if (found != flights_.end()) {
    std::shared_ptr<Flight> flight = found->second;
    ++flight->waiting;
    cv_.wait(lock, [&] { return flight->done; });
    --flight->waiting;
    Error err = flight->err;
    lock.unlock();
    // Each waiter reruns on its own, outside flights_: three waiters behind a cancelled check make
    // three runs.
    if (Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) return check();
    return err;
  }
  auto flight = std::make_shared<Flight>();
  // What waiters take should the check never return.
  flight->err = Error("the shared check ended without an answer", ErrorKind::kInternal);
  flights_.emplace(key, flight);
  lock.unlock();
  // Ends the flight however the check returns, so that no waiter is left behind.
  struct End {
    SharedChecks* self;
    const std::string& key;
    Flight* flight;
    ~End() {
      {
        std::lock_guard relock(self->mu_);
        flight->done = true;
        self->flights_.erase(key);
      }
      // One condition variable serves all keys, so everyone is woken and tests their own flight.
      self->cv_.notify_all();
    }
  };
  Error err;
  {
    End end{this, key, flight.get()};
    err = check();
    // Declared after end, so this lock is released before ~End takes the same mutex; the reverse
    // order would deadlock.
    std::lock_guard relock(mu_);
    flight->err = err;
  }
  return err;
}

size_t SharedChecks::Waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto found = flights_.find(key);
  return found == flights_.end() ? 0 : found->second->waiting;
}

}  // namespace pluvo::http::agentroutes
