// Library browse pages over 100,000 assets of one scope: p95 latency of the first page,
// a search page (the search matches 1% of the names) and a cursor page, each of 200
// assets, against a bare `SELECT id FROM library_assets WHERE scope = ? ORDER BY
// created_at_sort DESC, id LIMIT 201` in the same run, on SQLite and, when
// PLUVO_TEST_POSTGRES_URL names a server (scripts/pg-test-cluster start), on PostgreSQL.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja library_browse_bench
//   bin/library_browse_bench [--assets=100000] [--rounds=200]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/domain/catalog_sort_time.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace {

using namespace pluvo;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "library_browse_bench: %s\n", what.c_str());
  std::exit(1);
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

double P95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

std::vector<double> Timed(int rounds, const std::function<void()>& fn) {
  fn();  // warm the caches once
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    out.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  return out;
}

// The rows as uploads leave them, written in batches of plain inserts.
void Fill(const Context& ctx, sqldb::DB& db, int assets) {
  const domain::CatalogScope scope{"workspace", "bench"};
  constexpr int kBatch = 250;
  for (int start = 0; start < assets; start += kBatch) {
    Error err = repository::Transaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
      std::string assets_sql =
          "INSERT INTO library_assets (id, scope, location_key, revision, folder_id, status, "
          "payload, created_at_sort, updated_at_sort, kind, filename, mime_type, size_bytes, "
          "content_hash, rel_path, url, storage_status, created_at, updated_at) VALUES ";
      std::string imports_sql =
          "INSERT INTO library_imports (operation_id, asset_id, request_hash, created_at) VALUES ";
      sqldb::Args asset_args, import_args;
      const int end = std::min(assets, start + kBatch);
      for (int i = start; i < end; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        const int seconds = i % 60, minutes = (i / 60) % 60, hours = (i / 3600) % 24;
        char created[64];
        std::snprintf(created, sizeof created, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i / 86400 % 12,
                      1 + i / 3600 / 24 % 28, hours, minutes, seconds);
        domain::CatalogRecord r;
        r.schema_version = 1;
        r.revision = 1;
        r.id = id;
        r.scope = scope;
        r.storage_kind = "local";
        r.location = domain::CatalogLocation{
            "library", std::string(id).substr(0, 2) + "/" + id + "/source.png"};
        r.kind = "image";
        r.filename = (i % 100 == 0 ? "needle-" : "asset-") + std::to_string(i) + ".png";
        r.mime_type = "image/png";
        r.size_bytes = 1000;
        r.status = "ready";
        r.origins = {{.source = "upload"}};
        r.created_at = created;
        r.updated_at = created;
        const std::string sort = domain::CatalogSortTime(created);
        assets_sql += i == start ? "" : ", ";
        assets_sql +=
            "(?, ?, ?, 1, '', 'ready', ?, ?, ?, 'image', ?, 'image/png', 1000, '', ?, "
            "?, 'ready', ?, ?)";
        for (sqldb::Value v : sqldb::MakeArgs(
                 r.id, scope.Key(), r.location->Key(), json::Marshal(r), sort, sort, r.filename,
                 "library/" + r.location->path, "/api/v1/asset-catalog/assets/" + r.id + "/content",
                 tx.Now(), tx.Now())) {
          asset_args.push_back(std::move(v));
        }
        imports_sql += i == start ? "(?, ?, 'h', ?)" : ", (?, ?, 'h', ?)";
        for (sqldb::Value v : sqldb::MakeArgs("op-" + r.id, r.id, tx.Now())) {
          import_args.push_back(std::move(v));
        }
      }
      PLUVO_TRY(tx.ExecArgs(ctx, assets_sql, std::move(asset_args)).error());
      return tx.ExecArgs(ctx, imports_sql, std::move(import_args)).error();
    });
    if (err) Fail(err.Message());
  }
}

void Measure(const std::string& engine, const Context& ctx, std::shared_ptr<sqldb::DB> db,
             const std::string& root, int assets, int rounds) {
  Fill(ctx, *db, assets);
  auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db);
  service::assetcatalog::ProjectLookup lookup = [registry](const Context& c, std::string_view id) {
    return registry->GetProject(c, id);
  };
  service::assetcatalog::Library library(
      {.root = root,
       .db = db,
       .locate = service::assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup),
       .project = lookup});
  auto page = [&](const service::assetcatalog::QueryRequest& request) {
    auto got = library.Query(ctx, "", request);
    if (!got.ok()) Fail(got.error().Message());
    if (got->items.size() != 200) Fail("short page");
    return *got;
  };
  const std::string cursor = page({.limit = 200}).next_cursor;
  const std::vector<double> bare = Timed(rounds, [&] {
    auto ids = db->Select<std::string>(
        ctx,
        "SELECT id FROM library_assets WHERE scope = ? ORDER BY created_at_sort DESC, id LIMIT 201",
        "workspace:bench");
    if (!ids.ok() || ids->size() != 201) Fail("bare select");
  });
  const std::vector<double> first = Timed(rounds, [&] { page({.limit = 200}); });
  const std::vector<double> search =
      Timed(rounds, [&] { page({.search = "needle", .limit = 200}); });
  const std::vector<double> next = Timed(rounds, [&] { page({.cursor = cursor, .limit = 200}); });
  std::printf("%s, %d assets, p95 of %d rounds\n", engine.c_str(), assets, rounds);
  std::printf("  bare select      : %8.2f ms\n", P95(bare));
  std::printf("  first page       : %8.2f ms (%.2f x, target at most 3)\n", P95(first),
              P95(first) / P95(bare));
  std::printf("  cursor page      : %8.2f ms (%.2f x, target at most 3)\n", P95(next),
              P95(next) / P95(bare));
  std::printf("  search page (1%%) : %8.2f ms (%.2f x)\n", P95(search), P95(search) / P95(bare));
}

void WriteManifest(const std::string& root) {
  std::filesystem::create_directories(root + "/library");
  std::ofstream manifest(root + "/media.workspace.json");
  manifest
      << R"({"schemaVersion":2,"workspaceId":"bench","name":"B","createdAt":"2024-05-01T08:00:00Z"})";
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = Flag(argc, argv, "assets", 100000);
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 200));
  char pattern[] = "/tmp/librarybrowsebench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const Context ctx = Context::Background();

  {
    const std::string root = dir + "/sqlite";
    WriteManifest(root);
    auto db = repository::OpenSQLite(ctx, root + "/app.db");
    if (!db.ok()) Fail(db.error().Message());
    if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) Fail(err.Message());
    Measure("SQLite", ctx, *db, root, assets, rounds);
    (void)(*db)->Close();
  }
  if (sqldb::testing::PostgresTestDatabase::ServerURL()) {
    auto pg = sqldb::testing::PostgresTestDatabase::Create();
    if (!pg.ok()) Fail(pg.error().Message());
    const std::string root = dir + "/postgres";
    WriteManifest(root);
    const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = (*pg)->url()};
    auto db = repository::OpenPostgres(ctx, cfg);
    if (!db.ok()) Fail(db.error().Message());
    if (Error err = repository::EnsurePostgresSchema(ctx, **db, cfg, dir + "/backups")) {
      Fail(err.Message());
    }
    Measure("PostgreSQL", ctx, *db, root, assets, rounds);
    (void)(*db)->Close();
  } else {
    std::printf("PostgreSQL: skipped (PLUVO_TEST_POSTGRES_URL is not set)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
