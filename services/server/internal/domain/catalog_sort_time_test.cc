/*
 * Checks the sort text twice over: its exact form for given inputs, then the order that two such
 * texts fall into.
 */
#include "services/server/internal/domain/catalog_sort_time.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::domain {
namespace {

// The offset of -01:00 moves 00:30 forward to 01:30 UTC; unreadable text gives the empty text, not
// an error.
TEST(CatalogSortTimeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"2024-05-01T16:00:00.5+08:00", "2024-05-01 08:00:00.500000000+00:00"},
      {"2024-05-01T08:00:00Z", "2024-05-01 08:00:00.000000000+00:00"},
      {" 2024-01-02T03:04:05.123456789Z ", "2024-01-02 03:04:05.123456789+00:00"},
      {"2024-01-01T00:30:00-01:00", "2024-01-01 01:30:00.000000000+00:00"},
      {"", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CatalogSortTime(c.in), c.want) << c.in;
}

TEST(CatalogSortTimeTest, TextOrderIsTimeOrder) {
  // A whole second must not sort after a fraction of the same second.
  EXPECT_LT(CatalogSortTime("2024-05-01T08:00:00Z"), CatalogSortTime("2024-05-01T08:00:00.1Z"));
  EXPECT_LT(CatalogSortTime("2024-05-01T08:00:00.9Z"), CatalogSortTime("2024-05-01T08:00:01Z"));
  // 09:00 at +02:00 is 07:00 UTC, so it sorts first although its own clock reads later.
  EXPECT_LT(CatalogSortTime("2024-05-01T09:00:00+02:00"), CatalogSortTime("2024-05-01T08:00:00Z"));
}

}  // namespace
}  // namespace pluvo::domain
