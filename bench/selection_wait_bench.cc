// 100 concurrent waits on selection cards, each polling its card once a second, against no
// waits in the same run: how many card reads per second another caller gets from the same
// SQLite workspace database, and the mean latency of GET /api/v1/health on a server in the
// same process meanwhile. Phases run without, with and again without the waits.
//
//   selection_wait_bench [--waits 100] [--seconds 3]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/log.h"
#include "packages/httpserver/server.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/routes.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/selections/service.h"

namespace {

using namespace pluvo;
using Steady = std::chrono::steady_clock;

// The two figures point opposite ways: more reads are better, more microseconds are worse. The
// ratios printed at the end are inverted to match.
struct Phase {
  double reads_per_second = 0;
  double health_micros = 0;
};

service::selections::CreateRequest Question() {
  return {.session_id = "s", .run_id = "r", .title = "Pick", .options = {{"a", "A", ""}}};
}

}  // namespace

int main(int argc, char** argv) {
  int waits = 100;
  int seconds = 3;
  // Flags are read in pairs of name and value. A last flag without a value is ignored, and an
  // unknown one is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--waits") waits = std::stoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
  }
  // The handler drops every line, so writing log output doesn't weigh on the timings.
  log::SetDefault(
      log::Logger(log::NewJSONHandler([](std::string_view) { return Error(); }, log::kInfo)));
  const Context ctx = Context::Background();
  char dir_template[] = "/tmp/selection-wait-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  Result<std::shared_ptr<sqldb::DB>> db = repository::OpenSQLite(ctx, dir + "/app.db");
  if (!db.ok() || repository::EnsureSchema(ctx, **db, "workspace")) {
    std::fprintf(stderr, "opening the workspace database failed\n");
    return 1;
  }
  auto selections = service::selections::NewService(
      std::make_shared<repository::agents::AgentSelectionRepository>(*db), Error());
  // The reader thread reads this card in all phases. No wait is ever placed on it, so its reads
  // stand for an unrelated caller.
  Result<service::selections::Record> probe_card = selections->Create(ctx, "", Question());
  if (!probe_card.ok()) {
    std::fprintf(stderr, "%s\n", probe_card.error().Message().c_str());
    return 1;
  }

  httpserver::Router router = http::router::internal::NewBaseRouter({});
  http::routes::Handlers handlers;
  handlers.feature_routes.push_back(
      http::system::Routes(http::system::NewHealth([] { return Error(); }, {}, nullptr)));
  http::routes::Register(router, handlers);
  httpserver::Server server(router.AsHandler());
  // Port 0 lets the system pick a free port, and the client below connects to the one returned.
  Result<int> port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) return 1;
  // Serve occupies its own thread, which the jthread joins when main ends, so Shutdown has to come
  // before that.
  std::jthread serving([&] { server.Serve().Ignore(); });
  httplib::Client health("127.0.0.1", *port);
  // A kept connection leaves the connect out of each probe's time, and TCP_NODELAY keeps small
  // requests from being held back.
  health.set_keep_alive(true);
  health.set_tcp_nodelay(true);

  // One thread reads the probe card without pause while this one sends health probes, so both
  // figures cover the same stretch of time. The read load is present in every phase, which leaves
  // the waits as the difference between them.
  auto measure = [&] {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    std::thread reader([&] {
      while (!stop) {
        if (!selections->Get(ctx, "", probe_card->id).ok()) std::abort();
        ++reads;
      }
    });
    const auto start = Steady::now();
    int64_t probes = 0;
    Steady::duration spent{0};
    while (Steady::now() - start < std::chrono::seconds(seconds)) {
      const auto t = Steady::now();
      auto res = health.Get("/api/v1/health");
      if (!res || res->status != 200) std::abort();
      spent += Steady::now() - t;
      ++probes;
    }
    stop = true;
    reader.join();
    // The clock is read after the join, so the reader's last read is counted along with its time.
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    // With 30,000 reads in 3.0 s this gives 10,000 reads per second; 2.4 s spent in 12,000 probes
    // gives 200 us each.
    return Phase{reads / elapsed,
                 std::chrono::duration<double, std::micro>(spent).count() / probes};
  };

  measure();  // warm the connection and the statement cache
  const Phase before = measure();
  auto [wait_ctx, cancel_waits] = WithCancel(ctx);
  std::vector<std::jthread> waiting;
  for (int i = 0; i < waits; ++i) {
    Result<service::selections::Record> card = selections->Create(ctx, "", Question());
    if (!card.ok()) return 1;
    // The id is copied into the thread because card ends with this iteration. Nothing here answers
    // the cards, and the 600 s limit is far beyond the default 3 s phase, so the waits stay
    // pending until cancelled.
    waiting.emplace_back([&, id = card->id] {
      (void)selections->WaitForSelection(wait_ctx, "", id, std::chrono::seconds(600), {});
    });
  }
  const Phase during = measure();
  // Cancel comes first because clear joins every waiting thread; without it the join could last
  // until the 600 s limit. Once clear returns, the last phase runs with no waits left.
  cancel_waits();
  waiting.clear();
  const Phase after = measure();
  // Averaging the phases on either side evens out drift during the run: 10,000 and 9,000 reads per
  // second give a base of 9,500.
  const double reads_base = (before.reads_per_second + after.reads_per_second) / 2;
  const double health_base = (before.health_micros + after.health_micros) / 2;
  std::printf("card reads by another caller: %.0f/s without waits, %.0f/s with %d waits\n",
              reads_base, during.reads_per_second, waits);
  std::printf("GET /api/v1/health: %.1f us without waits, %.1f us with %d waits\n", health_base,
              during.health_micros, waits);
  // Reads divide base by during and health divides during by base, so above 1 means slower with
  // waits in both: 9,500 against 9,000 reads prints 1.06x, 220 us against 200 prints 1.10x.
  std::printf("ratio (slower is higher): reads %.2fx, health %.2fx\n",
              reads_base / during.reads_per_second, during.health_micros / health_base);
  auto [stop_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  server.Shutdown(stop_ctx).Ignore();
  std::filesystem::remove_all(dir);
  return 0;
}
