// Module workers: the long-running background loops, each with the application context,
// and the lease that makes the host's close wait for all of them.
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "packages/base/log.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/app/generation/module/pending_worker.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/platform/memory/freed_memory_return.h"
#include "services/server/internal/service/assetcatalog/metadata_worker.h"
#include "services/server/internal/service/browserdownload/service.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::app {

Error Application::StartWorkers(const Context&, const kernel::ModuleContext& module) {
  if (config_.suppress_workers) return Error();
  PLUVO_TRY(OwnApplicationResource(module, "background-workers", [this](const Context&) {
    WaitForBackground();
    return Error();
  }));
  // The loops of the Feishu bridge, storage usage, browser hand-over imports, asset
  // metadata and pending generations start here, in that order, as their services are
  // assembled; the return of memory freed by previews comes last.
  if (assembly_ && assembly_->feishu) {
    std::shared_ptr<service::feishu::Service> feishu = assembly_->feishu;
    RunBackground([feishu](const Context& ctx) { feishu->Run(ctx); });
  }
  if (assembly_ && assembly_->storage) {
    std::shared_ptr<service::storage::Service> storage = assembly_->storage;
    RunBackground([storage](const Context& ctx) { storage->Run(ctx); });
  }
  if (assembly_ && assembly_->browser_downloads) {
    std::shared_ptr<service::browserdownload::Service> downloads = assembly_->browser_downloads;
    RunBackground([downloads](const Context& ctx) { downloads->Run(ctx); });
  }
  if (assembly_ && assembly_->library) {
    std::shared_ptr<const service::assetcatalog::Library> library = assembly_->library;
    RunBackground(
        [library](const Context& ctx) { service::assetcatalog::RunMetadataWorker(ctx, *library); });
  }
  if (assembly_ && assembly_->generation_module && !config_.disable_generation_worker) {
    generation::module::Worker worker =
        generation::module::NewWorker(assembly_->generation_module->PendingTasks(),
                                      config_.generation_worker_interval,
                                      config_.generation_worker_limit);
    RunBackground([worker](const Context& ctx) { worker.Run(ctx); });
  }
  RunBackground([](const Context& ctx) { platform::memory::ProcessFreedMemoryReturn().Run(ctx); });
  return Error();
}

void Application::RunBackground(std::function<void(const Context&)> loop) {
  // Counted before the thread exists, so that a close cannot miss the loop.
  background_workers_.Add();
  std::lock_guard lock(threads_mu_);
  background_threads_.emplace_back([this, loop = std::move(loop)] {
    try {
      loop(ctx_);
    } catch (const std::exception& e) {
      Log().Error("background worker panic", {{"panic", e.what()}});
    } catch (...) {
      Log().Error("background worker panic", {{"panic", "unknown panic"}});
    }
    background_workers_.Done();
  });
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
