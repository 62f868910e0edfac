// A document delete through the content repository in a database project of 1,000
// documents, at 0 and at 1,000,000 section versions in the project. At 1,000,000 the
// history belongs to the project's other documents, so that the two figures differ only by
// what the project's size costs a delete; the delete is bounded when the figure at 1,000,000
// stays within 2x the figure at 0. Beside them, in the same run and project: deletes of
// documents that hold their share of the history (the rows each delete must remove), and
// those without the history's document index (the schema before it), where the cascade
// reads every version of the project. On SQLite and, when PLUVO_TEST_POSTGRES_URL names a
// server (scripts/pg-test-cluster start), on PostgreSQL.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja document_delete_bench
//   bin/document_delete_bench [--versions=1000000] [--deletes=40] [--postgres=1]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/transaction.h"

namespace {

using namespace pluvo;
using Seconds = std::chrono::duration<double>;

constexpr const char* kProject = "bench-project";
constexpr int kDocuments = 1000;
constexpr int kSectionsPerDocument = 12;
constexpr const char* kIndex = "document_section_versions_project_document_idx";

[[noreturn]] void Fail(const std::string& what) {
  pluvo::bench::FailAs("document_delete_bench", what);
}

void Exec(const Context& ctx, sqldb::DB& db, const std::string& sql) {
  if (Error err = db.Exec(ctx, sql).error()) Fail(sql.substr(0, 120) + ": " + err.Message());
}

bool Postgres(const sqldb::DB& db) { return db.dialect().engine() == sqldb::Engine::kPostgres; }

// A row source of n integers from 0, as each engine writes one.
std::string Numbers(const sqldb::DB& db, int n) {
  if (Postgres(db)) return Sprintf("(SELECT generate_series(0, %d) AS i) AS numbers", n - 1);
  return Sprintf(
      "(WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < %d) "
      "SELECT i FROM c) AS numbers",
      n - 1);
}

std::string DocumentID(const sqldb::DB& db, const std::string& i) {
  return Postgres(db) ? "'d' || lpad((" + i + ")::text, 4, '0')"
                      : "'d' || printf('%04d', " + i + ")";
}

// The project, its documents and their stored contents, and `versions` section versions
// spread in turn over the documents from `bare` on (the first `bare` documents hold none):
// each set in one statement, all in one transaction.
void Seed(const Context& ctx, sqldb::DB& db, int versions, int bare) {
  const std::string now = "'2026-01-02T03:04:05Z'";
  const std::string project = std::string("'") + kProject + "'";
  const std::string doc = DocumentID(db, "i");
  std::vector<std::string> statements = {
      "INSERT INTO projects (id, name, relative_dir, created_at, updated_at, storage_mode) "
      "VALUES (" +
          project + ", 'Bench', 'bench', " + now + ", " + now + ", 'document-db-v1')",
      "INSERT INTO documents (project_id, id, relative_path, content_hash, observation_status, "
      "observed_at) SELECT " +
          project + ", " + doc + ", " + doc + " || '.md', 'h', 'present', " + now + " FROM " +
          Numbers(db, kDocuments),
      "INSERT INTO document_contents (project_id, document_id, version, sort_order, "
      "snapshot_json, created_at, updated_at) SELECT " +
          project + ", " + doc +
          ", 1, i, '{\"format\":\"quorvel-document\",\"schemaVersion\":3,\"document\":{"
          "\"id\":\"' || " +
          doc +
          " || '\",\"version\":1,\"title\":\"T\",\"category\":\"episode\",\"tags\":[],"
          "\"body\":[]}}', " +
          now + ", " + now + " FROM " + Numbers(db, kDocuments),
  };
  if (versions > 0) {
    const std::string owner = DocumentID(db, Sprintf("%d + i %% %d", bare, kDocuments - bare));
    statements.push_back(
        "INSERT INTO document_section_versions (id, project_id, document_id, section_id, "
        "section_markdown, content_hash, created_at) SELECT 'v' || i, " +
        project + ", " + owner + ", 'section_' || " + owner + " || '_' || (i / " +
        std::to_string(kDocuments) + " % " + std::to_string(kSectionsPerDocument) +
        "), '## Part\n\nThe harbour lights flicker and fade while the keeper counts the "
        "boats.', 'h' || i, " +
        now + " FROM " + Numbers(db, versions));
  }
  Error err = repository::Transaction(ctx, db, [&](sqldb::Handle& tx) -> Error {
    for (const std::string& sql : statements) PLUVO_TRY(tx.Exec(ctx, sql).error());
    return Error();
  });
  if (err) Fail("seeding: " + err.Message());
  if (Postgres(db)) Exec(ctx, db, "ANALYZE");
}

struct Times {
  double median = 0;  // seconds
  double p90 = 0;
};

// Deletes `count` documents from `first` on, each in its own call as the service makes it.
Times Deletes(const Context& ctx, const std::shared_ptr<sqldb::DB>& db, int first, int count) {
  const repository::documents::DocumentContentRepository repo(db);
  std::vector<double> took;
  for (int d = first; d < first + count; ++d) {
    const std::string id = Sprintf("d%04d", d);
    const auto start = std::chrono::steady_clock::now();
    auto deleted = repo.Delete(ctx, kProject, id, 1, nullptr);
    took.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    if (!deleted.ok()) Fail(deleted.error().Message());
    if (!*deleted) Fail("document " + id + " was not deleted");
  }
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], took[std::min(took.size() - 1, took.size() * 9 / 10)]};
}

// Every version whose document is gone: the cascade must have taken them all.
void CheckCascade(const Context& ctx, sqldb::DB& db) {
  auto orphans = db.Get<int64_t>(
      ctx,
      "SELECT COUNT(*) FROM document_section_versions v WHERE NOT EXISTS (SELECT 1 FROM "
      "documents d WHERE d.project_id = v.project_id AND d.id = v.document_id)");
  if (!orphans.ok()) Fail(orphans.error().Message());
  if (*orphans != 0) Fail(std::to_string(*orphans) + " versions outlived their document");
}

void Print(const char* what, const Times& t, int deletes) {
  std::printf("  %-44s: median %8.3f ms  p90 %8.3f ms  (%d deletes)\n", what, t.median * 1e3,
              t.p90 * 1e3, deletes);
}

// One measurement on a fresh database of the engine, opened by open(): the deletes of
// documents without history, then (with versions) of documents with their share.
template <typename Open>
Times Measure(const std::string& engine, const Context& ctx, Open open, int versions, int deletes,
              int before_deletes) {
  std::shared_ptr<sqldb::DB> db = open();
  const auto seeding = std::chrono::steady_clock::now();
  Seed(ctx, *db, versions, deletes);
  const double seeded = Seconds(std::chrono::steady_clock::now() - seeding).count();
  std::printf("%s, %d documents, %d section versions (seeded in %.1f s)\n", engine.c_str(),
              kDocuments, versions, seeded);
  const Times bare = Deletes(ctx, db, 0, deletes);
  Print("delete of a document without history", bare, deletes);
  if (versions > 0) {
    const Times own = Deletes(ctx, db, deletes, deletes);
    CheckCascade(ctx, *db);
    const std::string what =
        Sprintf("delete of a document of %d versions", versions / (kDocuments - deletes));
    Print(what.c_str(), own, deletes);
    Exec(ctx, *db, std::string("DROP INDEX ") + kIndex);
    if (Postgres(*db)) Exec(ctx, *db, "ANALYZE document_section_versions");
    const Times before = Deletes(ctx, db, 2 * deletes, before_deletes);
    CheckCascade(ctx, *db);
    Print("the same, without the index", before, before_deletes);
  }
  std::fflush(stdout);
  (void)db->Close();
  return bare;
}

void Verdict(const std::string& engine, const Times& empty, const Times& full, int versions) {
  const double ratio = full.median / empty.median;
  std::printf(
      "%s: a delete at %d versions in the project takes %.2f x the delete at 0 (goal <= 2): "
      "%s\n",
      engine.c_str(), versions, ratio, ratio <= 2 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int versions =
      std::max(0, std::atoi(pluvo::bench::Flag(argc, argv, "versions", "1000000").c_str()));
  const int deletes =
      std::clamp(std::atoi(pluvo::bench::Flag(argc, argv, "deletes", "40").c_str()), 1, 300);
  const int before_deletes = 5;
  const bool with_postgres = pluvo::bench::Flag(argc, argv, "postgres", "1") != "0";
  char pattern[] = "/tmp/documentdeletebench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const Context ctx = Context::Background();

  Times sqlite[2];
  for (int i = 0; i < 2; ++i) {
    const int n = i == 0 ? 0 : versions;
    auto open = [&] {
      const std::string path = dir + "/sqlite-" + std::to_string(n) + ".db";
      auto db = repository::OpenSQLite(ctx, path);
      if (!db.ok()) Fail(db.error().Message());
      if (Error err = repository::EnsureWorkspaceSchema(ctx, **db)) Fail(err.Message());
      return *db;
    };
    sqlite[i] = Measure("SQLite", ctx, open, n, deletes, before_deletes);
  }
  Verdict("SQLite", sqlite[0], sqlite[1], versions);

  if (with_postgres && sqldb::testing::PostgresTestDatabase::ServerURL()) {
    Times pg[2];
    for (int i = 0; i < 2; ++i) {
      auto server = sqldb::testing::PostgresTestDatabase::Create();
      if (!server.ok()) Fail(server.error().Message());
      auto open = [&] {
        const config::DatabaseConfig cfg{.driver = config::kDriverPostgres,
                                         .dsn = (*server)->url()};
        auto db = repository::OpenPostgres(ctx, cfg);
        if (!db.ok()) Fail(db.error().Message());
        if (Error err = repository::EnsurePostgresSchema(ctx, **db, cfg, dir + "/backups")) {
          Fail(err.Message());
        }
        return *db;
      };
      pg[i] = Measure("PostgreSQL", ctx, open, i == 0 ? 0 : versions, deletes, before_deletes);
    }
    Verdict("PostgreSQL", pg[0], pg[1], versions);
  } else {
    std::printf("PostgreSQL: skipped (PLUVO_TEST_POSTGRES_URL is not set, or --postgres=0)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
