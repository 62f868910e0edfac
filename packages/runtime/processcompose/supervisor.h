// Supervisor: runs the service instances of installed runtime projects. Each instance (a
// target service and everything it depends on) is one process-compose child with a
// configuration and launch scripts of its own. The supervisor keeps the live instances,
// reports every state change through one callback (the changes of one instance in order),
// waits for the target's readiness probe, stops an instance with SIGINT and then SIGKILL,
// and at close stops every instance, four at a time.
//
//   Supervisor supervisor({.binary = engine_path, .on_change = persist});
//   auto [instance, err] = supervisor.Start(ctx, plan);   // blocks until ready or failed
//   PLUVO_TRY(supervisor.Stop(ctx, instance.id));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/processcompose/plan.h"

namespace pluvo::runtime::processcompose {

const Error& ErrServiceInstanceExists();      // "service instance already exists"
const Error& ErrServiceInstanceNotRunning();  // "service instance is not running"
const Error& ErrProcessComposeUnavailable();  // "process-compose is unavailable"

// A target without a probe counts as running once it has lived this long.
inline constexpr std::chrono::milliseconds kStartupGrace{150};
// How long process-compose may take to stop after SIGINT before its group is killed.
inline constexpr std::chrono::seconds kStopGrace{10};
// Each instance's limit for its stop at Close, and how many stop at once.
inline constexpr std::chrono::seconds kCloseStopLimit{12};
inline constexpr int kCloseParallelStops = 4;

struct Config {
  std::string binary;  // empty (and no resolver): "process-compose" on the search path
  // Asked once per start; its answer wins over binary.
  std::function<Result<std::string>(const Context&)> resolve_binary;
  // Called after every state change with a copy of the record; may come from two threads
  // at once, but the changes of one instance arrive in order, the final state last.
  std::function<void(const ServiceInstance&)> on_change;
  int64_t max_log_file_bytes = 0;    // 0 or less: 8 MiB
  const TimeSource* time = nullptr;  // grace periods and the readiness budget; null: real
};

class Supervisor {
 public:
  explicit Supervisor(Config config);
  // Stops what still runs and waits for every waiter.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the plan's target; blocks until it is ready, the start failed or ctx ended. A
  // failure after the child started also gives the instance's record.
  [[nodiscard]] std::pair<ServiceInstance, Error> Start(const Context& ctx,
                                                        const ServicePlan& plan);
  // SIGINT to process-compose, SIGKILL to its group kStopGrace later or when ctx ends;
  // gives the clean-up error of the services left behind, if any.
  [[nodiscard]] Error Stop(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<ServiceInstance> Inspect(std::string_view id) const;
  // The log of one service of a live instance, or its supervisor log for an empty name; a
  // name not registered fails as a missing file (IsNotExist).
  [[nodiscard]] Result<UniqueFd> Logs(std::string_view id, std::string_view service) const;
  // Stops every live instance and gives the joined errors.
  [[nodiscard]] Error Close();

 private:
  struct Entry;
  enum class Waited { kDone, kDeadline, kContextEnded };

  // The waiter's work once process-compose exited with exit_err.
  void Wait(std::shared_ptr<Entry> entry, const Error& exit_err);
  void Notify(Entry& entry);
  Waited AwaitDone(const std::shared_ptr<Entry>& entry, const Context* ctx,
                   std::optional<TimeSource::time_point> deadline) const;
  Error WaitReady(const Context& ctx, Entry& entry, const HTTPProbe& probe) const;
  // The last step of Start, once the instance is registered.
  std::pair<ServiceInstance, Error> FinishStartup(const Context& ctx, const ServicePlan& plan,
                                                  const std::shared_ptr<Entry>& entry,
                                                  const std::optional<HTTPProbe>& readiness);
  void JoinFinishedWaiters();  // under mu_

  Config config_;
  const TimeSource& time_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> logs_;  // log key to file
  std::vector<std::string> starting_;                     // ids between check and insert
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace pluvo::runtime::processcompose
