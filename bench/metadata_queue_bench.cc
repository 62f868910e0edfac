// The library's metadata pass over freshly imported assets, at 10,000 and 100,000 pending
// assets: the worker's batch loop through the repository (a batch of 8 pending rows, then
// each row's completion, until a batch comes back empty) with fixed facts in place of a
// media processor, in assets per second. Against, in the same run and on the same rows: a
// bare loop of the completions' row updates by primary key, and the same pass without the
// queue's index (the plan of the schema before it, sampled over the first assets of the
// pass, since that pass is quadratic). The pass is linear when 100,000 assets go at about
// the rate of 10,000. On SQLite and, when PLUVO_TEST_POSTGRES_URL names a server
// (scripts/pg-test-cluster start), on PostgreSQL.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja metadata_queue_bench
//   bin/metadata_queue_bench [--sizes=10000,100000] [--before-assets=4000] [--postgres=1]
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

#include "bench/bench_args.h"
#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/domain/account_library.h"
#include "services/server/internal/domain/catalog_sort_time.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/transaction.h"

namespace {

using namespace pluvo;
using Seconds = std::chrono::duration<double>;
using repository::assetcatalog::AssetCatalogRepository;
using repository::assetcatalog::AssetModel;

const domain::CatalogScope kScope{"workspace", "bench"};
constexpr int kBatch = 8;  // the worker's batch size

[[noreturn]] void Fail(const std::string& what) {
  pluvo::bench::FailAs("metadata_queue_bench", what);
}

std::vector<int> Sizes(const std::string& text) {
  std::vector<int> sizes;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const int n = std::atoi(text.substr(at, comma - at).c_str());
    if (n > 0) sizes.push_back(n);
    at = comma + 1;
  }
  if (sizes.empty()) Fail("no sizes");
  return sizes;
}

std::string AssetID(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

// The rows as uploads leave them (stored, ready, their facts pending), in batches of plain
// inserts; an upload a second.
void Fill(const Context& ctx, sqldb::DB& db, int assets) {
  constexpr int kInsertBatch = 250;
  for (int start = 0; start < assets; start += kInsertBatch) {
    Error err = repository::Transaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
      std::string sql =
          "INSERT INTO library_assets (id, scope, location_key, revision, folder_id, status, "
          "payload, created_at_sort, updated_at_sort, kind, filename, mime_type, size_bytes, "
          "content_hash, rel_path, url, storage_status, metadata_status, created_at, "
          "updated_at) VALUES ";
      sqldb::Args args;
      const int end = std::min(assets, start + kInsertBatch);
      for (int i = start; i < end; ++i) {
        const std::string id = AssetID(i);
        char created[64];
        std::snprintf(created, sizeof created, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i / 86400 % 12,
                      1 + i / 3600 / 24 % 28, (i / 3600) % 24, (i / 60) % 60, i % 60);
        domain::CatalogRecord r;
        r.schema_version = 1;
        r.revision = 1;
        r.id = id;
        r.scope = kScope;
        r.storage_kind = "local";
        r.location = domain::CatalogLocation{"library", id.substr(0, 2) + "/" + id + "/source.png"};
        r.kind = "image";
        r.filename = "asset-" + std::to_string(i) + ".png";
        r.mime_type = "image/png";
        r.size_bytes = 1000;
        r.status = "ready";
        r.origins = {{.source = "upload"}};
        r.created_at = created;
        r.updated_at = created;
        const std::string sort = domain::CatalogSortTime(created);
        sql += i == start ? "" : ", ";
        sql +=
            "(?, ?, ?, 1, '', 'ready', ?, ?, ?, 'image', ?, 'image/png', 1000, '', ?, ?, 'ready', "
            "'pending', ?, ?)";
        for (sqldb::Value v : sqldb::MakeArgs(
                 r.id, kScope.Key(), r.location->Key(), json::Marshal(r), sort, sort, r.filename,
                 "library/" + r.location->path, "/api/v1/asset-catalog/assets/" + r.id + "/content",
                 tx.Now(), tx.Now())) {
          args.push_back(std::move(v));
        }
      }
      return tx.ExecArgs(ctx, sql, std::move(args)).error();
    });
    if (err) Fail(err.Message());
  }
}

void Exec(const Context& ctx, sqldb::DB& db, const std::string& sql) {
  if (Error err = db.Exec(ctx, sql).error()) Fail(sql + ": " + err.Message());
}

struct PassTimes {
  int assets = 0;
  double total = 0;    // seconds
  double pending = 0;  // of which in the pending reads
};

// The worker's loop until the queue is empty, or until at least max_assets are done.
PassTimes Pass(const Context& ctx, const AssetCatalogRepository& repo, int max_assets) {
  const domain::CatalogMediaInfo facts{
      .width = 640, .height = 480, .palette_color = "#102030", .palette_version = 2};
  PassTimes times;
  const auto start = std::chrono::steady_clock::now();
  while (times.assets < max_assets) {
    const auto read = std::chrono::steady_clock::now();
    auto rows = repo.PendingLibraryMetadata(ctx, kScope.kind, kScope.id, kBatch);
    times.pending += Seconds(std::chrono::steady_clock::now() - read).count();
    if (!rows.ok()) Fail(rows.error().Message());
    if (rows->empty()) break;
    for (const AssetModel& row : *rows) {
      auto done = repo.CompleteLibraryMetadata(ctx, kScope.kind, kScope.id, row.id, facts, "",
                                               "/api/v1/asset-catalog/assets/" + row.id + "/cover",
                                               false, std::nullopt);
      if (!done.ok()) Fail(done.error().Message());
      if (!done->written) Fail("a pending row was not written: " + row.id);
      ++times.assets;
    }
  }
  times.total = Seconds(std::chrono::steady_clock::now() - start).count();
  return times;
}

// The completions' row updates alone, by primary key, one transaction each.
double BareCompletions(const Context& ctx, sqldb::DB& db, int assets) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < assets; ++i) {
    Error err = repository::Transaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
      return tx
          .Exec(ctx,
                "UPDATE library_assets SET metadata_status = 'ready', width = 640, height = 480 "
                "WHERE id = ?",
                AssetID(i))
          .error();
    });
    if (err) Fail(err.Message());
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The plan of the pending read (its statement as the repository writes it, with the
// values in place), on one line. The variant goes into the text, since the driver's
// statement cache would otherwise answer the plan prepared before the index went.
std::string PendingPlan(const Context& ctx, sqldb::DB& db, const std::string& variant) {
  const bool postgres = db.dialect().engine() == sqldb::Engine::kPostgres;
  const std::string accounts = std::string(domain::kAccountLibraryScopeKind) + ":" +
                               domain::AccountLibraryPrefix(kScope.kind, kScope.id);
  const std::string sql =
      std::string(postgres ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") +
      "SELECT * FROM library_assets WHERE archived = 0 AND storage_status = 'ready' AND status = "
      "'ready' AND (scope = '" +
      kScope.Key() + "' OR (owner_account_id <> '' AND substr(scope, 1, " +
      std::to_string(accounts.size()) + ") = '" + accounts +
      "')) AND metadata_status = 'pending' ORDER BY created_at_sort, id LIMIT 8 -- " + variant;
  std::string plan;
  Error err = db.ForEach(ctx, sql, [&](const sqldb::Row& row) -> Error {
    std::string line;
    if (postgres) {
      PLUVO_TRY(row.Scan(&line));
    } else {
      int64_t id = 0, parent = 0, unused = 0;
      PLUVO_TRY(row.Scan(&id, &parent, &unused, &line));
    }
    const size_t first = line.find_first_not_of(' ');
    plan += (plan.empty() ? "" : " / ") + line.substr(first == std::string::npos ? 0 : first);
    return Error();
  });
  if (err) Fail(err.Message());
  return plan;
}

double Rate(int assets, double seconds) { return seconds > 0 ? assets / seconds : 0; }

// One size on a fresh database: the rates of the pass with the queue index (the after).
double Measure(const std::string& engine, const Context& ctx, std::shared_ptr<sqldb::DB> db,
               int assets, int before_assets) {
  const AssetCatalogRepository repo(db);
  Fill(ctx, *db, assets);
  const bool postgres = db->dialect().engine() == sqldb::Engine::kPostgres;
  if (postgres) Exec(ctx, *db, "ANALYZE library_assets");

  const double bare = BareCompletions(ctx, *db, assets);
  Exec(ctx, *db, "UPDATE library_assets SET metadata_status = 'pending', width = 0, height = 0");
  const std::string after_plan = PendingPlan(ctx, *db, "after");
  const PassTimes after = Pass(ctx, repo, assets);
  if (after.assets != assets) Fail("the pass left pending rows");

  // Before: the same rows waiting again, read without the queue's index.
  Exec(ctx, *db, "UPDATE library_assets SET metadata_status = 'pending', width = 0, height = 0");
  Exec(ctx, *db, "DROP INDEX library_assets_metadata_queue");
  if (postgres) Exec(ctx, *db, "ANALYZE library_assets");
  const std::string before_plan = PendingPlan(ctx, *db, "before");
  const PassTimes before = Pass(ctx, repo, std::min(assets, before_assets));

  std::printf("%s, %d pending assets, batches of %d\n", engine.c_str(), assets, kBatch);
  std::printf("  bare completions     : %8.2f s  %9.0f assets/s\n", bare, Rate(assets, bare));
  std::printf(
      "  pass, queue index    : %8.2f s  %9.0f assets/s  (%.2f x bare; pending reads "
      "%.0f%% of the pass)\n",
      after.total, Rate(after.assets, after.total), after.total / bare,
      100 * after.pending / after.total);
  std::printf("    plan: %s\n", after_plan.c_str());
  std::printf(
      "  pass, before (first %d assets) : %8.2f s  %9.0f assets/s  (pending reads "
      "%.0f%% of the pass)\n",
      before.assets, before.total, Rate(before.assets, before.total),
      100 * before.pending / before.total);
  std::printf("    plan: %s\n", before_plan.c_str());
  std::fflush(stdout);
  return Rate(after.assets, after.total);
}

void Linearity(const std::string& engine, const std::vector<int>& sizes,
               const std::vector<double>& rates) {
  if (sizes.size() < 2) return;
  std::printf(
      "%s: %d assets at %.0f assets/s against %d at %.0f assets/s: %.2f of the rate "
      "(linear: about 1)\n",
      engine.c_str(), sizes.back(), rates.back(), sizes.front(), rates.front(),
      rates.back() / rates.front());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = Sizes(pluvo::bench::Flag(argc, argv, "sizes", "10000,100000"));
  const int before_assets =
      std::max(kBatch, std::atoi(pluvo::bench::Flag(argc, argv, "before-assets", "4000").c_str()));
  const bool with_postgres = pluvo::bench::Flag(argc, argv, "postgres", "1") != "0";
  char pattern[] = "/tmp/metadataqueuebench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const Context ctx = Context::Background();

  std::vector<double> rates;
  for (int assets : sizes) {
    const std::string path = dir + "/sqlite-" + std::to_string(assets) + ".db";
    auto db = repository::OpenSQLite(ctx, path);
    if (!db.ok()) Fail(db.error().Message());
    if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) Fail(err.Message());
    rates.push_back(Measure("SQLite", ctx, *db, assets, before_assets));
    (void)(*db)->Close();
  }
  Linearity("SQLite", sizes, rates);

  if (with_postgres && sqldb::testing::PostgresTestDatabase::ServerURL()) {
    rates.clear();
    for (int assets : sizes) {
      auto pg = sqldb::testing::PostgresTestDatabase::Create();
      if (!pg.ok()) Fail(pg.error().Message());
      const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = (*pg)->url()};
      auto db = repository::OpenPostgres(ctx, cfg);
      if (!db.ok()) Fail(db.error().Message());
      if (Error err = repository::EnsurePostgresSchema(ctx, **db, cfg, dir + "/backups")) {
        Fail(err.Message());
      }
      rates.push_back(Measure("PostgreSQL", ctx, *db, assets, before_assets));
      (void)(*db)->Close();
    }
    Linearity("PostgreSQL", sizes, rates);
  } else {
    std::printf("PostgreSQL: skipped (PLUVO_TEST_POSTGRES_URL is not set, or --postgres=0)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
