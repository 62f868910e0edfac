/*
 * Checks that each embedded file equals its source on disk and that an unknown name yields
 * nothing.
 */
#include "services/server/internal/repository/embedded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::repository::embedded {
namespace {

TEST(EmbeddedFilesTest, HoldTheSourceBytes) {
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(FileNames().empty());
  for (std::string_view name : FileNames()) {
    // Binary mode keeps line ends unconverted for the byte comparison.
    std::ifstream in(std::string(PLUVO_REPOSITORY_SOURCE_DIR) + "/" + std::string(name),
                     std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::optional<std::string_view> data = File(name);
    ASSERT_TRUE(data.has_value()) << name;
    EXPECT_EQ(*data, bytes.str()) << name;
  }
  EXPECT_FALSE(File("schema/missing.json").has_value());
}

}  // namespace
}  // namespace pluvo::repository::embedded
