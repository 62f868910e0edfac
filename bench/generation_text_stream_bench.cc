// A streamed text from the fake studio plug-in (a child process per call, as installed
// plug-ins run) through the server's path, against the same plug-in's stream read alone (one
// child, its events read with nothing done per piece), alternated in the same run. The
// server's path is what a streamed message runs: the route's configuration check, then the
// execution coordinator (the request's validation, the registry's checks, the stream and its
// saves). Its fixed cost per request is shown beside the rates. The plug-in streams one piece
// per word of the prompt. The workspace file is WAL SQLite whose log is never checkpointed
// during a stream, so the log's growth is every byte the stream's writes put into it; it is
// given per byte of streamed text, in all and split at the first and the last delta (the
// task's creation, the saves, the finishing write). The plug-in echoes the prompt, so the
// prompt is as long as the text and is logged by the task's creation and again by the
// finishing write, which rewrites the row. Each round runs a second pair with a short prompt
// and the same streamed text (the plug-in's stream-text file), as a user's request for a long
// answer would be.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja
//   generation_text_stream_bench bin/generation_text_stream_bench [--pieces=20000]
//   [--piece-bytes=8] [--rounds=3]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/generationengine/pluginrpc/remote.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/sqlite_uri.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/runtime_adapter.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace {

using namespace pluvo;
namespace execution = service::generation::execution;
namespace gen = generationengine;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "generation_text_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// The workspace database with the server's connection pragmas, and automatic checkpoints
// off on every connection.
std::shared_ptr<sqldb::DB> OpenWorkspace(const Context& ctx, const std::string& path) {
  auto dsn = repository::SQLiteConnectionString(path);
  if (!dsn.ok()) Die(dsn.error().Message());
  auto uri = sqldb::ParseFileURI(*dsn);
  if (!uri.ok()) Die(uri.error().Message());
  uri->AddParam("_pragma", "wal_autocheckpoint(0)");
  auto driver = sqldb::NewSQLiteDriver(uri->String());
  if (!driver.ok()) Die(driver.error().Message());
  std::shared_ptr<sqldb::DB> db =
      sqldb::DB::Open(std::move(*driver), {.max_open = 8, .max_idle = 4});
  Check(db->Exec(ctx, "PRAGMA journal_mode = WAL").error(), "journal mode");
  Check(repository::EnsureWorkspaceSchema(ctx, *db), "schema");
  return db;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

struct Round {
  double seconds = 0;
  int deltas = 0;
  // The log's size when the first and the last delta went out: before the first lies the
  // task's creation (and the first piece's save), after the last the write that finishes it.
  int64_t log_at_first = 0;
  int64_t log_at_last = 0;
};

// The plug-in's own rate: one stream call of its executable, read to the end, each piece
// dropped.
Round BareStream(const Context& ctx, const std::string& executable, const gen::ModelRoute& route,
                 const gen::Request& request) {
  Round round;
  const auto start = std::chrono::steady_clock::now();
  gen::pluginrpc::Remote remote(gen::pluginrpc::Client{.executable = executable}, route,
                                std::nullopt, gen::pluginrpc::RemoteFlags{});
  auto stream = remote.GenerateTextStream(ctx, request);
  if (!stream.ok()) Die("bare stream: " + stream.error().Message());
  for (;;) {
    Result<gen::TextStreamEvent> event = (*stream)->Recv();
    if (!event.ok()) Die("bare stream: " + event.error().Message());
    if (!event->delta.empty()) ++round.deltas;
    if (event->done) break;
  }
  Check((*stream)->Close(), "bare stream close");
  round.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  return round;
}

// One stream through the coordinator; the time from the call to its return, when the task
// holds the whole text and is completed.
Round CoordinatedStream(const Context& ctx, service::generationplugins::Runtime& plugins,
                        const execution::GenerationCoordinator& coordinator,
                        const gen::ModelRoute& route, const gen::Request& request,
                        const std::string& log_path, int pieces) {
  domain::generationrecords::GenerationMessageRequest message;
  message.kind = "text";
  message.route_id = route.id;
  message.prompt = request.prompt;
  Round round;
  const auto start = std::chrono::steady_clock::now();
  // The message service refuses a route that is not configured before it hands over.
  Check(plugins.Check(ctx, route.id), "route check");
  Error err = coordinator.StreamPluginText(
      ctx,
      [&](const domain::generationrecords::GenerationTextStreamEvent& event) {
        if (event.type == "delta") {
          ++round.deltas;
          if (round.deltas == 1) round.log_at_first = FileSize(log_path);
          if (round.deltas == pieces) round.log_at_last = FileSize(log_path);
        }
        if (event.type == "error") return Errorf("stream failed: %s", event.error.c_str());
        return Error();
      },
      message, route, request, {});
  Check(err, "stream");
  round.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  return round;
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int pieces = std::max(1, Flag(argc, argv, "pieces", 20000));
  const int piece_bytes = std::max(2, Flag(argc, argv, "piece-bytes", 8));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-text-stream-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    Context ctx;
    const std::string db_path = dir + "/stream.db";
    auto db = OpenWorkspace(ctx, db_path);
    service::generationplugins::testing::FakeStudioPackage package(dir + "/plugin");
    auto store = repository::generationplugins::Store::Open(db, dir + "/generation-plugins.lock");
    if (!store.ok()) Die(store.error().Message());
    auto plugin = package.Plugin();
    if (!plugin.ok()) Die(plugin.error().Message());
    auto plugins = service::generationplugins::Runtime::NewDurable(
        *store, [s = *store] { return s->Close(); }, std::chrono::milliseconds(20), {*plugin});
    if (!plugins.ok()) Die(plugins.error().Message());
    auto runtime = std::make_shared<execution::RuntimeAdapter>(std::move(*plugins));
    auto tasks = std::make_shared<service::generation::tasks::Service>(
        std::make_shared<repository::generationstore::GenerationTaskRepository>(db));
    execution::GenerationCoordinator coordinator({.store = tasks});
    coordinator.Install(runtime, Error());
    Check(coordinator.Start(ctx), "start");
    std::optional<gen::ModelRoute> route =
        runtime->FindRoute(service::generationplugins::testing::kFakeTextStream);
    if (!route) Die("the fake plug-in has no text stream route");

    // Words of piece_bytes - 1 letters and digits; the plug-in adds the space.
    std::string prompt;
    for (int i = 0; i < pieces; ++i) {
      std::string word = "w" + std::to_string(i);
      word.resize(static_cast<size_t>(piece_bytes - 1), 'x');
      prompt += (i ? " " : "") + word;
    }
    const gen::Request request{.kind = "text", .route_id = route->id, .prompt = prompt};
    const double text_bytes = double(pieces) * piece_bytes;

    // A request as a user writes one; the plug-in streams the long prompt's words instead.
    const std::string short_prompt =
        "Write the next scene of episode three as one long paragraph: the harbour at dawn, "
        "the two sisters arguing about the boat, and the storm that ends it.";
    const gen::Request short_request{.kind = "text", .route_id = route->id, .prompt = short_prompt};

    struct Figures {
      std::vector<double> bare, streamed, log_ratio, created_ratio, saves_ratio, finish_ratio;
    };
    auto run = [&](const gen::Request& req, Figures& f) {
      Round plugin_round = BareStream(ctx, package.Executable(), *route, req);
      if (plugin_round.deltas != pieces) Die("the plug-in's stream lost pieces");
      f.bare.push_back(plugin_round.seconds);
      Check(db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").error(), "checkpoint");
      const int64_t log_before = FileSize(db_path + "-wal");
      Round stream_round = CoordinatedStream(ctx, *runtime->runtime(), coordinator, *route, req,
                                             db_path + "-wal", pieces);
      if (stream_round.deltas != pieces) Die("the coordinator's stream lost pieces");
      f.streamed.push_back(stream_round.seconds);
      const int64_t log_after = FileSize(db_path + "-wal");
      f.log_ratio.push_back(double(log_after - log_before) / text_bytes);
      f.created_ratio.push_back(double(stream_round.log_at_first - log_before) / text_bytes);
      f.saves_ratio.push_back(double(stream_round.log_at_last - stream_round.log_at_first) /
                              text_bytes);
      f.finish_ratio.push_back(double(log_after - stream_round.log_at_last) / text_bytes);
    };
    Figures echoed, short_figures;
    for (int r = 0; r < rounds; ++r) {
      std::filesystem::remove(package.Path("stream-text"));
      run(request, echoed);
      package.Touch("stream-text", prompt);
      run(short_request, short_figures);
    }
    std::filesystem::remove(package.Path("stream-text"));
    auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto max = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    // The best round of each: the least disturbed by the rest of the machine.
    const double bare_rate = pieces / min(echoed.bare);
    const double stream_rate = pieces / min(echoed.streamed);
    std::printf(
        "text stream of %d bytes in %d pieces from the fake plug-in, %d rounds\n"
        "  plug-in alone        %10.0f pieces/s\n"
        "  coordinator, stored  %10.0f pieces/s\n"
        "  ratio                %9.2f x\n"
        "  fixed per request    %9.1f ms (server path less the plug-in alone, best rounds)\n"
        "  log bytes per byte   %9.2f (best) %9.2f (worst)\n"
        "    to the first delta %9.2f (the task created with its prompt of %d bytes)\n"
        "    the saves between  %9.2f\n"
        "    the finishing write%9.2f (the row with its prompt, the last piece)\n",
        pieces * piece_bytes, pieces, rounds, bare_rate, stream_rate, stream_rate / bare_rate,
        1000 * (min(echoed.streamed) - min(echoed.bare)), min(echoed.log_ratio),
        max(echoed.log_ratio), min(echoed.created_ratio), static_cast<int>(prompt.size()),
        min(echoed.saves_ratio), min(echoed.finish_ratio));
    std::printf(
        "the same text after a short prompt of %d bytes\n"
        "  short prompt, plug-in alone       %10.0f pieces/s\n"
        "  short prompt, coordinator, stored %10.0f pieces/s\n"
        "  short prompt, log bytes per byte  %9.2f (best) %9.2f (worst)\n"
        "    to the first delta %9.2f\n"
        "    the saves between  %9.2f\n"
        "    the finishing write%9.2f\n",
        static_cast<int>(short_prompt.size()), pieces / min(short_figures.bare),
        pieces / min(short_figures.streamed), min(short_figures.log_ratio),
        max(short_figures.log_ratio), min(short_figures.created_ratio),
        min(short_figures.saves_ratio), min(short_figures.finish_ratio));
    Check(coordinator.Close(ctx), "close");
    Check(db->Close(), "close");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
