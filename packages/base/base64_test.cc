#include "packages/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo {
namespace {

TEST(EncodeBase64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes and the last two letters of the alphabet, which URL-safe text changes.
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeBase64(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace pluvo
