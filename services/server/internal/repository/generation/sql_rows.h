// Statement pieces built from a model's column list, so each table's columns are written
// once (in models.h): the column list of a SELECT, multi-row INSERTs with their arguments,
// row scans with run-time arguments and the comparison of stored columns.
//
//   std::string sql = "SELECT " + ColumnList<GenerationTaskAssetModel>() + " FROM ...";
//   std::string insert = InsertSQL<GenerationTaskAssetModel>("generation_task_assets", 3);
//   sqldb::Args args; for (auto& row : rows) AppendInsertArgs(row, &args);
#pragma once

#include <algorithm>
#include <cstddef>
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
#include "packages/sqldb/value.h"

namespace pluvo::repository::generation::internal {

// "a, b, c", or "t.a, t.b, t.c" with a table prefix.
template <typename T>
std::string ColumnList(std::string_view table = "") {
  std::string out;
  std::apply(
      [&](const auto&... field) {
        ((out.append(out.empty() ? "" : ", ")
              .append(table)
              .append(table.empty() ? "" : ".")
              .append(field.name)),
         ...);
      },
      T::SqlColumns());
  return out;
}

template <typename T>
constexpr size_t ColumnCount() {
  return std::tuple_size_v<decltype(T::SqlColumns())>;
}

// "INSERT INTO table (columns) VALUES (?, ...), (?, ...)" for rows rows.
template <typename T>
std::string InsertSQL(std::string_view table, size_t rows) {
  std::string one = "(";
  for (size_t i = 0; i < ColumnCount<T>(); ++i) one += i == 0 ? "?" : ", ?";
  one += ")";
  std::string sql = "INSERT INTO " + std::string(table) + " (" + ColumnList<T>() + ") VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += one;
  }
  return sql;
}

template <typename T>
void AppendInsertArgs(const T& row, sqldb::Args* args) {
  std::apply(
      [&](const auto&... field) { (args->push_back(sqldb::ToValue(row.*(field.member))), ...); },
      T::SqlColumns());
}

// Whether every stored column of a and b is equal.
template <typename T>
bool SameColumns(const T& a, const T& b) {
  return std::apply(
      [&](const auto&... field) { return ((a.*(field.member) == b.*(field.member)) && ...); },
      T::SqlColumns());
}

template <typename T>
Result<std::vector<T>> SelectArgs(const Context& ctx, sqldb::Handle& db, std::string_view sql,
                                  sqldb::Args args) {
  std::vector<T> out;
  sqldb::RowScanner<T> scanner;
  Error err = db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
    T item{};
    if (Error e = scanner.Scan(row, &item)) return e;
    out.push_back(std::move(item));
    return Error();
  });
  if (err) return err;
  return out;
}

// The first row, or the record-not-found error itself.
template <typename T>
Result<T> GetArgs(const Context& ctx, sqldb::Handle& db, std::string_view sql, sqldb::Args args) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<T> rows, SelectArgs<T>(ctx, db, sql, std::move(args)));
  if (rows.empty()) return sqldb::ErrRecordNotFound();
  return std::move(rows.front());
}

// Lists of ids are bound in pieces of this size, well below either engine's parameter
// limit.
inline constexpr size_t kIDChunk = 500;

// Runs fn over the ids in pieces of kIDChunk.
template <typename F>
Error ForChunks(const std::vector<std::string>& ids, F&& fn) {
  for (size_t begin = 0; begin < ids.size(); begin += kIDChunk) {
    size_t end = std::min(ids.size(), begin + kIDChunk);
    PLUVO_TRY(fn(std::vector<std::string>(ids.begin() + begin, ids.begin() + end)));
  }
  return Error();
}

}  // namespace pluvo::repository::generation::internal
