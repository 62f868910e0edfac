// Route availability reads while a check blocks: 200 routes of one provider are known, the
// entry is made due, and the new check run blocks on one route for 3 s. Meanwhile reads are
// timed one by one and set against a bare copy of a map holding the same 200 answers, in the
// same run. A read must answer from the cache at once, never wait for the check. Reads name
// the runtime's shared catalog, as the catalog views do; a catalog view takes a snapshot before
// each read, so that pair is timed too, and must stay near the read alone while the catalog
// is unchanged.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja
//   generation_availability_bench bin/generation_availability_bench [--routes=200] [--reads=20000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace {

using namespace pluvo;
using namespace generationengine;
using pluvo::service::generationplugins::AvailabilityCheckFunc;
using pluvo::service::generationplugins::CachedRouteAvailability;
using pluvo::service::generationplugins::RouteAvailabilityMap;
using pluvo::service::generationplugins::Runtime;
using pluvo::service::generationplugins::SharedCatalog;
using Micros = std::chrono::duration<double, std::micro>;
using SteadyClock = std::chrono::steady_clock;

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A route as a catalog lists it: labels, a model and a few parameters.
ModelRoute BenchRoute(const std::string& id) {
  ModelRoute route;
  route.id = id;
  route.family_id = "f";
  route.version_id = "v";
  route.provider = "vendor";
  route.kind = "image";
  route.adapter = "bench";
  route.model = "model-" + id;
  route.label = "Route " + id;
  route.status = "available";
  route.params.push_back({.name = "size", .type = "select", .options = {{.value = "1:1"}}});
  route.params.push_back({.name = "quality", .type = "select", .options = {{.value = "hd"}}});
  return route;
}

Plugin BenchPlugin(int routes) {
  Plugin plugin;
  plugin.id = "vendor-plugin";
  plugin.catalog.families.push_back({.id = "f", .label = "F", .kind = "image"});
  plugin.catalog.versions.push_back({.id = "v", .family_id = "f", .label = "V", .kind = "image"});
  plugin.catalog.providers.push_back({.id = "vendor", .label = "Vendor"});
  for (int i = 0; i < routes; ++i)
    plugin.catalog.routes.push_back(BenchRoute("r" + std::to_string(i)));
  plugin.create = [](const Context&, const ModelRoute&) -> Result<std::shared_ptr<Provider>> {
    return Error("not run");
  };
  return plugin;
}

}  // namespace

int main(int argc, char** argv) {
  const int route_count = Flag(argc, argv, "routes", 200);
  const int reads = std::max(100, Flag(argc, argv, "reads", 20000));

  auto built = service::generationplugins::internal::NewRuntime(
      nullptr, nullptr, std::chrono::seconds(1), {BenchPlugin(route_count)});
  if (!built.ok()) {
    std::fprintf(stderr, "runtime: %s\n", built.error().Message().c_str());
    return 1;
  }
  Runtime& runtime = **built;
  if (Error err = runtime.Start(Context::Background())) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  // The catalog views read the shared catalog, so reads of one catalog skip comparing routes.
  const SharedCatalog catalog = runtime.CatalogSnapshot();
  const std::vector<ModelRoute>& routes = catalog->routes;

  // The check of the first route blocks for 3 s (its whole time) once blocking is on.
  std::atomic<bool> blocking{false};
  std::atomic<bool> blocked{false};
  AvailabilityCheckFunc check = [&](const Context& ctx, const ModelRoute& route) -> Error {
    if (blocking.load() && route.id == routes.front().id) {
      blocked = true;
      ctx.Wait();
      return ctx.Err();
    }
    return Error();
  };

  CachedRouteAvailability got;
  do {
    got = runtime.CachedAvailability(catalog, nullptr, check);
    std::this_thread::yield();
  } while (got.pending || got.routes.size() != routes.size());
  const RouteAvailabilityMap cached = got.routes;

  blocking = true;
  runtime.RefreshAvailability();
  got = runtime.CachedAvailability(catalog, nullptr, check);
  while (!blocked.load()) std::this_thread::yield();

  std::vector<double> read_us, copy_us, view_us;
  read_us.reserve(reads);
  copy_us.reserve(reads);
  view_us.reserve(reads);
  size_t seen = 0;
  int pending_reads = 0;
  int replaced = 0;  // snapshots that were not the kept object
  const auto window_start = SteadyClock::now();
  for (int i = 0; i < reads; ++i) {
    auto start = SteadyClock::now();
    CachedRouteAvailability answer = runtime.CachedAvailability(catalog, nullptr, check);
    read_us.push_back(Micros(SteadyClock::now() - start).count());
    seen += answer.routes.size();
    if (answer.pending) ++pending_reads;

    start = SteadyClock::now();
    RouteAvailabilityMap copy = cached;
    copy_us.push_back(Micros(SteadyClock::now() - start).count());
    seen += copy.size();

    start = SteadyClock::now();
    const SharedCatalog view = runtime.CatalogSnapshot();
    CachedRouteAvailability viewed = runtime.CachedAvailability(view, nullptr, check);
    view_us.push_back(Micros(SteadyClock::now() - start).count());
    seen += viewed.routes.size();
    if (view != catalog) ++replaced;
  }
  const double window_s = std::chrono::duration<double>(SteadyClock::now() - window_start).count();

  const double bare_p99 = Percentile(copy_us, 0.99);
  const double read_p99 = Percentile(read_us, 0.99);
  const double view_p99 = Percentile(view_us, 0.99);
  std::printf("%d routes, %d reads in %.2f s while one check blocked (%d reads pending)\n",
              route_count, reads, window_s, pending_reads);
  std::printf("bare copy of the cached map: p50 %8.2f us  p99 %8.2f us\n", Percentile(copy_us, 0.5),
              bare_p99);
  std::printf("CachedAvailability         : p50 %8.2f us  p99 %8.2f us  max %8.2f us (%.2f x)\n",
              Percentile(read_us, 0.5), read_p99, Percentile(read_us, 1.0), read_p99 / bare_p99);
  std::printf("CatalogSnapshot + read     : p50 %8.2f us  p99 %8.2f us  max %8.2f us (%.2f x)\n",
              Percentile(view_us, 0.5), view_p99, Percentile(view_us, 1.0), view_p99 / bare_p99);
  std::printf("snapshots replaced: %d\n", replaced);
  if (seen == 0) return 1;
  (void)runtime.Close(Context::Background());
  return 0;
}
