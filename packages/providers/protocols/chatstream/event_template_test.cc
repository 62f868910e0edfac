#include "packages/providers/protocols/chatstream/event_template.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::providers::protocols::chatstream {
namespace {

// Each byte at every place of texts long enough for the word-at-a-time check, and of short
// ones: the answer must not depend on where the byte falls.
TEST(PlainJsonTextTest, AnswerDoesNotDependOnWhereTheByteFalls) {
  struct Case {
    std::string bytes;
    bool plain;
  };
  const Case cases[] = {
      {"\"", false},
      {"\\", false},
      {std::string(1, '\0'), false},
      {"\x1f", false},
      {"\n", false},
      {"\t", false},
      {" ", true},
      {"!", true},
      {"#", true},
      {"[", true},
      {"]", true},
      {"\x7f", true},
      {"~", true},
      {"\xc3\xa9", true},      // é
      {"\xe4\xb8\xad", true},  // 中
      {"\xc3", false},         // cut sequence
      {"\xff", false},
      {"\xc0\xaf", false},  // overlong
  };
  for (const Case& c : cases) {
    for (size_t length : {size_t{3}, size_t{8}, size_t{17}, size_t{40}}) {
      for (size_t at = 0; at + c.bytes.size() <= length; ++at) {
        std::string text(length - c.bytes.size(), 'a');
        text.insert(at, c.bytes);
        EXPECT_EQ(PlainJsonText(text), c.plain)
            << "byte " << static_cast<int>(static_cast<unsigned char>(c.bytes[0])) << " at " << at
            << " of " << length;
      }
    }
  }
  EXPECT_TRUE(PlainJsonText(""));
  EXPECT_FALSE(PlainJsonText("ééééé\"ééé"));  // a quote after non-ASCII text
}

}  // namespace
}  // namespace pluvo::providers::protocols::chatstream
