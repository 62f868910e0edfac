// Module workers: the long-running background loops, each with the application context,
// and the lease that makes the host's close wait for all of them.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"
#include "packages/sqldb/dialect.h"
#include "packages/sqldb/postgres_leadership.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/database_watch.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"
#include "services/server/internal/repository/postgres/open.h"

namespace pluvo::app {

namespace {

// The advisory lock whose holder runs the loops over shared rows, among the instances of
// one hosted deployment (the schema's own lock is one below).
constexpr int64_t kBackgroundLeadKey = 7164083201721;

// Sleeps in short steps until the time passes or the context ends.
void Pause(const Context& ctx, std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds kStep{100};
  for (auto left = total; left.count() > 0 && !ctx.Done(); left -= kStep) {
    std::this_thread::sleep_for(std::min(left, kStep));
  }
}

// Runs the loop only while this instance leads: losing the lead ends the loop's context,
// and the loop starts again once the lead comes back.
void RunWhileLeading(const Context& ctx, const std::shared_ptr<sqldb::PostgresLeadership>& lead,
                     const std::function<void(const Context&)>& loop) {
  while (!ctx.Done()) {
    if (!lead->Leading()) {
      Pause(ctx, std::chrono::milliseconds(500));
      continue;
    }
    auto [led, cancel] = WithCancel(ctx);
    Result<std::jthread> watch = StartThread([&ctx, lead, cancel](std::stop_token stop) mutable {
      while (!stop.stop_requested() && !ctx.Done() && lead->Leading()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      cancel();
    });
    if (!watch.ok()) {
      // Without a watch the loop could outlive the lead: it waits for a thread instead.
      cancel();
      Pause(ctx, std::chrono::milliseconds(500));
      continue;
    }
    loop(led);
    watch->request_stop();
  }
}

}  // namespace

Error Application::StartWorkers(const Context&, const kernel::ModuleContext& module) {
  if (config_.suppress_workers) return Error();
  PLUVO_TRY(OwnApplicationResource(module, "background-workers", [this](const Context&) {
    WaitForBackground();
    return Error();
  }));
  // Beside other instances on one database, the loops over shared rows (asset metadata and
  // pending generations) run on one instance at a time.
  std::shared_ptr<sqldb::PostgresLeadership> lead;
  if (config_.web_mode && assembly_ && assembly_->workspace_repos.db &&
      assembly_->workspace_repos.db->dialect().engine() == sqldb::Engine::kPostgres) {
    PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
                           repository::internal::PostgresSessionParams(config_.database.dsn));
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::PostgresLeadership> made,
                           sqldb::PostgresLeadership::Start(std::move(params), kBackgroundLeadKey));
    lead = std::move(made);
  }
  auto shared = [lead](std::function<void(const Context&)> loop) {
    if (!lead) return loop;
    return std::function<void(const Context&)>(
        [lead, loop = std::move(loop)](const Context& ctx) { RunWhileLeading(ctx, lead, loop); });
  };
  // The loops of the core areas and features (the release of decoded documents nothing uses,
  // asset metadata, pending generations and browser hand-over imports among them) start here,
  // in the order of Features(); the database watch and the return of freed memory come last.
  if (assembly_) {
    for (const ApplicationAssembly::FeatureLoop& loop : assembly_->feature_loops) {
      RunBackground(loop.leader_only ? shared(loop.run) : loop.run);
    }
  }
  if (assembly_ && assembly_->database_watch) {
    std::shared_ptr<DatabaseWatch> watch = assembly_->database_watch;
    RunBackground([watch](const Context& ctx) { watch->Run(ctx); });
  }
  RunBackground([](const Context& ctx) { platform::memory::ProcessFreedMemoryReturn().Run(ctx); });
  return Error();
}

void Application::RunBackground(std::function<void(const Context&)> loop) {
  // Counted before the thread exists, so that a close cannot miss the loop.
  background_workers_.Add();
  std::lock_guard lock(threads_mu_);
  Result<std::thread> started = StartThread<std::thread>([this, loop = std::move(loop)] {
    try {
      loop(ctx_);
    } catch (const std::exception& e) {
      Log().Error("background worker panic", {{"panic", e.what()}});
    } catch (...) {
      Log().Error("background worker panic", {{"panic", "unknown panic"}});
    }
    background_workers_.Done();
  });
  if (!started.ok()) {
    // No thread: the loop does not run, and the close does not wait for it.
    background_workers_.Done();
    Log().Error("background worker could not start", {{"error", started.error()}});
    return;
  }
  background_threads_.push_back(std::move(*started));
}

void Application::WaitForBackground() {
  background_workers_.Wait();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threads_mu_);
    finished.swap(background_threads_);
  }
  for (std::thread& thread : finished) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace pluvo::app
