/*
 * Runs a table of JSON bodies through DecodeGenerationMessageInput and checks the decoded fields,
 * or the error and an untouched output.
 */
#include "packages/mcp/tools/generation/message_input.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::mcp::tools::generation {
namespace {

TEST(DecodeGenerationMessageInputTest, RefusesRetiredAndUndeclaredKeys) {
  struct Case {
    const char* body;
    // The value "?" accepts any error message, for bodies where only the refusal matters.
    std::string error;  // a prefix; empty: decoded
  } cases[] = {
      {R"({"prompt":"a cat","kind":"image"})", ""},
      {R"({"prompt":"a cat","textExecutor":null})",
       "textExecutor has been retired; create a normal generation or Agent request"},
      {R"({"promptOptimization":{"on":true},"textExecutor":"x"})",
       "promptOptimization has been retired; create a normal generation or Agent request"},
      {R"({"prompt":"a cat","colour":"red"})", "?"},
      {R"({"prompt":)", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    GenerationMessageInput in;
    // Preset so that a failed decode can be shown to leave the output alone: the unknown "colour"
    // key comes with a valid prompt, yet "kept" must survive.
    in.prompt = "kept";
    Error err = DecodeGenerationMessageInput(c.body, &in);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(in.prompt, "a cat");
      EXPECT_EQ(in.kind, "image");
      continue;
    }
    ASSERT_TRUE(err);
    if (c.error != "?") EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(in.prompt, "kept");
  }
}

}  // namespace
}  // namespace pluvo::mcp::tools::generation
