// A streamed text generation through the execution coordinator against a bare loop of the
// same row updates through the data layer, in the same run, on WAL SQLite files of the
// workspace schema. The stream delivers 1,000,000 bytes in 5,000 pieces of 200 bytes; the
// coordinator saves the whole text so far on the task after every piece, as a client may
// read it at any moment, before the piece goes out. The bare loop runs 5,000 autocommit
// UPDATEs of the same task row with texts of the same growing sizes, with no read and no
// check.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja
//   generation_text_stream_bench bin/generation_text_stream_bench [--pieces=5000]
//   [--piece-bytes=200] [--rounds=3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/generation/generation_task_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace {

using namespace pluvo;
namespace execution = pluvo::service::generation::execution;
namespace gen = pluvo::generation;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "generation_text_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

std::shared_ptr<sqldb::DB> OpenWorkspace(const Context& ctx, const std::string& path) {
  auto db = repository::OpenSQLite(ctx, path);
  if (!db.ok()) Die(db.error().Message());
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "schema");
  return *db;
}

gen::ModelRoute StreamRoute() {
  gen::ModelRoute route;
  route.id = "words";
  route.family_id = "family";
  route.kind = "text";
  route.provider = "provider";
  route.model = "words-1";
  return route;
}

// One stream through the coordinator; the time from the call to its return.
double CoordinatedStream(const Context& ctx, const execution::Coordinator& coordinator,
                         int* deltas) {
  domain::generation::GenerationMessageRequest message;
  message.kind = "text";
  message.route_id = "words";
  message.prompt = "a long story";
  const auto start = std::chrono::steady_clock::now();
  Error err = coordinator.StreamPluginText(
      ctx,
      [&](const domain::generation::GenerationTextStreamEvent& event) {
        if (event.type == "delta") ++*deltas;
        if (event.type == "error") return Errorf("stream failed: %s", event.error.c_str());
        return Error();
      },
      message, StreamRoute(), {.kind = "text", .route_id = "words", .prompt = "a long story"}, {});
  Check(err, "stream");
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double BareUpdates(const Context& ctx, sqldb::DB& db, int pieces, int piece_bytes) {
  const Time now = db.Now();
  Check(db.Exec(ctx,
                "INSERT INTO generation_tasks (id, kind, route_id, family_id, version_id, "
                "provider, model, prompt, params_json, status, message, created_at, updated_at) "
                "VALUES ('bare', 'text', 'words', 'family', '', 'provider', 'words-1', "
                "'a long story', '{}', 'running', 'running', ?, ?) ON CONFLICT (id) DO UPDATE "
                "SET text = ''",
                now, now)
            .error(),
        "bare task");
  const std::string piece(static_cast<size_t>(piece_bytes), 'w');
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pieces; ++i) {
    text += piece;
    Check(db.Exec(ctx, "UPDATE generation_tasks SET text = ?, updated_at = ? WHERE id = 'bare'",
                  text, db.Now())
              .error(),
          "bare update");
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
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
  const int pieces = std::max(1, Flag(argc, argv, "pieces", 5000));
  const int piece_bytes = std::max(1, Flag(argc, argv, "piece-bytes", 200));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-text-stream-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    Context ctx;
    auto stream_db = OpenWorkspace(ctx, dir + "/stream.db");
    auto bare_db = OpenWorkspace(ctx, dir + "/bare.db");
    auto store = std::make_shared<service::generation::tasks::Service>(
        std::make_shared<repository::generation::GenerationTaskRepository>(stream_db));
    auto runtime = std::make_shared<execution::testing::FakeProviderRuntime>();
    runtime->stream_routes.insert("words");
    runtime->stream = [&](const Context& call, const gen::runtime::TextStreamConsumer& consume,
                          const gen::Request&) -> Error {
      const std::string piece(static_cast<size_t>(piece_bytes), 'w');
      for (int i = 0; i < pieces; ++i) PLUVO_TRY(consume(call, piece, std::nullopt, false));
      return Error();
    };
    execution::Coordinator coordinator(store);
    coordinator.Install(runtime, Error());

    std::vector<double> streamed, bare;
    for (int r = 0; r < rounds; ++r) {
      int deltas = 0;
      streamed.push_back(CoordinatedStream(ctx, coordinator, &deltas));
      if (deltas != pieces) Die("the stream lost pieces");
      bare.push_back(BareUpdates(ctx, *bare_db, pieces, piece_bytes));
    }
    // The best round of each: the least disturbed by the rest of the machine.
    const double stream_rate = pieces / *std::min_element(streamed.begin(), streamed.end());
    const double bare_rate = pieces / *std::min_element(bare.begin(), bare.end());
    std::printf(
        "text stream of %d bytes in %d pieces, each saved whole before it is sent, %d rounds\n"
        "  coordinator %10.0f pieces/s\n  bare        %10.0f updates/s\n  ratio       %9.1f %%\n",
        pieces * piece_bytes, pieces, rounds, stream_rate, bare_rate,
        100.0 * stream_rate / bare_rate);
    Check(coordinator.Close(ctx), "close");
    Check(stream_db->Close(), "close");
    Check(bare_db->Close(), "close");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
