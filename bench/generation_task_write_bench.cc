// Guarded generation task writes per second against a bare transaction of the data layer
// that writes the same rows, in the same run, on WAL SQLite files of the workspace schema.
// A guarded write reads the snapshot, then in one transaction reads the task again,
// compares it, upserts the task and replaces its 4 asset slots (checked against the
// project's library) and 2 references. The bare write runs the same upsert, deletes and
// multi-row inserts with no read and no check.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja
//   generation_task_write_bench bin/generation_task_write_bench [--writes=3000] [--tasks=200]
//   [--rounds=5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace {

using namespace pluvo;
using namespace repository::generationstore;
using Seconds = std::chrono::duration<double>;

// Both sides drive the same stream of task rows, so the gap between their rates is the cost of the
// guard. Each side has its own seeded database and its own counter, which goes into every row it
// writes. A warm-up pass creates the tasks, then each round times a guarded batch followed by a
// bare one, and the fastest batch of each side gives its rate. The bare SQL spells out by hand the
// rows that the slot and reference builders give the guarded side, so the two must be changed
// together. Any error ends the process, so a printed result means that every write succeeded.
constexpr int kAssets = 4;

// The same row and the same updated columns as the repository's upsert.
constexpr const char* kBareUpsert =
    "INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, version_id, "
    "provider, model, prompt, params_json, status, message, input_tokens, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE "
    "SET kind = excluded.kind, provider_task_id = excluded.provider_task_id, "
    "execution_id = excluded.execution_id, conversation_id = excluded.conversation_id, "
    "project_id = excluded.project_id, document_id = excluded.document_id, "
    "section_id = excluded.section_id, capability_id = excluded.capability_id, "
    "skip_default_selection = excluded.skip_default_selection, route_id = excluded.route_id, "
    "family_id = excluded.family_id, version_id = excluded.version_id, "
    "provider = excluded.provider, model = excluded.model, prompt = excluded.prompt, "
    "params_json = excluded.params_json, status = excluded.status, message = excluded.message, "
    "text = excluded.text, input_tokens = excluded.input_tokens, "
    "output_tokens = excluded.output_tokens, total_tokens = excluded.total_tokens, "
    "reasoning_tokens = excluded.reasoning_tokens, cached_tokens = excluded.cached_tokens, "
    "error = excluded.error, error_code = excluded.error_code, error_type = excluded.error_type, "
    "retryable = excluded.retryable, updated_at = excluded.updated_at, "
    "source_section_version_id = COALESCE(NULLIF(TRIM(generation_tasks.source_section_version_id), "
    "''), excluded.source_section_version_id)";

// Exits without unwinding main, so the scratch directory stays on disk after a failure.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "generation_task_write_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Leaves a database with project p1 and kAssets library assets linked to it. The guarded side
// checks its slots against this library, so the ids asset-0 to asset-3 must exist before the first
// write.
std::shared_ptr<sqldb::DB> OpenSeeded(const Context& ctx, const std::string& path) {
  auto db = repository::OpenSQLite(ctx, path);
  if (!db.ok()) Die(db.error().Message());
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "schema");
  const Time now = Time::Now();
  Check((*db)
            ->Exec(ctx,
                   "INSERT INTO projects (id, name, relative_dir, storage_mode, created_at, "
                   "updated_at) VALUES ('p1', 'P', 'p1', 'document-db-v1', ?, ?)",
                   now, now)
            .error(),
        "project");
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    Check((*db)
              ->Exec(ctx,
                     "INSERT INTO library_assets (id, project_id, kind, filename, mime_type, "
                     "size_bytes, created_at, updated_at) VALUES (?, 'p1', 'image', 'a.png', "
                     "'image/png', 1, ?, ?)",
                     id, now, now)
              .error(),
          "asset");
    // The asset row alone does not put the asset in the project's library listing table; this
    // second row makes that link.
    Check((*db)
              ->Exec(ctx,
                     "INSERT INTO library_project_assets (project_id, asset_id, created_at) "
                     "VALUES ('p1', ?, ?)",
                     id, now)
              .error(),
          "link");
  }
  return *db;
}

// n goes into both message and input_tokens, so successive writes to one task really change its
// row. created_at is left for the caller to supply.
GenerationTaskModel NextTask(const std::string& id, int n) {
  GenerationTaskModel t;
  t.id = id;
  t.project_id = "p1";
  t.kind = "image";
  t.route_id = "route";
  t.family_id = "family";
  t.version_id = "v1";
  t.provider = "provider";
  t.model = "model";
  t.prompt = "a cat on a roof";
  t.params_json = R"({"size":"1024x1024"})";
  t.status = "completed";
  t.message = "write " + std::to_string(n);
  t.input_tokens = n;
  return t;
}

std::vector<GenerationTaskAssetModel> Slots() {
  std::vector<GenerationTaskAssetModel> rows;
  for (int i = 0; i < kAssets; ++i) {
    // Only slot 0 is selected, as in the literal rows of the bare insert.
    rows.push_back({.slot_index = i, .asset_id = "asset-" + std::to_string(i), .selected = i == 0});
  }
  return rows;
}

// One reference names an asset and the other a URL, matching the two rows of the bare insert,
// where the unused column is NULL.
std::vector<GenerationTaskReferenceModel> References() {
  return {{.ref_index = 0, .asset_id = "asset-0"}, {.ref_index = 1, .url = "https://x.test/r.png"}};
}

void GuardedWrites(const Context& ctx, const GenerationTaskRepository& repo, int writes, int tasks,
                   int* seq) {
  const auto slots = Slots();
  const auto refs = References();
  for (int i = 0; i < writes; ++i) {
    // Cycles through the tasks: with 200 tasks, writes 0, 200 and 400 all go to task-0.
    const std::string id = "task-" + std::to_string(i % tasks);
    auto state = repo.ReadGenerationTaskWriteState(ctx, id, "");
    if (!state.ok()) Die(state.error().Message());
    GenerationTaskModel next = NextTask(id, ++*seq);
    // An existing task keeps the creation time read in its snapshot.
    if (state->task()) next.created_at = state->task()->created_at;
    // The snapshot read above is what the transaction compares with the stored task; a null
    // pointer stands for a task that did not exist yet. The callback must write through tx, not
    // repo, to stay inside that transaction, and its first error ends it.
    auto wrote =
        repo.WithGenerationTaskWrite(ctx, id, state->task() ? &*state->task() : nullptr, "",
                                     nullptr, [&](GenerationTaskRepository& tx) -> Error {
                                       PLUVO_TRY(tx.UpsertGenerationTask(ctx, &next));
                                       PLUVO_TRY(tx.ReplaceGenerationTaskAssetRows(ctx, id, slots));
                                       return tx.ReplaceGenerationTaskReferenceRows(ctx, id, refs);
                                     });
    if (!wrote.ok()) Die(wrote.error().Message());
    // A false result without an error means the task no longer matched the snapshot. Nothing else
    // writes to this database, so that is treated as a failure.
    if (!*wrote) Die("a single writer lost its snapshot");
  }
}

void BareWrites(const Context& ctx, sqldb::DB& db, int writes, int tasks, int* seq) {
  for (int i = 0; i < writes; ++i) {
    const std::string id = "task-" + std::to_string(i % tasks);
    GenerationTaskModel t = NextTask(id, ++*seq);
    // One time is read per write and bound to all of its rows.
    const Time now = db.Now();
    Error err = db.Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(tx.Exec(ctx, kBareUpsert, t.id, t.project_id, t.kind, t.route_id, t.family_id,
                        t.version_id, t.provider, t.model, t.prompt, t.params_json, t.status,
                        t.message, t.input_tokens, now, now)
                    .error());
      // Clears the rows of the task's previous write, since the insert below uses the same slot
      // indexes again.
      PLUVO_TRY(tx.Exec(ctx, "DELETE FROM generation_task_assets WHERE task_id = ?", id).error());
      // The four rows are written out, so kAssets must stay 4 for both sides to store the same
      // slots. Each row binds the id and two times, 12 values in all.
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, "
                        "selected, created_at, updated_at) VALUES (?, 0, 'asset-0', 1, ?, ?), "
                        "(?, 1, 'asset-1', 0, ?, ?), (?, 2, 'asset-2', 0, ?, ?), "
                        "(?, 3, 'asset-3', 0, ?, ?)",
                        id, now, now, id, now, now, id, now, now, id, now, now)
                    .error());
      PLUVO_TRY(
          tx.Exec(ctx, "DELETE FROM generation_task_references WHERE task_id = ?", id).error());
      return tx
          .Exec(ctx,
                "INSERT INTO generation_task_references (task_id, ref_index, asset_id, url, "
                "created_at) VALUES (?, 0, 'asset-0', NULL, ?), (?, 1, NULL, "
                "'https://x.test/r.png', ?)",
                id, now, id, now)
          .error();
    });
    Check(err, "bare write");
  }
}

// Uses the steady clock, so a change of the system time during a batch cannot distort the result.
double Measure(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Accepts only the --name=value form, and the first match wins. For --writes=500 the prefix is 9
// characters long and atoi reads 500; text that is not a number gives 0.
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
  const int writes = Flag(argc, argv, "writes", 3000);
  // At least 1, because the write loops take the index modulo this value.
  const int tasks = std::max(1, Flag(argc, argv, "tasks", 200));
  const int rounds = Flag(argc, argv, "rounds", 5);

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pluvo-task-write-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so dir holds the real path from here on.
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  {
    Context ctx;
    // Separate files keep one side's rows and log out of the other's measurements.
    auto guarded_db = OpenSeeded(ctx, dir + "/guarded.db");
    auto bare_db = OpenSeeded(ctx, dir + "/bare.db");
    GenerationTaskRepository repo(guarded_db);
    // The counters run on across rounds: with the defaults the warm-up uses 1 to 200 and the first
    // round 201 to 3200, so no write repeats an earlier message.
    int guarded_seq = 0, bare_seq = 0;
    // Warm up, which also creates every task once.
    GuardedWrites(ctx, repo, tasks, tasks, &guarded_seq);
    BareWrites(ctx, *bare_db, tasks, tasks, &bare_seq);

    std::vector<double> guarded, bare;
    // Alternating the sides within a round lets a slow spell of the machine touch both rather than
    // one.
    for (int r = 0; r < rounds; ++r) {
      guarded.push_back(Measure([&] { GuardedWrites(ctx, repo, writes, tasks, &guarded_seq); }));
      bare.push_back(Measure([&] { BareWrites(ctx, *bare_db, writes, tasks, &bare_seq); }));
    }
    // The best round of each: the least disturbed by the rest of the machine.
    double guarded_rate = writes / *std::min_element(guarded.begin(), guarded.end());
    // The shortest time gives the highest rate: 3000 writes in 0.5 s are 6000 writes/s. The
    // printed ratio is guarded over bare, so 4000 against 8000 shows 50.0 %.
    double bare_rate = writes / *std::min_element(bare.begin(), bare.end());
    std::printf(
        "task writes (%d asset rows, 2 references, snapshot checked), %d tasks, %d rounds\n"
        "  guarded %10.0f writes/s\n  bare    %10.0f writes/s\n  ratio   %9.1f %%\n",
        kAssets, tasks, rounds, guarded_rate, bare_rate, 100.0 * guarded_rate / bare_rate);
    // Both databases are closed, and the block's objects destroyed, before the directory holding
    // their files is removed.
    Check(guarded_db->Close(), "close");
    Check(bare_db->Close(), "close");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
