// Test helpers for the schema files: a real SQLite file created with the current schema
// of a role, and compact descriptions of what SQLite made of its tables and indexes, so
// that a test states the expected shape as a short table of text.
//
//   auto db = repository::testing::CreateSchemaDB(ctx, dir.path() + "/app.db", "workspace");
//   EXPECT_EQ(repository::testing::Columns(ctx, **db, "projects")[0], "id:text:1:~");
//   repository::testing::ExpectRefused(ctx, **db, {{"blank id", "INSERT ...",
//   SQLITE_CONSTRAINT_CHECK}});
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::testing {

// A time as the connections store it, for rows written with literal SQL.
inline constexpr char kNow[] = "2024-05-01 08:09:10.000000000+00:00";
inline const std::string kT = std::string("'") + kNow + "'";

// Statements that insert one project per id (named "P", its id as directory), each ending
// in ";", for seeding a workspace database.
inline std::string InsertProjects(std::initializer_list<std::string_view> ids) {
  std::string sql;
  for (std::string_view id : ids) {
    const std::string p(id);
    sql += "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('" + p +
           "', 'P', '" + p + "', " + kT + ", " + kT + ");";
  }
  return sql;
}

// Opens (creating) the file and creates the current schema of the role in it.
inline Result<std::shared_ptr<sqldb::DB>> CreateSchemaDB(const Context& ctx,
                                                         const std::string& path,
                                                         std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenSQLite(ctx, path));
  if (Error err = EnsureSchema(ctx, *db, role)) {
    db->Close().Ignore();
    return err;
  }
  return db;
}

// Each column as "name:type:not-null:default", the type lowered, "~" for no default and
// quotes around a default dropped; a generated column reads "name:type:0:~:generated".
inline std::vector<std::string> Columns(const Context& ctx, sqldb::Handle& db,
                                        const std::string& table) {
  std::vector<std::string> out;
  Error err = db.ForEach(
      ctx, "SELECT name, type, \"notnull\", dflt_value, hidden FROM pragma_table_xinfo(?)",
      [&](const sqldb::Row& row) -> Error {
        std::string name, type;
        int64_t not_null = 0, hidden = 0;
        std::optional<std::string> dflt;
        PLUVO_TRY(row.Scan(&name, &type, &not_null, &dflt, &hidden));
        std::string d = dflt ? std::string(strings::Trim(*dflt, "\"'")) : "~";
        std::string text =
            name + ":" + strings::ToLowerASCII(type) + ":" + std::to_string(not_null) + ":" + d;
        if (hidden != 0) text += ":generated";
        out.push_back(text);
        return Error();
      },
      table);
  PLUVO_EXPECT_OK(err) << table << ": " << err.Message();
  return out;
}

// Each column as "name:type:not-null:default:primary-key-position" from pragma_table_info,
// the type lowered, "~" for no default and quotes around a default dropped.
inline std::vector<std::string> ColumnsWithKeys(const Context& ctx, sqldb::Handle& db,
                                                const std::string& table) {
  std::vector<std::string> out;
  Error err = db.ForEach(
      ctx, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
      [&](const sqldb::Row& row) -> Error {
        std::string name, type;
        int64_t not_null = 0, pk = 0;
        std::optional<std::string> dflt;
        PLUVO_TRY(row.Scan(&name, &type, &not_null, &dflt, &pk));
        std::string d = dflt ? std::string(strings::Trim(*dflt, "\"'")) : "~";
        out.push_back(name + ":" + strings::ToLowerASCII(type) + ":" + std::to_string(not_null) +
                      ":" + d + ":" + std::to_string(pk));
        return Error();
      },
      table);
  PLUVO_EXPECT_OK(err) << table << ": " << err.Message();
  return out;
}

// The primary key columns in key order, joined by ",".
inline std::string PrimaryKey(const Context& ctx, sqldb::Handle& db, const std::string& table) {
  auto cols = db.Select<std::string>(
      ctx, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", table);
  PLUVO_EXPECT_OK(cols) << table;
  return cols.ok() ? strings::JoinStrings(*cols, ",") : "";
}

// An index as its key columns ("-" in front of a descending one) joined by ",", then
// " unique" and " partial" where declared.
inline std::string IndexShape(const Context& ctx, sqldb::Handle& db, const std::string& index) {
  std::string out;
  Error err = db.ForEach(
      ctx, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
      [&](const sqldb::Row& row) -> Error {
        std::string name;
        int64_t desc = 0;
        PLUVO_TRY(row.Scan(&name, &desc));
        if (!out.empty()) out += ",";
        out += (desc ? "-" : "") + name;
        return Error();
      },
      index);
  PLUVO_EXPECT_OK(err) << index << ": " << err.Message();
  auto flags = db.Get<std::string>(
      ctx,
      "SELECT (CASE WHEN il.\"unique\" THEN ' unique' ELSE '' END) || "
      "(CASE WHEN il.partial THEN ' partial' ELSE '' END) FROM sqlite_master m, "
      "pragma_index_list(m.tbl_name) il WHERE m.type = 'index' AND m.name = ? AND il.name = m.name",
      index);
  PLUVO_EXPECT_OK(flags) << index << " is not an index";
  return out + (flags.ok() ? *flags : "");
}

// A statement that the schema must refuse, with the SQLite result code it must fail with
// and, for an aborting trigger, the text it must carry.
struct Refusal {
  std::string name;
  std::string sql;
  int code;
  std::string message = "";
};

inline void ExpectRefused(const Context& ctx, sqldb::Handle& db,
                          const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    Error err = db.Exec(ctx, c.sql).error();
    if (!err) {
      ADD_FAILURE() << c.name << " was accepted";
      continue;
    }
    EXPECT_EQ(sqldb::SQLiteCode(err), c.code) << c.name << ": " << err.Message();
    if (!c.message.empty()) {
      EXPECT_TRUE(strings::Contains(err.Message(), c.message)) << c.name << ": " << err.Message();
    }
  }
}

inline int64_t Count(const Context& ctx, sqldb::Handle& db, const std::string& table,
                     const std::string& where = "1") {
  auto n = db.Get<int64_t>(ctx, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  PLUVO_EXPECT_OK(n) << table << ": " << (n.ok() ? "" : n.error().Message());
  return n.ok() ? *n : -1;
}

// A fixture with one database of the given role created from the schema files in a fresh
// temporary directory.
class SchemaDBTest : public ::testing::Test {
 protected:
  SchemaDBTest(std::string file, std::string role)
      : file_(std::move(file)), role_(std::move(role)) {}

  void SetUp() override {
    auto db = CreateSchemaDB(ctx_, dir_.path() + "/" + file_, role_);
    PLUVO_ASSERT_OK(db);
    db_ = *db;
  }
  void TearDown() override {
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  Error Exec(const std::string& sql) { return db_->Exec(ctx_, sql).error(); }
  int64_t Count(const std::string& table, const std::string& where = "1") {
    return testing::Count(ctx_, *db_, table, where);
  }

  std::string file_;
  std::string role_;
  sqldb::testing::TempDir dir_;
  Context ctx_;
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace pluvo::repository::testing
