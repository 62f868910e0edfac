#include "packages/httpserver/status_text.h"

#include <gtest/gtest.h>

namespace pluvo::httpserver {
namespace {

// The lookup's edges: the first and last codes, neighbours of known codes and codes outside
// the table all find what the status line must carry.
TEST(StatusTextTest, KnownCodesHaveTheirTextAndOthersNone) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {226, "IM Used"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {511, "Network Authentication Required"},
      {99, ""},
      {209, ""},
      {512, ""},
      {0, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace pluvo::httpserver
