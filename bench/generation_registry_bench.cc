// The registry's catalog publication and Snapshot at scale, in the same run: 10 plug-ins of
// 2,048 routes each; one plug-in's catalog source loads a changed catalog and the time from
// the loader's return until the new route can be found is one publication (a full rebuild
// of the merged catalog with every rule checked). Both are set against a bare deep copy of
// the merged catalog.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja generation_registry_bench
//   bin/generation_registry_bench [--plugins=10] [--routes=2048] [--rounds=9]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/generationengine/runtime/registry.h"

namespace {

using namespace pluvo;
using namespace generationengine;
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

ModelRoute BenchRoute(const std::string& id) {
  ModelRoute route;
  route.id = id;
  route.family_id = "f";
  route.version_id = "v";
  route.provider = "p";
  route.kind = "image";
  route.adapter = "bench";
  route.label = "Route " + id;
  route.status = "available";
  route.params.push_back({.name = "size", .type = "select", .options = {{.value = "1:1"}}});
  return route;
}

ModelCatalog BenchCatalog(const std::string& prefix, int routes) {
  ModelCatalog catalog;
  catalog.families.push_back({.id = "f", .label = "F", .kind = "image"});
  catalog.versions.push_back({.id = "v", .family_id = "f", .label = "V", .kind = "image"});
  catalog.providers.push_back({.id = "p", .label = "P"});
  for (int i = 0; i < routes; ++i) catalog.routes.push_back(BenchRoute(prefix + std::to_string(i)));
  return catalog;
}

Plugin BenchPlugin(int index, int routes) {
  Plugin plugin;
  plugin.id = "plugin-" + std::to_string(index);
  plugin.catalog = BenchCatalog(plugin.id + "-", routes);
  plugin.create = [](const Context&, const ModelRoute&) -> Result<std::shared_ptr<Provider>> {
    return Error("not run");
  };
  return plugin;
}

}  // namespace

int main(int argc, char** argv) {
  const int plugins = Flag(argc, argv, "plugins", 10);
  const int routes = Flag(argc, argv, "routes", 2048);
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 9));

  // The first plug-in's source answers with one route renamed per round.
  std::atomic<int> round_seen{0};
  std::atomic<int64_t> returned_at{0};
  std::vector<Plugin> records;
  for (int i = 0; i < plugins; ++i) records.push_back(BenchPlugin(i, routes));
  const std::string source_prefix = records[0].id + "-";
  records[0].catalog_source = CatalogSource{.load = [&](const Context&) -> Result<ModelCatalog> {
    ModelCatalog next = BenchCatalog(source_prefix, routes);
    next.routes.back().id = "published-" + std::to_string(round_seen.load());
    returned_at = SteadyClock::now().time_since_epoch().count();
    return next;
  }};
  Result<std::unique_ptr<generationengine::runtime::Registry>> built =
      generationengine::runtime::NewRegistry(records);
  if (!built.ok()) {
    std::fprintf(stderr, "registry: %s\n", built.error().Message().c_str());
    return 1;
  }
  generationengine::runtime::Registry& registry = **built;

  std::vector<double> publication, snapshot, bare;
  for (int round = 0; round < rounds; ++round) {
    round_seen = round;
    const std::string wanted = "published-" + std::to_string(round);
    if (registry.RefreshCatalogs() != 1) {
      std::fprintf(stderr, "load did not start\n");
      return 1;
    }
    while (!registry.FindRoute(wanted)) std::this_thread::yield();
    const auto found = SteadyClock::now().time_since_epoch().count();
    publication.push_back(Seconds(SteadyClock::duration(found - returned_at.load())).count());
    // Wait for the load to end so the next round can start one.
    while (registry.Snapshot().sources[0].state == "refreshing") std::this_thread::yield();

    auto start = SteadyClock::now();
    ModelCatalog copy = registry.Snapshot();
    snapshot.push_back(Seconds(SteadyClock::now() - start).count());
    start = SteadyClock::now();
    ModelCatalog deep = copy.Clone();
    bare.push_back(Seconds(SteadyClock::now() - start).count());
    if (deep.routes.size() != static_cast<size_t>(plugins * routes)) {
      std::fprintf(stderr, "unexpected route count %zu\n", deep.routes.size());
      return 1;
    }
  }
  const double bare_ms = Median(bare) * 1e3;
  std::printf("%d plug-ins x %d routes, median of %d rounds\n", plugins, routes, rounds);
  std::printf("bare deep copy of the catalog: %8.2f ms\n", bare_ms);
  std::printf("Snapshot                     : %8.2f ms (%.2f x)\n", Median(snapshot) * 1e3,
              Median(snapshot) * 1e3 / bare_ms);
  std::printf("one catalog publication      : %8.2f ms (%.2f x)\n", Median(publication) * 1e3,
              Median(publication) * 1e3 / bare_ms);
  (void)registry.Close(Context::Background());
  return 0;
}
