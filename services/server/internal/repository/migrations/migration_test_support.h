// Test support for the migration tests: databases created at an old version exactly as
// the schema machinery assembles them, the structure check against the sets accepted at a
// version, and the chain that runs the steps one after another with the checks made
// after each step. Header only, for the *_test.cc files of this directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/migrations/step.h"
#include "services/server/internal/repository/schema_validate.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::migrations::testing {

inline constexpr const char* kNow = "2024-05-01 08:09:10.000000000+00:00";

// A database file of its own in a temporary directory, one connection with the pragmas of
// every connection (foreign keys enforced).
class TestDatabase {
 public:
  TestDatabase() {
    Result<std::string> dsn = SQLiteConnectionString(dir_.path() + "/app.db");
    PLUVO_EXPECT_OK(dsn);
    auto driver = sqldb::NewSQLiteDriver(*dsn);
    PLUVO_EXPECT_OK(driver);
    db_ = sqldb::DB::Open(std::move(driver).value(), {.max_open = 1, .max_idle = 1});
  }
  ~TestDatabase() { db_->Close().Ignore(); }

  sqldb::DB& db() { return *db_; }
  const Context& ctx() const { return ctx_; }

  Error Exec(std::string_view sql) { return db_->Exec(ctx_, sql).error(); }
  template <typename T>
  T Get(std::string_view sql) {
    Result<T> v = db_->Get<T>(ctx_, sql);
    PLUVO_EXPECT_OK(v) << sql << ": " << v.error().Message();
    return v.ok() ? *v : T{};
  }
  int64_t Count(std::string_view table) {
    return Get<int64_t>(Sprintf("SELECT COUNT(*) FROM %s", table));
  }

 private:
  Context ctx_ = Context::Background();
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
};

// Creates the objects of a set: every table first, then indexes, triggers and views, in
// list order; then the metadata row and the version, all in one transaction.
inline Error CreateDatabaseAt(const Context& ctx, sqldb::Handle& db, std::string_view set,
                              std::string_view role, int64_t version) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, SchemaObjectsAt(set, role));
  return db.Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    for (bool tables : {true, false}) {
      for (const SchemaObject& o : objects) {
        if (strings::HasPrefix(o.sql, "CREATE TABLE") != tables) continue;
        if (Error err = tx.Exec(ctx, o.sql).error()) return Errorf("creating %s: %w", o.name, err);
      }
    }
    PLUVO_TRY(
        tx.Exec(ctx, "INSERT INTO schema_metadata(singleton, role) VALUES (1, ?)", role).error());
    return tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", version)).error();
  });
}

// What differs between a set and the structure, for messages.
inline std::string Difference(const std::vector<SchemaObject>& set,
                              const std::map<std::string, std::string>& actual) {
  std::string out;
  std::map<std::string, std::string> expected;
  for (const SchemaObject& o : set) expected[o.name] = strings::TrimSpaceCopy(o.sql);
  for (const auto& [name, sql] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "\n  missing " + name;
    } else if (it->second != sql) {
      out += "\n  differs " + name + "\n    want " + sql + "\n    have " + it->second;
    }
  }
  for (const auto& [name, sql] : actual) {
    if (!expected.count(name)) out += "\n  extra " + name + ": " + sql;
  }
  return out;
}

// The repository's validation against the sets accepted at the version; a failure says
// what differs from each set.
inline Error ValidateAt(const Context& ctx, sqldb::Handle& db, std::string_view role,
                        int64_t version) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> sets, SchemaDirectories(version));
  Error err = ValidateSchemaDirectories(ctx, db, role, version, sets, MigrationSchemaCatalog());
  if (!err) return Error();
  std::string report;
  PLUVO_ASSIGN_OR_RETURN(auto actual, ReadSchemaStructure(ctx, db));
  for (const std::string& set : sets) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, SchemaObjectsAt(set, role));
    report += "\n set " + set + ":" + Difference(objects, actual);
  }
  return Errorf("%w%s", err, report);
}

// SQLite's integrity check must answer exactly "ok" and the foreign-key check nothing.
inline Error CheckIntegrity(const Context& ctx, sqldb::Handle& db) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> rows,
                         db.Select<std::string>(ctx, "PRAGMA integrity_check"));
  if (rows.size() != 1 || rows[0] != "ok") return Error("database integrity check failed");
  int64_t violations = 0;
  PLUVO_TRY(db.ForEach(ctx, "PRAGMA foreign_key_check", [&](const sqldb::Row&) -> Error {
    ++violations;
    return Error();
  }));
  if (violations != 0) return Errorf("%d foreign key violations", violations);
  return Error();
}

// Runs the steps from one version to another in one transaction, validating the source
// first and the structure, integrity and foreign keys after every step.
inline Error RunChain(const Context& ctx, sqldb::DB& db, std::string_view role, int64_t from,
                      int64_t to = kCurrentSchemaVersion) {
  return db.Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(ValidateAt(ctx, tx, role, from));
    for (const Step& step : Steps()) {
      if (step.from < from || step.to > to) continue;
      if (Error err = step.apply(ctx, tx, role)) {
        return Errorf("step %d to %d: %w", step.from, step.to, err);
      }
      if (Error err = ValidateAt(ctx, tx, role, step.to)) {
        return Errorf("after step %d to %d: %w", step.from, step.to, err);
      }
      if (Error err = CheckIntegrity(ctx, tx)) {
        return Errorf("after step %d to %d: %w", step.from, step.to, err);
      }
      PLUVO_TRY(tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", step.to)).error());
    }
    return Error();
  });
}

}  // namespace pluvo::repository::migrations::testing
