// Statement helpers of the steps: running a list of schema objects, and the table
// rebuild that keeps every row id (a temporary copy, drop, create anew, copy back).
//
//   PLUVO_TRY(ExecObjects(ctx, tx, objects));   // the engine's error of the first failure
//   PLUVO_TRY(RebuildKeepingRowids(ctx, tx, {.table = "document_contents", ...}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

// Executes each object's text in order; the first failure ends it with the engine's error.
Error ExecObjects(const Context& ctx, sqldb::Handle& tx, const std::vector<SchemaObject>& objects);

// An identifier in double quotes, a double quote inside doubled.
std::string QuoteIdentifier(std::string_view name);

struct RowidRebuild {
  std::string table;                 // the table rebuilt
  std::string backup;                // the temporary copy
  std::string rowid_column;          // the copy's name for the row id
  std::vector<std::string> columns;  // copied there and back, quoted as they must appear
  std::string create_sql;            // the new CREATE TABLE text
};

// Temporary copy with row ids: copy rowid and columns into a temporary table, drop the
// table, create it from create_sql, insert every row back with its old rowid, drop the copy.
// Indexes and triggers dropped with the table are the caller's to re-create.
Error RebuildKeepingRowids(const Context& ctx, sqldb::Handle& tx, const RowidRebuild& rebuild);

}  // namespace pluvo::repository::migrations
