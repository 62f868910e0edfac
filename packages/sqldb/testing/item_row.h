// The row type of the "items" table the data layer's tests create on each engine: one
// column of every kind a repository stores.
//
//   auto items = db->Select<sqldb::testing::ItemRow>(ctx, "SELECT * FROM items ORDER BY id");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb::testing {

struct ItemRow {
  int64_t id = 0;
  std::string name;
  std::optional<double> score;
  std::optional<Bytes> data;
  std::optional<Time> seen_at;
  bool done = false;

  static auto SqlColumns() {
    return std::make_tuple(Col("id", &ItemRow::id), Col("name", &ItemRow::name),
                           Col("score", &ItemRow::score), Col("data", &ItemRow::data),
                           Col("seen_at", &ItemRow::seen_at), Col("done", &ItemRow::done));
  }
};

}  // namespace pluvo::sqldb::testing
