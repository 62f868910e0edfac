// Statement pieces of the catalog projection that differ between the engines, and the
// decoding of payload columns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::repository::assetcatalog::internal {

inline bool ProjectionOnPostgres(const sqldb::Handle& db) {
  return db.dialect().engine() == sqldb::Engine::kPostgres;
}

// expr matched against an escaped pattern: LIKE on SQLite, ILIKE on PostgreSQL.
inline std::string ProjectionLike(const sqldb::Handle& db, std::string_view expr) {
  return std::string(expr) +
         (ProjectionOnPostgres(db) ? " ILIKE ? ESCAPE '\\'" : " LIKE ? ESCAPE '\\'");
}

// The test that the folder payload in column is not virtual and lies in the root bound
// next, in the engine's JSON functions.
inline std::string ProjectionDirectoryFolder(const sqldb::Handle& db, std::string_view column) {
  const std::string c(column);
  if (ProjectionOnPostgres(db)) {
    return "pluvo_json_text(" + c + ", '$.location.root') = ? AND COALESCE(pluvo_json_int(" + c +
           ", '$.virtual'), 0) = 0";
  }
  return "json_extract(" + c + ", '$.location.root') = ? AND COALESCE(json_extract(" + c +
         ", '$.virtual'), 0) = 0";
}

// Every row's single payload column decoded as T; a payload that does not decode fails.
template <typename T>
Result<std::vector<T>> ProjectedPayloads(const Context& ctx, sqldb::Handle& db,
                                         std::string_view sql, sqldb::Args args) {
  std::vector<T> out;
  PLUVO_TRY(db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    std::string payload;
    PLUVO_TRY(row.Scan(&payload));
    T item;
    if (Error err = json::Unmarshal(payload, &item)) {
      return Errorf("%w: stored payload: %w", domain::ErrInvalidCatalogData, err);
    }
    out.push_back(std::move(item));
    return Error();
  }));
  return out;
}

}  // namespace pluvo::repository::assetcatalog::internal
