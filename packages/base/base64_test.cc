#include "packages/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo {
namespace {

// Encoded alone, and appended after text that stays as it was.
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
      {std::string("\xff\xfe\xfd\xfc", 4), "//79/A=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeBase64(c.bytes), c.want);
    std::string uri = "data:x;base64,";
    AppendBase64(&uri, c.bytes);
    EXPECT_EQ(uri, "data:x;base64," + c.want);
  }
}

}  // namespace
}  // namespace pluvo
