#include "packages/agentpi/run_loop.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::agentpi::internal {
namespace {

// pi writes a model's lone surrogate as an escape, which no JSON parser makes a character of:
// such a unit reads as U+FFFD and the rest of the text is kept; pairs, other escapes and an
// escaped backslash before "u" are left as they are.
TEST(ParseOrTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"t":"亮起\ud800了"})", "亮起\uFFFD了"},
      {R"({"t":"a\udc00b"})", "a\uFFFDb"},
      {R"({"t":"a\ud800\u0041"})", "a\uFFFDA"},
      {R"({"t":"a\ud800"})", "a\uFFFD"},
      {R"({"t":"\ud83d\ude00 ok"})", "\U0001F600 ok"},
      {R"({"t":"\\ud800 is text"})", "\\ud800 is text"},
      {R"({"t":"\\\ud800"})", "\\\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    nlohmann::json parsed = ParseOr(c.json);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["t"].get<std::string>(), c.want);
  }
  EXPECT_TRUE(ParseOr(R"({"t":"unterminated)").is_discarded());
}

}  // namespace
}  // namespace pluvo::agentpi::internal
