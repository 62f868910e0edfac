// Statement pieces built from a model's column list, so each table's columns are written
// once (in the feature's models.h): the column list of a SELECT, multi-row INSERTs with their
// arguments, row reads with run-time arguments, the comparison of stored columns, "?" lists
// and id lists bound in pieces.
//
//   std::string sql = "SELECT " + ColumnList<GenerationTaskAssetModel>() + " FROM ...";
//   std::string insert = InsertSQL<GenerationTaskAssetModel>("generation_task_assets", 3);
//   sqldb::Args args; for (auto& row : rows) AppendInsertArgs(row, &args);
//   sql += " AND id IN (" + Placeholders(ids.size()) + ")";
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

namespace pluvo::repository {

// "?, ?, ?" for n values.
inline std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// "(?, ?, ?), (?, ?, ?)" for rows rows of width columns.
inline std::string ValueRows(size_t rows, size_t width) {
  const std::string one = "(" + Placeholders(width) + ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += one;
  }
  return out;
}

// "a, b, c", or "t.a, t.b, t.c" with a table name or alias.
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
  return "INSERT INTO " + std::string(table) + " (" + ColumnList<T>() + ") VALUES " +
         ValueRows(rows, ColumnCount<T>());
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

// Every row scanned into T (a model with SqlColumns() or a single-column value).
template <typename T>
Result<std::vector<T>> SelectArgs(const Context& ctx, sqldb::Handle& db, std::string_view sql,
                                  sqldb::Args args) {
  std::vector<T> out;
  sqldb::RowScanner<T> scanner;
  // Scanned in place: a row moved into the list would cost as much again as its scan.
  Error err = db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
    return scanner.Scan(row, &out.emplace_back());
  });
  if (err) return err;
  return out;
}

// The first row, or the record-not-found error itself; the rows after it are not scanned.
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

}  // namespace pluvo::repository
