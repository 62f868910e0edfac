// Statement helpers of this repository: column lists taken from a model and row reads
// with arguments built at run time.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::assetcatalog::internal {

// "a, b, c", or "t.a, t.b, t.c" with a table alias.
template <typename T>
std::string ColumnList(std::string_view alias = "") {
  std::string out;
  std::apply(
      [&](const auto&... field) {
        ((out.append(out.empty() ? "" : ", ")
              .append(alias)
              .append(alias.empty() ? "" : ".")
              .append(field.name)),
         ...);
      },
      T::SqlColumns());
  return out;
}

// The first row, or sqldb::ErrRecordNotFound() itself.
template <typename T>
Result<T> GetArgs(const Context& ctx, sqldb::Handle& db, std::string_view sql, sqldb::Args args) {
  T item{};
  bool found = false;
  sqldb::RowScanner<T> scanner;
  Error err = db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
    if (Error e = scanner.Scan(row, &item)) return e;
    found = true;
    return sqldb::Handle::StopRows();
  });
  if (err && !Is(err, sqldb::Handle::StopRows())) return err;
  if (!found) return sqldb::ErrRecordNotFound();
  return item;
}

// " FOR UPDATE" on PostgreSQL, where a write that reads a row first locks it so that two
// writers of one row queue instead of failing each other; SQLite writers already exclude
// each other.
inline std::string_view ForUpdate(const sqldb::Handle& db) {
  return db.dialect().engine() == sqldb::Engine::kPostgres ? " FOR UPDATE" : "";
}

// The test that a folder payload in column is a virtual folder, in the engine's JSON
// functions.
inline std::string VirtualFolderCondition(const sqldb::Handle& db, std::string_view column) {
  const std::string c(column);
  return db.dialect().engine() == sqldb::Engine::kPostgres
             ? "pluvo_json_int(" + c + ", '$.virtual') = 1"
             : "json_extract(" + c + ", '$.virtual') = 1";
}

}  // namespace pluvo::repository::assetcatalog::internal
