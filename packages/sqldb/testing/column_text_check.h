// The check both engines' tests run on Row::ColumnText over the "items" table (item_row.h):
// a text column's text as the engine holds it, read back to the same value; NULL, numbers
// and bytes are not text.
//
//   sqldb::testing::ExpectColumnTextOfItems(ctx_, *db_, Time::FromUnixNano(1714550950123456000));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/decode.h"

namespace pluvo::sqldb::testing {

// seen must be a time the engine keeps exactly (PostgreSQL keeps microseconds).
inline void ExpectColumnTextOfItems(const Context& ctx, DB& db, Time seen) {
  PLUVO_ASSERT_OK(db.Exec(ctx, "INSERT INTO items (id, name, data, seen_at) VALUES (?, ?, ?, ?)",
                          int64_t{1}, "grüße", Bytes{0, 1}, seen)
                      .error());
  PLUVO_ASSERT_OK(db.ForEach(ctx, "SELECT id, name, seen_at, score, data FROM items",
                             [&](const Row& row) -> Error {
                               std::string_view text;
                               EXPECT_TRUE(row.ColumnText(1, &text));
                               EXPECT_EQ(text, "grüße");
                               EXPECT_TRUE(row.ColumnText(2, &text));
                               Time back;
                               PLUVO_EXPECT_OK(Decode(Value::Text(std::string(text)), &back));
                               EXPECT_EQ(back, seen);
                               for (int i : {0, 3, 4}) {
                                 EXPECT_FALSE(row.ColumnText(i, &text)) << i;
                               }
                               return Error();
                             }));
}

}  // namespace pluvo::sqldb::testing
