/*
 * Runs the decoder directly and then through a registered tool server, to pin down both the
 * refusal wording and what a refusal leaves untouched. The first test watches the caller's record;
 * the second sends tools/call requests over a connection and watches a call counter behind the
 * tools. In both tables a question mark stands for a failure whose text is not fixed.
 */
#include "services/server/internal/mcpservers/generationtools/message_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/generationtools/tool_table.h"

namespace pluvo::mcpservers::generationtools {
namespace {

// The body holding both retired keys fixes the reporting order, since its expected error names
// only promptOptimization. The last body is cut off after the colon and so fails as malformed
// JSON.
TEST(DecodeGenerationMessageInputTest, RefusesRetiredAndUndeclaredKeys) {
  struct Case {
    const char* body;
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
    // A marker value that a failed decode must leave in place and a successful one must replace
    // with "a cat".
    in.prompt = "kept";
    Error err = DecodeGenerationMessageInput(c.body, &in);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(in.prompt, "a cat");
      EXPECT_EQ(in.kind, "image");
      continue;
    }
    // Fatal on purpose: the checks below make sense only for a failed decode.
    ASSERT_TRUE(err);
    if (c.error != "?") {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(in.prompt, "kept");
  }
}

// Counts what reaches the operations; answers an empty output.
class CountingOperations : public GenerationOperations {
 public:
  Result<GenerationBatchOutput> CreateGenerationBatch(const Context&, std::string_view,
                                                      GenerationBatchInput) const override {
    ++calls;
    return GenerationBatchOutput{};
  }
  Result<GenerationMessageOutput> CreateGenerationMessage(const Context&, std::string_view,
                                                          GenerationMessageInput) const override {
    ++calls;
    return GenerationMessageOutput{};
  }
  // Mutable because the overridden operations are const yet have to count.
  mutable int calls = 0;
};

TEST(GenerationToolsTest, RetiredKeysAreAnsweredByNameBeforeTheSchemaCheck) {
  // The test keeps its own shared pointer so that it can read the counter after handing the
  // operations to the tools.
  auto operations = std::make_shared<CountingOperations>();
  auto server = mcp::sdk::Server::New({.name = "t", .version = "1"});
  RegisterGenerationTools(*server, operations, "p1", false, nullptr);
  // The callback drops whatever it is given and reports success; replies are read from Handle's
  // return value instead.
  auto connection = server->Connect([](std::string_view) { return Error(); });
  const std::string retired_text = " has been retired; create a normal generation or Agent request";
  struct Case {
    std::string name;
    nlohmann::json call;
    std::string error;  // empty: reaches the operations; "?": any other error
  } cases[] = {
      {"plain", {{"name", "generate_media"}, {"arguments", {{"prompt", "a cat"}}}}, ""},
      {"textExecutor null",
       {{"name", "generate_media"},
        {"arguments", {{"prompt", "a cat"}, {"textExecutor", nullptr}}}},
       "textExecutor" + retired_text},
      {"promptOptimization",
       {{"name", "generate_media"},
        {"arguments", {{"prompt", "a cat"}, {"promptOptimization", {{"on", true}}}}}},
       "promptOptimization" + retired_text},
      {"in a batch item",
       {{"name", "generate_media_batch"},
        {"arguments",
         {{"items",
           {{{"request", {{"prompt", "a"}}}},
            {{"request", {{"prompt", "b"}, {"promptOptimization", "x"}}}}}}}}},
       "promptOptimization" + retired_text},
      {"another undeclared key",
       {{"name", "generate_media"}, {"arguments", {{"prompt", "a cat"}, {"colour", "red"}}}},
       "?"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so each case compares with its own starting value.
    const int before = operations->calls;
    nlohmann::json request = {
        {"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", c.call}};
    std::optional<std::string> reply = connection->Handle(Context::Background(), request.dump());
    // Stops here when there is no reply, because the next line dereferences it.
    ASSERT_TRUE(reply.has_value());
    // A refused tool call still arrives as a JSON-RPC result, marked by isError, so both outcomes
    // are read from the same member.
    const nlohmann::json result = nlohmann::json::parse(*reply)["result"];
    if (c.error.empty()) {
      EXPECT_FALSE(result.value("isError", false)) << result.dump();
      EXPECT_EQ(operations->calls, before + 1);
      continue;
    }
    EXPECT_EQ(result["isError"], true);
    const std::string text = result["content"][0]["text"];
    // An ordinary undeclared key such as "colour" must not be reported as a retired one.
    if (c.error == "?") {
      EXPECT_EQ(text.find("has been retired"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // A refusal must happen before any operation runs. That includes the batch whose first item is
    // valid and whose second carries the retired key.
    EXPECT_EQ(operations->calls, before);
  }
}

}  // namespace
}  // namespace pluvo::mcpservers::generationtools
