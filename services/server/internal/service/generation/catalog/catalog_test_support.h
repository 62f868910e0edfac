// Test fixtures of the catalog views: routes and in-process plug-ins whose check answers come
// from a table the test changes, a running runtime over the in-memory task store, and simple
// policies and credential readers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_plugins.h"
#include "packages/generationengine/runtime/test_providers.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"
#include "services/server/internal/service/generation/catalog/plugin_view.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generation::catalog::testing {

using generationengine::ModelCatalog;
using generationengine::ModelRoute;
using generationengine::Plugin;

struct RouteFields {
  std::string id;
  std::string kind = "image";
  std::string provider = "prov";
  int64_t priority = 0;
  std::string status = "available";
  bool vision = false;  // supports reference URLs
};

inline ModelRoute Route(const RouteFields& fields) {
  ModelRoute route = generationengine::runtime::testing::TestRoute(fields.id, fields.kind);
  route.provider = fields.provider;
  route.model = fields.id + "-model";
  route.default_priority = fields.priority;
  route.status = fields.status;
  route.supports_reference_urls = fields.vision;
  return route;
}

// What each route's check answers: no error unless the test set one; a route marked slow
// waits until its context ends. Counts the checks per route.
class CheckTable {
 public:
  void Fail(const std::string& route_id, Error err) {
    std::lock_guard lock(mu_);
    errors_[route_id] = std::move(err);
  }
  void Pass(const std::string& route_id) {
    std::lock_guard lock(mu_);
    errors_.erase(route_id);
  }
  void Slow(const std::string& route_id) {
    std::lock_guard lock(mu_);
    slow_.insert(route_id);
  }
  int Checks(const std::string& route_id) {
    std::lock_guard lock(mu_);
    return checks_[route_id];
  }
  Error Check(const Context& ctx, const ModelRoute& route) {
    bool slow = false;
    {
      std::lock_guard lock(mu_);
      ++checks_[route.id];
      slow = slow_.contains(route.id);
      auto it = errors_.find(route.id);
      if (!slow && it != errors_.end()) return it->second;
    }
    if (!slow) return Error();
    ctx.Wait();
    return ctx.Err();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> errors_;
  std::set<std::string> slow_;
  std::map<std::string, int> checks_;
};

// One plug-in of the given routes, with catalog entries and providers for all of them; its
// providers echo the route id.
inline Plugin CatalogPlugin(const std::string& id, const std::vector<ModelRoute>& routes,
                            std::shared_ptr<CheckTable> checks) {
  Plugin plugin = generationengine::runtime::testing::TestPlugin(id, routes);
  for (const ModelRoute& route : routes) {
    bool known = false;
    for (const auto& provider : plugin.catalog.providers) known |= provider.id == route.provider;
    if (!known) plugin.catalog.providers.push_back({.id = route.provider, .label = route.provider});
  }
  plugin.check = [checks](const Context& ctx, const ModelRoute& route) {
    return checks->Check(ctx, route);
  };
  generationengine::runtime::testing::RunWith(plugin, generationengine::runtime::testing::Echo);
  return plugin;
}

// A started runtime over one catalog plug-in, closed at the end of the test.
class CatalogRuntimeTest : public ::testing::Test {
 protected:
  void StartRuntime(const std::vector<RouteFields>& declared) {
    std::vector<ModelRoute> routes;
    for (const RouteFields& fields : declared) routes.push_back(Route(fields));
    StartPlugins({CatalogPlugin("catalog.test", routes, checks_)});
  }
  void StartPlugins(const std::vector<Plugin>& plugins) {
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), plugins);
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    PLUVO_ASSERT_OK(runtime_->Start(Context()));
  }
  void TearDown() override {
    if (runtime_) {
      PLUVO_EXPECT_OK(runtime_->Close(Context()));
    }
  }
  PluginView Plugins() const { return PluginView(runtime_, Error()); }

  std::shared_ptr<CheckTable> checks_ = std::make_shared<CheckTable>();
  std::shared_ptr<generationplugins::Runtime> runtime_;
};

// A policy that enables every provider except the ones named.
inline std::shared_ptr<const Policy> AllBut(std::set<std::string> disabled = {}) {
  return std::make_shared<FunctionPolicy>(
      [disabled](std::string_view provider) { return !disabled.contains(std::string(provider)); });
}

// Keys held in memory; every Set raises the revision.
class MemoryCredentials final : public CredentialReader {
 public:
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
    ++revision_;
  }
  void Label(const std::string& key, const std::string& label) {
    std::lock_guard lock(mu_);
    labels_[key] = label;
  }
  Result<StoredKey> GetAPIKey(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return StoredKey{.value = "", .source = "none"};
    return StoredKey{.value = it->second, .source = "settings"};
  }
  std::string ProviderLabel(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = labels_.find(std::string(key));
    return it == labels_.end() ? std::string(key) : it->second;
  }
  uint64_t Revision() override {
    std::lock_guard lock(mu_);
    return revision_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> labels_;
  uint64_t revision_ = 0;
};

}  // namespace pluvo::service::generation::catalog::testing
