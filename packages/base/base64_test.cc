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

// The encoding lands after what the target holds, each padding case included, and the text
// before it stays as it was.
TEST(AppendBase64Test, AppendsAfterExistingText) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "data:x;base64,"},
      {"f", "data:x;base64,Zg=="},
      {"fo", "data:x;base64,Zm8="},
      {"foo", "data:x;base64,Zm9v"},
      {std::string("\xff\xfe\xfd\xfc", 4), "data:x;base64,//79/A=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string uri = "data:x;base64,";
    AppendBase64(&uri, c.bytes);
    EXPECT_EQ(uri, c.want);
  }
}

}  // namespace
}  // namespace pluvo
