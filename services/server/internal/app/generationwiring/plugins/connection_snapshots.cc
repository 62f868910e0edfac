/*
 * Reloads a connection store into a sorted list and swaps it in when it differs from the last one.
 * Direct callers, Delete and the background thread all go through Refresh, where load_mu_ makes
 * reloads take turns while mu_ is held just to copy or swap the list, so readers never wait for
 * the store. Delete holds the gate across its busy check and the removal, then reloads. The
 * thread's state has a lock of its own, refresher_mu_.
 */
#include "services/server/internal/app/generationwiring/plugins/connection_snapshots.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

// Turns a throw into an ordinary error. On the refresher thread an exception that got out would
// end the process.
Result<std::vector<StoredConnection>> ListIsolated(const ConnectionAdapter& source,
                                                   const Context& ctx) {
  try {
    return source.list(ctx);
  } catch (...) {
    Log().Error("plugin connection discovery panic isolated", {{"plugin", source.owner_id}});
    return Error("plugin connection discovery failed");
  }
}

}  // namespace

std::shared_ptr<ConnectionSnapshots> ConnectionSnapshots::Create(
    ConnectionAdapter adapter, std::shared_ptr<std::shared_mutex> gate) {
  std::shared_ptr<ConnectionSnapshots> snapshots(
      new ConnectionSnapshots(std::move(adapter), std::move(gate)));
  snapshots->Refresh(Context::Background());
  return snapshots;
}

ConnectionSnapshots::~ConnectionSnapshots() { Stop(); }

std::vector<gen::Connection> ConnectionSnapshots::Snapshot() const {
  std::shared_lock lock(mu_);
  return values_;
}

void ConnectionSnapshots::Refresh(const Context& ctx) {
  std::lock_guard load(load_mu_);
  auto [list_ctx, cancel] = WithTimeout(ctx, kListTimeout);
  // Stays current until the swap below, because values_ is written only under load_mu_.
  const std::vector<gen::Connection> previous = Snapshot();
  Result<std::vector<StoredConnection>> stored = ListIsolated(source_, list_ctx);
  // A listing that ended by its deadline failed, even when the store answered afterwards.
  if (stored.ok() && list_ctx.Done()) stored = list_ctx.Err();
  // Must follow the deadline check: cancelling also ends list_ctx, which would make a good listing
  // look late.
  cancel();

  std::vector<gen::Connection> next;
  if (!stored.ok()) {
    // Known connections stay, disabled, until a later listing succeeds.
    next = previous;
    for (gen::Connection& connection : next) connection.enabled = false;
  } else {
    for (const StoredConnection& item : *stored) {
      gen::Connection connection{.id = item.id,
                                 .plugin_id = source_.store_id,
                                 .label = item.name,
                                 .endpoint = item.endpoint,
                                 .enabled = item.enabled,
                                 .max_concurrent = item.max_concurrent,
                                 .revision = 0};
      if (connection.endpoint.empty()) {
        // Without an endpoint it keeps the last one known, and cannot be used.
        for (const gen::Connection& known : previous) {
          if (known.id == connection.id) connection.endpoint = known.endpoint;
        }
        connection.enabled = false;
        if (connection.endpoint.empty()) continue;
      }
      next.push_back(std::move(connection));
    }
  }
  // Sorting makes the comparison below independent of the order in which the store lists its
  // items.
  std::stable_sort(next.begin(), next.end(),
                   [](const gen::Connection& a, const gen::Connection& b) { return a.id < b.id; });
  if (next == previous) return;
  {
    std::unique_lock lock(mu_);
    values_ = std::move(next);
  }
  // Runs after mu_ is released, since catalogs may read Snapshot(). load_mu_ is still held, so
  // nothing called from here may wait for another Refresh.
  if (service::generationplugins::Runtime* runtime = runtime_.load()) runtime->RefreshDueCatalogs();
}

void ConnectionSnapshots::SetRuntime(service::generationplugins::Runtime* runtime) {
  runtime_.store(runtime);
}

Error ConnectionSnapshots::Delete(const Context& ctx, const std::string& connection_id,
                                  const std::function<Error()>& remove) {
  {
    // No generation can be admitted between the busy check and the removal.
    std::unique_lock gate(*gate_);
    service::generationplugins::Runtime* runtime = runtime_.load();
    if (runtime == nullptr) return Error("generation plugins unavailable");
    auto [busy, err] = runtime->BusyTarget(ctx, source_.store_id, connection_id);
    if (err) return err;
    if (busy) {
      // Wraps the store's own conflict, so callers can still match it.
      return WrapWithMessage(source_.conflict.Message() + ": " + kConnectionBusyText,
                             {source_.conflict}, ErrorKind::kConflict);
    }
    // A failed removal returns here and skips the reload.
    PLUVO_TRY(remove());
  }
  // Runs outside the gate, because a listing may take up to 3 s. A failed listing does not undo
  // the removal, so Delete still succeeds.
  Refresh(ctx);
  return Error();
}

void ConnectionSnapshots::Start(const Context& ctx) {
  std::lock_guard lock(refresher_mu_);
  if (refresher_.joinable()) return;
  auto [run_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  requested_ = true;  // the first refresh runs at once
  // The thread holds a plain pointer. A shared one would keep the object alive, and the destructor
  // that stops the thread would never run.
  Result<std::thread> refresher =
      StartThread<std::thread>([self = this, run_ctx = run_ctx] { self->RunRefresher(run_ctx); });
  if (!refresher.ok()) {
    // The snapshots stay as they are; the next start tries again.
    Log().Error("plug-in connection snapshots could not start", {{"error", refresher.error()}});
    return;
  }
  refresher_ = std::move(*refresher);
}

void ConnectionSnapshots::RequestRefresh() {
  {
    std::lock_guard lock(refresher_mu_);
    requested_ = true;
  }
  wake_.notify_all();
}

bool ConnectionSnapshots::Started() const {
  std::lock_guard lock(refresher_mu_);
  return refresher_.joinable();
}

void ConnectionSnapshots::Stop() {
  // The handle is moved out under the lock, so the thread is joined once and a second Stop returns
  // at once.
  std::thread refresher;
  CancelFunc cancel;
  {
    std::lock_guard lock(refresher_mu_);
    if (!refresher_.joinable()) return;
    cancel = cancel_;
    refresher = std::move(refresher_);
  }
  // The cancellation wakes the refresher under refresher_mu_, so it runs without it.
  cancel();
  refresher.join();
}

void ConnectionSnapshots::RunRefresher(Context ctx) {
  CancelRegistration wake_on_end = ctx.AfterCancel([this] {
    std::lock_guard lock(refresher_mu_);
    wake_.notify_all();
  });
  auto next_tick = std::chrono::steady_clock::now() + kRefreshInterval;
  while (true) {
    {
      std::unique_lock lock(refresher_mu_);
      wake_.wait_until(lock, next_tick, [&] { return requested_ || ctx.Done(); });
      if (ctx.Done()) break;
      // Cleared before the reload, so a request that arrives during it causes another.
      requested_ = false;
    }
    const auto now = std::chrono::steady_clock::now();
    // An early request leaves the tick alone: with a tick due at 5 s, a request at 2 s reloads and
    // the next is still at 5 s. A wake at 6 s moves it to 11 s.
    if (now >= next_tick) next_tick = now + kRefreshInterval;
    Refresh(ctx);
  }
  wake_on_end.Stop();
}

}  // namespace pluvo::app::generationwiring::plugins
