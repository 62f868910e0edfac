#include "services/server/internal/service/documents/sections/legacy_block_id.h"

#include <gtest/gtest.h>

namespace pluvo::service::documents::sections {
namespace {

TEST(LegacyBlockIDTest, GoldenValues) {
  EXPECT_EQ(LegacyBlockID("doc", 2, 1, "Intro"), "section-ojk6h9");
  EXPECT_EQ(LegacyBlockID("doc", 2, 1, "  Intro  "), "section-ojk6h9");  // normalized text
  EXPECT_NE(LegacyBlockID("doc", 2, 1, "Intro"), LegacyBlockID("doc", 2, 2, "Intro"));
}

TEST(LegacyBlockIDTest, WrapsAndTakesTheAbsoluteValue) {
  // A long key overflows 32 bits; the id stays "section-" and base-36 digits.
  std::string id = LegacyBlockID("document-with-a-long-id", 2, 3, "第一场 夜 内景");
  ASSERT_GT(id.size(), 8u);
  EXPECT_EQ(id.substr(0, 8), "section-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 8), std::string::npos);
}

}  // namespace
}  // namespace pluvo::service::documents::sections
