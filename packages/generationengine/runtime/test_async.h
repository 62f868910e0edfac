// A scripted asynchronous plug-in for tests of submissions and durable tasks: it counts its
// calls, and each call runs what the test put in the script (block, fail with or without
// ErrNotSubmitted, publish a receipt first). Without a cancel function in the script its
// providers cannot cancel remote tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime::testing {

struct AsyncScript {
  using Publish = ReceiptSubmitter::Publish;
  // publish is null for a plain Submit.
  std::function<Result<TaskHandle>(const Context&, const Request&, const Publish*)> submit;
  std::function<Result<TaskUpdate>(const Context&, const TaskHandle&)> poll;
  std::function<Result<bool>(const Context&, const TaskHandle&)> cancel;
  std::atomic<int> submits{0};
  std::atomic<int> polls{0};
  std::atomic<int> cancels{0};
  std::mutex mu;
  std::vector<Request> submitted;  // the prepared requests, in order
};

class ScriptedAsync : public AsyncProvider, public ReceiptSubmitter {
 public:
  explicit ScriptedAsync(std::shared_ptr<AsyncScript> script) : script_(std::move(script)) {}

  Result<TaskHandle> Submit(const Context& ctx, const Request& request,
                            const std::string&) override {
    return Run(ctx, request, nullptr);
  }
  Result<TaskHandle> SubmitWithReceipt(const Context& ctx, const Request& request,
                                       const std::string&, const Publish& publish) override {
    return Run(ctx, request, &publish);
  }
  Result<TaskUpdate> Poll(const Context& ctx, const TaskHandle& handle) override {
    ++script_->polls;
    if (script_->poll) return script_->poll(ctx, handle);
    TaskUpdate done;
    done.status = "completed";
    done.progress = 1;
    return done;
  }

 protected:
  std::shared_ptr<AsyncScript> script_;

 private:
  Result<TaskHandle> Run(const Context& ctx, const Request& request, const Publish* publish) {
    const int n = ++script_->submits;
    {
      std::lock_guard lock(script_->mu);
      script_->submitted.push_back(request);
    }
    if (script_->submit) return script_->submit(ctx, request, publish);
    return TaskHandle{.id = "remote-" + std::to_string(n)};
  }
};

class CancelableAsync final : public ScriptedAsync, public AsyncCanceler {
 public:
  using ScriptedAsync::ScriptedAsync;
  Result<bool> Cancel(const Context& ctx, const TaskHandle& handle) override {
    ++script_->cancels;
    return script_->cancel(ctx, handle);
  }
};

inline ModelRoute AsyncRoute(const std::string& id, const std::string& model = "m1") {
  ModelRoute route = TestRoute(id, "video");
  route.async = true;
  route.model = model;
  return route;
}

// A plug-in whose asynchronous routes run the script; queued in one group of limit.
inline Plugin AsyncPlugin(const std::string& id, const std::vector<ModelRoute>& routes,
                          std::shared_ptr<AsyncScript> script, int limit = 0) {
  Plugin plugin = TestPlugin(id, routes);
  plugin.create = nullptr;
  auto make = [script]() -> std::shared_ptr<AsyncProvider> {
    if (script->cancel) return std::make_shared<CancelableAsync>(script);
    return std::make_shared<ScriptedAsync>(script);
  };
  plugin.async = AsyncCapability{.state_version = 1,
                                 .create = [make](const Context&, const ModelRoute&)
                                     -> Result<std::shared_ptr<AsyncProvider>> { return make(); }};
  if (limit > 0) {
    plugin.concurrency_kinds = {"video"};
    plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = limit};
  }
  return plugin;
}

}  // namespace pluvo::generationengine::runtime::testing
