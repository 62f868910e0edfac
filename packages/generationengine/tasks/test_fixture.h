// A registry with one scripted asynchronous plug-in ("p", route "vid", one slot), an
// in-memory store and a manager over both with a short interval, for the manager's and the
// task thread's tests. Restart() closes the manager and starts a new one over the same store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_async.h"
#include "packages/generationengine/tasks/manager.h"
#include "packages/generationengine/tasks/testing/memory_store.h"

namespace pluvo::generationengine::tasks {

class ManagerFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kInterval{10};

  // Builds the registry from plugin (default: the scripted one) and starts a manager.
  void Build(std::optional<Plugin> plugin = std::nullopt) {
    BuildRegistry(std::move(plugin));
    if (HasFatalFailure()) return;
    NewStartedManager();
  }

  void BuildRegistry(std::optional<Plugin> plugin = std::nullopt) {
    Result<std::unique_ptr<runtime::Registry>> registry = runtime::NewRegistry(
        {plugin ? *plugin
                : runtime::testing::AsyncPlugin("p", {runtime::testing::AsyncRoute("vid")}, script_,
                                                /*limit=*/1)});
    ASSERT_TRUE(registry.ok()) << registry.error().Message();
    registry_ = std::move(*registry);
  }

  void NewStartedManager() {
    Result<std::unique_ptr<Manager>> manager =
        NewManager(Context::Background(), registry_.get(), store_, kInterval);
    ASSERT_TRUE(manager.ok()) << manager.error().Message();
    manager_ = std::move(*manager);
    PLUVO_ASSERT_OK(manager_->Start(Context::Background()));
  }

  void Restart() {
    PLUVO_ASSERT_OK(manager_->Close(Context::Background()));
    manager_.reset();
    NewStartedManager();
  }

  void TearDown() override {
    if (manager_) manager_->Close(Context::Background()).Ignore();
    manager_.reset();
    if (registry_) registry_->Close(Context::Background()).Ignore();
  }

  static Request VideoRequest(const std::string& prompt = "a boat") {
    Request request;
    request.kind = "video";
    request.route_id = "vid";
    request.prompt = prompt;
    return request;
  }

  Task MustSubmit(const std::string& id, const Request& request) {
    Result<Task> task = manager_->Submit(Context::Background(), id, request);
    EXPECT_TRUE(task.ok()) << task.error().Message();
    return task.ok() ? *task : Task{};
  }

  Task Read(const std::string& id) {
    Result<Task> task = manager_->Get(Context::Background(), id);
    return task.ok() ? *task : Task{};
  }

  // Waits until the stored task satisfies pred.
  bool WaitFor(const std::string& id, const std::function<bool(const Task&)>& pred) {
    return testsupport::Eventually([&] { return pred(Read(id)); });
  }

  std::shared_ptr<runtime::testing::AsyncScript> script_ =
      std::make_shared<runtime::testing::AsyncScript>();
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<runtime::Registry> registry_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace pluvo::generationengine::tasks
