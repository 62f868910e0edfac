/*
 * Tests the server constructors by sending JSON-RPC text through a connection and reading the
 * replies. A fake family stands in for the real tools: it records the options it was given, and
 * its tools answer with the time their context has left, which makes the deadline middleware
 * visible from outside. Tables of cases then cover the limits, the names, instructions and log
 * lines of each constructor, and the optional runtime asset tools.
 */
#include "packages/mcp/server/assembly.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/httpserver/testing/log_capture.h"
#include "packages/mcp/sdk/in_memory.h"

namespace pluvo::mcp::server {
namespace {

using nlohmann::json;

// The text "wait" makes a fake tool block until its context ends; other text, or none, asks for
// the time left.
struct Input {
  std::string text;
  static constexpr auto kJsonFields =
      std::make_tuple(pluvo::json::Field("text", &Input::text, pluvo::json::kOmitEmpty));
};
// Holds whole milliseconds as decimal digits, or "none", so a test checks for "none" before it
// converts the text to a number.
struct Output {
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(pluvo::json::Field("text", &Output::text));
};

// A family that registers the named tools; each answers how much time its context had left
// ("none" without a deadline), or waits for the end of its context when told to.
class FakeFamily : public ToolFamily {
 public:
  explicit FakeFamily(std::vector<std::string> tools) : tools_(std::move(tools)) {}
  void Register(sdk::Server& server, const FamilyOptions& options) override {
    // Recorded before the loop, so a family without tools leaves an entry too. The stored callback
    // points into a Runtime that is gone once the constructor returns; tests may read the other
    // fields but must not call it.
    seen.push_back(options);
    for (const std::string& name : tools_) {
      AddTool<Input, Output>(
          server, false, options.registered, {.name = name},
          ShortForm<Input, Output>([](const Context& ctx, Input in) -> Result<Output> {
            if (std::string_view(in.text) == "wait") {
              // Blocks until the context ends, so "wait" is only for a tool that gets a deadline;
              // on a waiting tool, with the background context used here, the call would not
              // return.
              ctx.Wait();
              return ctx.Err();
            }
            std::optional<Clock::time_point> deadline = ctx.Deadline();
            if (!deadline) return Output{.text = "none"};
            // The cast drops the fraction, so 59,999.7 ms left reads as 59999 and the answer does
            // not exceed the limit that was set.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            return Output{.text = std::to_string(left.count())};
          }));
    }
  }
  std::vector<FamilyOptions> seen;

 private:
  std::vector<std::string> tools_;
};

// Has both interfaces on one object, which is what the prompt pack constructor's cast looks for.
class FakeAuthoring : public FakeFamily, public RuntimeAssetFamily {
 public:
  FakeAuthoring() : FakeFamily({"list_prompt_packs"}) {}
  void RegisterRuntimeAssetTools(sdk::Server& server, const FamilyOptions& options) override {
    // The temporary may go as soon as this returns, because the tool handlers capture nothing from
    // it. Its options land in its own seen, not in this object's.
    FakeFamily({"list_runtime_assets"}).Register(server, options);
  }
};

// Opens a new connection for each request, so nothing a connection remembers passes from one call
// to the next, while middleware stays with the server. The params are pasted in as they are and
// must be valid JSON. No reply becomes an empty string, which the callers' parse then rejects with
// a throw.
std::string Handle(sdk::Server& server, std::string_view method, std::string_view params) {
  auto conn = server.Connect(nullptr);
  return conn
      ->Handle(Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":")" +
                                          std::string(method) + R"(","params":)" +
                                          std::string(params) + "}")
      .value_or("");
}

// Gives the reply's result member, or null when the reply is a protocol error. The tool name and
// text are not escaped, so they must not contain quotes or backslashes.
json CallTool(sdk::Server& server, std::string_view tool, std::string_view text = "") {
  return json::parse(Handle(server, "tools/call",
                            R"({"name":")" + std::string(tool) + R"(","arguments":{"text":")" +
                                std::string(text) + R"("}})"))["result"];
}

TEST(MCPServerAssembly, OrdinaryToolsGetTheDeadlineAndWaitingToolsNone) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string tool;
    int min_ms;  // -1: no deadline
    int max_ms;
  };
  // One ordinary tool and the five that wait for the user, all on the same server, so the outcome
  // depends on the name called and not on what is registered.
  const std::vector<std::string> tools = {"list_documents",           "ask_user_form",
                                          "ask_user_selection",       "await_user_selection",
                                          "apply_prompt_pack_change", "apply_runtime_asset_change"};
  // Zero and -3 s both fall back to the 60 s default. The upper bound is the limit itself; the
  // lower one leaves slow machines 10 s of slack there, and 4 s for the 5 s limit.
  const Case cases[] = {
      {std::chrono::nanoseconds(0), "list_documents", 50'000, 60'000},
      {-std::chrono::seconds(3), "list_documents", 50'000, 60'000},
      {std::chrono::seconds(5), "list_documents", 1'000, 5'000},
      {std::chrono::seconds(5), "ask_user_form", -1, -1},
      {std::chrono::seconds(0), "ask_user_selection", -1, -1},
      {std::chrono::seconds(5), "await_user_selection", -1, -1},
      {std::chrono::seconds(5), "apply_prompt_pack_change", -1, -1},
      {std::chrono::seconds(5), "apply_runtime_asset_change", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.timeout.count()));
    auto family = std::make_shared<FakeFamily>(tools);
    ServerResult server = NewDocumentServer(family, {.tool_timeout = c.timeout});
    ASSERT_TRUE(server.ok());
    // A reply without the text throws in the conversion to a string, so a failed call cannot pass
    // for "none".
    const std::string left = CallTool(**server, c.tool)["structuredContent"]["text"];
    if (c.min_ms < 0) {
      EXPECT_EQ(left, "none");
    } else {
      EXPECT_GE(std::stoi(left), c.min_ms);
      EXPECT_LE(std::stoi(left), c.max_ms);
    }
  }
}

TEST(MCPServerAssembly, AToolPastItsLimitSeesItsContextExpireAndTheServerGoesOn) {
  auto family = std::make_shared<FakeFamily>(std::vector<std::string>{"list_documents"});
  // Short, because the "wait" call below really lasts this long.
  ServerResult server =
      NewGenerationServer(family, {.tool_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(server.ok());
  // Methods other than tools/call are never bounded.
  std::vector<std::string> deadlines;
  (*server)->AddReceivingMiddleware([&](sdk::MethodHandler next) -> sdk::MethodHandler {
    return
        [&deadlines, next](const Context& ctx, std::string_view method, const pluvo::json::Raw& p) {
          // The constructor added the deadline middleware first, so this one runs inside it and
          // sees the context the tool will get.
          deadlines.push_back(std::string(method) + (ctx.Deadline() ? ":bounded" : ":free"));
          return next(ctx, method, p);
        };
  });
  // The handler returns its context's error once the 20 ms are over, and that comes back as a tool
  // error result rather than a protocol error.
  json expired = CallTool(**server, "list_documents", "wait");
  EXPECT_EQ(expired, json({{"content", {{{"type", "text"}, {"text", "context deadline exceeded"}}}},
                           {"isError", true}}));
  // The limit starts afresh with each call, so the expired one does not affect this. A success
  // leaves isError out, and reading a missing key gives null.
  EXPECT_EQ(CallTool(**server, "list_documents")["isError"], nullptr);
  Handle(**server, "tools/list", "{}");
  Handle(**server, "initialize", R"({"protocolVersion":"2025-11-25"})");
  EXPECT_EQ(deadlines, (std::vector<std::string>{"tools/call:bounded", "tools/call:bounded",
                                                 "tools/list:free", "initialize:free"}));
}

TEST(MCPServerAssembly, EachConstructorNamesItsServerAndRegistersItsFamily) {
  using Constructor =
      std::function<ServerResult(std::shared_ptr<ToolFamily>, const MCPServerConfig&)>;
  struct Case {
    std::string name;
    Constructor build;
    std::string implementation;
    std::string heading;
    std::string assembled;  // the debug line, empty for none
    std::string family_project;
    bool family_flag;
  };
  const Case cases[] = {
      {"document", NewDocumentServer, "quorvel_pluvo", "Quorvel Pluvo MCP 使用说明：",
       "document mcp server assembled", "p1", false},
      {"external", NewExternalServer, "quorvel_pluvo", "Quorvel Pluvo MCP 使用说明：",
       "external mcp server assembled", "", false},
      {"generation", NewGenerationServer, "quorvel_pluvo",
       "Quorvel Pluvo Generation MCP 使用说明：", "generation mcp server assembled", "p1", false},
      {"prompt pack", NewPromptPackServer, "quorvel_pluvo",
       "Quorvel Pluvo Global Authoring MCP 使用说明：", "prompt pack mcp server assembled", "",
       false},
      {"asset library", NewAssetLibraryServer, "quorvel_pluvo_asset_library",
       "Quorvel Pluvo 素材库 MCP：", "", "", true},
      {"project management", NewProjectManagementServer, "quorvel_pluvo_projects",
       "Quorvel Pluvo 全局项目管理 MCP：", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the server is built: Runtime takes its logger when constructed, and the
    // lines checked below are written during the build.
    httpserver::testing::LogCapture logs;
    auto family = std::make_shared<FakeFamily>(std::vector<std::string>{"a", "b"});
    // The blank transport must come out as "stdio" in the log, and the missing version as "0.0.0"
    // in serverInfo.
    ServerResult server = c.build(family, {.project_id = "p1", .transport = "  "});
    ASSERT_TRUE(server.ok());
    json init = json::parse(Handle(**server, "initialize", R"({"protocolVersion":"2025-11-25"})"));
    EXPECT_EQ(init["result"]["serverInfo"],
              json({{"name", c.implementation}, {"version", "0.0.0"}}));
    const std::string instructions = init["result"]["instructions"];
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // instructions begin with the heading and a first list item.
    EXPECT_EQ(instructions.rfind(c.heading + "\n- ", 0), 0u) << instructions;
    EXPECT_EQ(instructions.back(), '\n');
    // The prompt pack case registers once as well, since a plain FakeFamily offers no runtime
    // asset tools.
    ASSERT_EQ(family->seen.size(), 1u);
    EXPECT_EQ(family->seen[0].project_id, c.family_project);
    EXPECT_EQ(family->seen[0].flag, c.family_flag);
    std::vector<log::Record> registered = logs.All("mcp tool registered");
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(logs.Attr(registered[1], "tool"), "b");
    EXPECT_EQ(logs.Attr(registered[1], "transport"), "stdio");
    // Holds even where the family was given an empty project, because the line takes it from the
    // configuration.
    EXPECT_EQ(logs.Attr(registered[1], "project_id"), "p1");
    if (!c.assembled.empty()) {
      std::optional<log::Record> assembled = logs.Find(c.assembled);
      ASSERT_TRUE(assembled.has_value());
      // One for each of "a" and "b", counted through the callback the family was given.
      EXPECT_EQ(logs.Attr(*assembled, "tool_count"), "2");
    }

    // Without a family: no tools, and initialize still answers.
    ServerResult bare = c.build(nullptr, {.version = " 2.1 "});
    ASSERT_TRUE(bare.ok());
    // Compares with an empty array, so a reply that lacks the list would fail.
    EXPECT_EQ(json::parse(Handle(**bare, "tools/list", "{}"))["result"]["tools"], json::array());
    EXPECT_EQ(json::parse(Handle(**bare, "initialize", "{}"))["result"]["serverInfo"]["version"],
              "2.1");
  }
  // The asset library's family is project-scoped only with a project.
  auto family = std::make_shared<FakeFamily>(std::vector<std::string>{});
  // The family has no tools to add, yet Register still runs and records the flag.
  ASSERT_TRUE(NewAssetLibraryServer(family, {}).ok());
  EXPECT_FALSE(family->seen.at(0).flag);
}

TEST(MCPServerAssembly, GlobalAuthoringAddsRuntimeAssetToolsOnlyWhenOffered) {
  struct Case {
    std::shared_ptr<ToolFamily> deps;
    std::vector<std::string> tools;
  };
  // The first family fails the cast and keeps its single tool; the second passes it and gains the
  // runtime asset tool.
  const Case cases[] = {
      {std::make_shared<FakeFamily>(std::vector<std::string>{"list_prompt_packs"}),
       {"list_prompt_packs"}},
      {std::make_shared<FakeAuthoring>(), {"list_prompt_packs", "list_runtime_assets"}},
  };
  for (const Case& c : cases) {
    ServerResult server = NewPromptPackServer(c.deps, {});
    ASSERT_TRUE(server.ok());
    std::vector<std::string> names;
    for (const sdk::Tool& tool : (*server)->Tools()) names.push_back(tool.name);
    // The comparison includes order: the prompt pack tool is registered first and listed first.
    EXPECT_EQ(names, c.tools);
  }
}

}  // namespace
}  // namespace pluvo::mcp::server
