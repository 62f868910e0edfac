// Test helpers of the runtime facade: runtimes over the in-memory task store with small
// plug-ins, an admission hook that records its leases, and a store whose recovery throws.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_async.h"
#include "packages/generationengine/runtime/test_plugins.h"
#include "packages/generationengine/runtime/test_providers.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generationplugins::testing {

using generationengine::Plugin;
using generationengine::runtime::testing::AsyncPlugin;
using generationengine::runtime::testing::AsyncRoute;
using generationengine::runtime::testing::AsyncScript;
using generationengine::runtime::testing::TestRoute;
using generationengine::tasks::testing::MemoryStore;

// A plug-in of synchronous image routes that are never run.
inline Plugin TestPlugin(const std::string& id, const std::vector<std::string>& routes) {
  return generationengine::runtime::testing::TestPlugin(id, routes);
}

// A busy answer as text: "busy", "idle", followed by ": " and the error when there is one.
inline std::string BusyAnswer(const std::pair<bool, Error>& answer) {
  std::string text = answer.first ? "busy" : "idle";
  if (answer.second) text += ": " + answer.second.Message();
  return text;
}

// An asynchronous plug-in that can also continue stored tasks.
inline Plugin ResumableAsyncPlugin(const std::string& id, const std::vector<std::string>& routes,
                                   std::shared_ptr<AsyncScript> script) {
  std::vector<generationengine::ModelRoute> async_routes;
  for (const std::string& route : routes) async_routes.push_back(AsyncRoute(route));
  Plugin plugin = AsyncPlugin(id, async_routes, script);
  auto create = plugin.async->create;
  plugin.async->resume = [create](const Context& ctx, const generationengine::TaskRef&) {
    return create(ctx, generationengine::ModelRoute{});
  };
  return plugin;
}

inline std::unique_ptr<Runtime> MustRuntime(
    const std::vector<Plugin>& plugins,
    std::shared_ptr<generationengine::tasks::Store> store = std::make_shared<MemoryStore>(),
    RuntimeHooks hooks = {}) {
  auto runtime = Runtime::NewDurable(std::move(store), nullptr, std::chrono::milliseconds(10),
                                     plugins, std::move(hooks));
  EXPECT_TRUE(runtime.ok()) << runtime.error().Message();
  return runtime.ok() ? std::move(runtime).value() : nullptr;
}

// Records every lease the runtime takes and gives back.
class LeaseLog {
 public:
  PluginAdmission Hook() {
    return [this](const std::string& plugin_id) -> Result<AdmissionRelease> {
      std::lock_guard lock(mu_);
      if (!refuse_.empty()) return Error(refuse_);
      acquired_.push_back(plugin_id);
      return AdmissionRelease([this] {
        std::lock_guard lock(mu_);
        ++released_;
      });
    };
  }
  void Refuse(const std::string& text) {
    std::lock_guard lock(mu_);
    refuse_ = text;
  }
  std::vector<std::string> Acquired() {
    std::lock_guard lock(mu_);
    return acquired_;
  }
  int Released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> acquired_;
  int released_ = 0;
  std::string refuse_;
};

// A store whose recovery reads throw, as a broken store would.
class ThrowingRecoveryStore final : public generationengine::tasks::Store,
                                    public generationengine::tasks::RecoveryStore {
 public:
  Error Create(const Context& ctx, const generationengine::tasks::Task& task) override {
    return inner_.Create(ctx, task);
  }
  Result<generationengine::tasks::Task> Get(const Context& ctx, const std::string& id) override {
    return inner_.Get(ctx, id);
  }
  Result<std::vector<generationengine::tasks::Task>> List(const Context& ctx) override {
    return inner_.List(ctx);
  }
  Error Update(const Context& ctx, const generationengine::tasks::Task& task,
               uint64_t expected) override {
    return inner_.Update(ctx, task, expected);
  }
  Result<uint64_t> RecoveryHighWater(const Context&) override { return 1; }
  Result<std::vector<generationengine::tasks::Task>> RecoveryPage(const Context&, uint64_t,
                                                                  int) override {
    throw std::runtime_error("corrupt page");
  }

 private:
  MemoryStore inner_;
};

}  // namespace pluvo::service::generationplugins::testing
