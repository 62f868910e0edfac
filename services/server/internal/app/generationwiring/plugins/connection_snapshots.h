// ConnectionSnapshots: the in-memory copy of one plug-in connection store, as generation
// connections sorted by id, so that the plug-in's catalog and calls read it without touching
// the store. A background refresher reloads it every 5 s and on request, and the runtime
// refreshes its due catalogs only when the copy really changed. As the store's guard it
// refuses to remove a connection that queued or running work still uses.
//
//   auto snapshots = ConnectionSnapshots::Create(adapter, gate);   // loads once
//   snapshots->SetRuntime(runtime);  snapshots->Start(runtime_ctx);
//   std::vector<gen::Connection> now = snapshots->Snapshot();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/app/generationwiring/plugins/signins.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::app::generationwiring::plugins {

// The text a refused removal adds to the store's conflict error.
inline constexpr char kConnectionBusyText[] =
    "连接仍有排队、运行或尚未确认结束的生成任务，暂不能删除";

class ConnectionSnapshots final : public ConnectionGuard,
                                  public std::enable_shared_from_this<ConnectionSnapshots> {
 public:
  static std::shared_ptr<ConnectionSnapshots> Create(ConnectionAdapter adapter,
                                                     std::shared_ptr<std::shared_mutex> gate);
  ~ConnectionSnapshots() override;

  // A copy of the current list (empty before any listing succeeded).
  std::vector<gen::Connection> Snapshot() const;
  // The runtime asked about busy connections; a change of the list then refreshes its due
  // catalogs, which re-read queue limits and catalogs that depend on connections. It opens
  // and closes with the generation host, after these snapshots exist; null detaches it.
  void SetRuntime(service::generationplugins::Runtime* runtime);

  // Reloads now; a failed or slow listing keeps the known connections, disabled.
  void Refresh(const Context& ctx) override;
  Error Delete(const Context& ctx, const std::string& connection_id,
               const std::function<Error()>& remove) override;

  // Starts the background refresher (once); the first refresh runs at once.
  void Start(const Context& ctx);
  // Asks for a refresh without waiting; one pending request at most.
  void RequestRefresh();
  // Stops the refresher and waits for it, when it was started.
  void Stop();
  bool Started() const;

  static constexpr std::chrono::seconds kListTimeout{3};
  static constexpr std::chrono::seconds kRefreshInterval{5};

 private:
  ConnectionSnapshots(ConnectionAdapter adapter, std::shared_ptr<std::shared_mutex> gate)
      : source_(std::move(adapter)), gate_(std::move(gate)) {}
  void RunRefresher(Context ctx);

  const ConnectionAdapter source_;
  const std::shared_ptr<std::shared_mutex> gate_;
  mutable std::shared_mutex mu_;  // guards values_
  std::mutex load_mu_;            // one refresh at a time
  std::vector<gen::Connection> values_;
  std::atomic<service::generationplugins::Runtime*> runtime_{nullptr};

  mutable std::mutex refresher_mu_;  // guards everything below
  std::condition_variable wake_;
  bool requested_ = false;
  CancelFunc cancel_;
  std::thread refresher_;
};

}  // namespace pluvo::app::generationwiring::plugins
