// The plug-in tools server over real tool sessions (the session tests' tool process) and real
// selection cards on a SQLite file: the tool list, unconfirmed calls, confirmed calls that
// run once and replay, refusals, the card's prompt and the shaping of tool results.
#include "services/server/internal/mcpservers/plugintools/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::mcpservers::plugintools {
namespace {

using nlohmann::json;
using repository::projects::testing::TestEngine;
namespace mp = service::pluginstore;
namespace api = modelplugins::pluginapi;

// Cards are published on the thread that runs the tool call while the test thread polls for them,
// so both sides take the mutex. Events returns a copy, which a later publication cannot change
// under the reader.
class RecordingCards final : public service::events::EventPublisher {
 public:
  void PublishEvent(const service::events::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<service::events::AgentEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<service::events::AgentEvent> events_;
};

// Passes calls to the real session and counts them.
class CountingRunner final : public ToolRunner {
 public:
  explicit CountingRunner(std::shared_ptr<ToolRunner> inner) : inner_(std::move(inner)) {}
  std::vector<ToolRegistration> Registrations() const override { return inner_->Registrations(); }
  Result<ToolResult> Execute(const Context& ctx, std::string_view name,
                             const ::pluvo::json::Raw& arguments) override {
    // Counted before the call is forwarded, so a run that fails or times out still counts as one.
    ++runs;
    return inner_->Execute(ctx, name, arguments);
  }
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<ToolRunner> inner_;
};

// A fixture tool that asks for confirmation. Its three fields cover the label cases: equal texts
// for query, English alone for tags, two different texts for count. The types differ too, so a
// prompt has to show a string, an array and an integer.
api::AgentTool ConfirmedTool(const std::string& id, int64_t timeout_seconds = 30) {
  api::AgentTool tool = mp::testing::FixtureTool(id, "both", timeout_seconds);
  tool.input.properties["tags"] = {.type = "array", .items = api::ToolSchema{.type = "string"}};
  tool.input.properties["count"] = {.type = "integer"};
  tool.confirmation = api::ToolConfirmation{
      .title = {{"en", "Publish"}, {"zh-CN", "发布"}},
      .description = {{"en", "Publish the query"}, {"zh-CN", "发布查询"}},
      .fields = {{.name = "query", .label = {{"en", "Query"}, {"zh-CN", "Query"}}},
                 {.name = "tags", .label = {{"en", "Tags"}}},
                 {.name = "count", .label = {{"en", "Count"}, {"zh-CN", "数量"}}}}};
  return tool;
}

class PluginToolsServerTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = service::selections::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
    // The order of these tools is the order the tool list test expects. The tool slow gets a
    // one-second time-out so that its failure can be tested quickly.
    plugins_->Put(mp::testing::ToolPluginRecord(
        "acme.alpha",
        {mp::testing::FixtureTool("search"), ConfirmedTool("publish"), ConfirmedTool("slow", 1)},
        {}, mp::testing::ToolPackageDir(tools_dir_, "alpha")));
    Result<std::shared_ptr<mp::ToolSession>> session =
        sessions_.OpenTools(Context::Background(), "p1", "s1", "r1", nullptr);
    PLUVO_ASSERT_OK(session);
    session_ = *session;
    // The counter sits between the server and the real session, so runs counts what the server
    // really executed, not the calls it received.
    runner_ = std::make_shared<CountingRunner>(SessionRunner(session_));
    server_ = NewServer(runner_,
                        [this](const Context&) {
                          // Read again on every check, so a test can end the run after the server
                          // was built by clearing active_.
                          return active_ ? Error() : Error("Agent run is no longer active");
                        },
                        {Confirmation(selections_, "p1", "s1", "r1", cards_)});
  }
  void TearDown() override {
    // The session is null when SetUp stopped early.
    if (session_) session_->Close();
    GenerationDatabaseTest::TearDown();
  }

  std::string Name(const std::string& tool) const { return mp::ToolName("acme.alpha", tool); }

  // The arguments are spliced in as raw text, so a caller decides member order and white space;
  // building them with the JSON library would sort the members and hide what the replay test
  // checks. Each call opens its own connection, so a replayed answer cannot come from connection
  // state.
  json Rpc(const std::string& tool, const std::string& arguments) {
    auto conn = server_->Connect(nullptr);
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
        R"(","arguments":)" + arguments + "}}";
    std::optional<std::string> reply = conn->Handle(Context::Background(), request);
    return reply ? json::parse(*reply) : json();
  }
  // A reply that carries an error has no result member, so this gives a JSON null and Text then
  // gives an empty string.
  json Call(const std::string& tool, const std::string& arguments) {
    return Rpc(tool, arguments)["result"];
  }
  static std::string Text(const json& result) {
    return result.is_object() ? result["content"][0].value("text", "") : "";
  }

  // Starts the call, waits for its card and answers it with option.
  json CallAndDecide(const std::string& tool, const std::string& arguments,
                     const std::string& option, std::string* prompt = nullptr) {
    // Counted before the call starts. Taken later, the count could already include the new card
    // and the wait below would never see it grow.
    const size_t seen = cards_->Events().size();
    // A confirmed call does not return until its card is decided, so it needs a thread of its own.
    // The lambda captures by reference, which holds because either get or the future's destructor
    // waits for the thread before this function returns.
    std::future<json> call = std::async(std::launch::async, [&] { return Call(tool, arguments); });
    EXPECT_TRUE(testsupport::Eventually([&] { return cards_->Events().size() > seen; }));
    if (cards_->Events().size() <= seen) return json();
    // The newest card is taken as this call's card, so only one undecided call may be running at a
    // time.
    const service::events::AgentEvent card = cards_->Events().back();
    const std::string id = json::parse(card.card->text())["selection"]["id"];
    if (prompt) {
      // The prompt is read from the stored selection, before the decision is made.
      Result<std::optional<service::selections::Record>> stored =
          selections_->Get(Context::Background(), "p1", id);
      if (stored.ok() && stored->has_value()) *prompt = (*stored)->prompt;
    }
    EXPECT_TRUE(selections_->Decide(Context::Background(), "p1", id, {.option_id = option}).ok());
    return call.get();
  }

  testsupport::TempDir tools_dir_;
  // Declared before sessions_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<mp::testing::FakeToolPlugins> plugins_ =
      std::make_shared<mp::testing::FakeToolPlugins>();
  mp::ToolSessions sessions_{plugins_, std::make_shared<mp::ToolConfigurations>(plugins_)};
  std::shared_ptr<mp::ToolSession> session_;
  std::shared_ptr<service::selections::Service> selections_;
  std::shared_ptr<RecordingCards> cards_ = std::make_shared<RecordingCards>();
  std::shared_ptr<CountingRunner> runner_;
  std::shared_ptr<mcp::sdk::Server> server_;
  std::atomic<bool> active_{true};
};

INSTANTIATE_TEST_SUITE_P(Engines, PluginToolsServerTest, ::testing::Values(TestEngine::kSQLite),
                         repository::projects::testing::EngineName);

TEST_P(PluginToolsServerTest, OffersTheSessionsToolsAndRunsUnconfirmedOnesOnEveryCall) {
  std::vector<std::string> names;
  for (const auto& tool : server_->Tools()) {
    names.push_back(tool.name);
    ASSERT_TRUE(tool.annotations);
    EXPECT_FALSE(tool.annotations->read_only_hint || tool.annotations->destructive_hint ||
                 tool.annotations->open_world_hint);
  }
  // Tools come in registration order, so this list follows SetUp and is not sorted.
  EXPECT_EQ(names, (std::vector<std::string>{Name("search"), Name("publish"), Name("slow")}));
  // The declaration's English title stands in the annotations, and nowhere else.
  EXPECT_EQ(server_->Tools()[0].annotations->title, "search");
  EXPECT_TRUE(server_->Tools()[0].title.empty());
  EXPECT_EQ(server_->Tools()[0].description, "search");
  EXPECT_EQ(json::parse(server_->Tools()[0].input_schema.text())["properties"]["query"]["type"],
            "string");

  json first = Call(Name("search"), R"({"query":"猫"})");
  EXPECT_FALSE(first.value("isError", false)) << first.dump();
  // The fixture process echoes its request, so the result text shows which arguments reached the
  // tool.
  EXPECT_EQ(json::parse(Text(first))["request"]["input"]["arguments"]["query"], "猫");
  Call(Name("search"), R"({"query":"猫"})");
  // Without a confirmation nothing is stored for replay: the identical second call runs again,
  // giving 2.
  EXPECT_EQ(runner_->runs, 2);
  EXPECT_TRUE(cards_->Events().empty());

  // Arguments the tool refuses: the cause is not shown.
  json refused = Call(Name("search"), R"({"bogus":1})");
  EXPECT_EQ(Text(refused), kCallIncomplete);
  EXPECT_TRUE(refused.value("isError", false));
  // A confirmed tool's invalid arguments raise no card.
  EXPECT_EQ(Text(Call(Name("publish"), R"({"query":7})")), kCallIncomplete);
  // The number 7 given for a string field is refused before a card is made. Nobody here would
  // answer such a card.
  EXPECT_TRUE(cards_->Events().empty());

  // An ended run fails the call itself, not as a tool result.
  active_ = false;
  // Rpc is used instead of Call because the check needs the whole reply, not just its result
  // member.
  json ended = Rpc(Name("search"), R"({"query":"x"})");
  EXPECT_TRUE(ended.contains("error")) << ended.dump();
  EXPECT_FALSE(ended.contains("result"));
}

TEST_P(PluginToolsServerTest, AConfirmedCallRunsOnceAndAnIdenticalCallReplaysIt) {
  std::string prompt;
  json applied =
      CallAndDecide(Name("publish"), R"({"query":"猫", "tags":["a","b","c"]})", "apply", &prompt);
  EXPECT_FALSE(applied.value("isError", false)) << applied.dump();
  EXPECT_EQ(json::parse(Text(applied))["request"]["input"]["arguments"]["tags"].size(), 3u);
  EXPECT_EQ(runner_->runs, 1);

  // Equal labels show once; an English-only label shows after " / "; an absent field shows
  // nothing; the fingerprint line has 12 hex digits.
  const std::string canonical = R"({"query":"猫","tags":["a","b","c"]})";
  // The fingerprint is taken over the canonical form: the call above has a space after its first
  // comma, which is gone here, and query already sorts before tags.
  const std::string fingerprint = CallFingerprint("acme.alpha", "publish", canonical);
  // An array is shown by its number of elements, so ["a","b","c"] reads 3. The call gives no
  // count, so the fingerprint line follows the tags line directly.
  EXPECT_EQ(prompt, "发布查询 / Publish the query\nQuery: 猫\n / Tags: 3\n指纹 / Fingerprint: " +
                        fingerprint.substr(0, 12));
  const service::events::AgentEvent card = cards_->Events().at(0);
  EXPECT_EQ(card.type, "agent.ui");
  EXPECT_EQ(card.project_id, "p1");
  EXPECT_EQ(card.message, "发布 / Publish");
  json payload = json::parse(card.card->text());
  EXPECT_EQ(payload["kind"], "selection");
  EXPECT_EQ(payload["selection"]["kind"], "plugin_tool");
  EXPECT_EQ(payload["selection"]["runId"], "r1");

  // Other member order and white space: the same call, answered from the card.
  json replay = Call(Name("publish"), R"({ "tags": ["a","b","c"], "query": "猫" })");
  // The whole result is compared, so a replay must match the first answer in content and error
  // flag, not only in text.
  EXPECT_EQ(replay, applied);
  EXPECT_EQ(runner_->runs, 1);
  EXPECT_EQ(cards_->Events().size(), 1u);
}

TEST_P(PluginToolsServerTest, ARejectedCallIsNotApprovedUntilItsCardEnds) {
  // 401 characters show as their first 400 and an ellipsis.
  std::string query;
  // Each of these characters takes three bytes in UTF-8, so the query is 1203 bytes long. The
  // limit counts characters, which is why the expected prefix below is 400 * 3 = 1200 bytes.
  for (int i = 0; i < 401; ++i) query += "字";
  std::string prompt;
  json rejected = CallAndDecide(Name("publish"), R"({"query":")" + query + R"(","count":2})",
                                "reject", &prompt);
  EXPECT_EQ(Text(rejected), kNotApproved);
  EXPECT_TRUE(rejected.value("isError", false));
  // The lines follow the order of the declared fields, query then count, although count comes
  // first in the sorted canonical arguments. The line breaks at both ends prove that nothing else
  // stands on these lines.
  EXPECT_NE(prompt.find("\nQuery: " + query.substr(0, 400 * 3) + "…\n数量 / Count: 2\n"),
            std::string::npos)
      << prompt;
  // Asked again at once: the same answer, no new card, nothing run.
  EXPECT_EQ(Text(Call(Name("publish"), R"({"count":2,"query":")" + query + R"("})")), kNotApproved);
  // The repeated call had its members swapped and still found the rejected card. It is made with
  // plain Call, as no decision is expected for it.
  EXPECT_EQ(cards_->Events().size(), 1u);
  EXPECT_EQ(runner_->runs, 0);
}

TEST_P(PluginToolsServerTest, AConfirmedFailureIsStoredAndReplayed) {
  // The slow tool outlives its one-second time-out.
  json failed = CallAndDecide(Name("slow"), R"({"query":"q"})", "apply");
  // A failure after the user's approval has a text of its own, different from kCallIncomplete,
  // which answers calls that fail without a confirmation.
  EXPECT_EQ(Text(failed), kOperationIncomplete);
  EXPECT_TRUE(failed.value("isError", false));
  EXPECT_EQ(runner_->runs, 1);
  // A stored failure is final for this call: the identical call gets the same error back and the
  // tool is not tried again.
  EXPECT_EQ(Call(Name("slow"), R"({"query":"q"})"), failed);
  EXPECT_EQ(runner_->runs, 1);
}

// Result forms the test tool process cannot give.
class CannedRunner final : public ToolRunner {
 public:
  std::vector<ToolRegistration> Registrations() const override {
    std::vector<ToolRegistration> out;
    for (const char* id : {"text_data", "mcp", "bad_mcp", "confirmed"}) {
      ToolRegistration r{.name = id, .plugin_id = "p"};
      r.declaration = mp::testing::FixtureTool(id);
      out.push_back(std::move(r));
    }
    // The last entry must be "confirmed", since back() picks the tool that asks for confirmation.
    // Reordering the list above would hand the confirmation to another tool.
    out.back().declaration.confirmation = api::ToolConfirmation{};
    return out;
  }
  Result<ToolResult> Execute(const Context&, std::string_view name,
                             const ::pluvo::json::Raw&) override {
    if (name == "text_data") {
      return ToolResult{.text = "t", .data = ::pluvo::json::Raw(R"({"a":1})"), .is_error = true};
    }
    // The text is filled in as well, to show that a ready MCP result takes precedence over it.
    if (name == "mcp") {
      return ToolResult{
          .text = "ignored",
          .mcp = ::pluvo::json::Raw(R"({"content":[{"type":"text","text":"m"}],"isError":true})")};
    }
    // Reached by bad_mcp, whose content is a string where MCP wants an array. The tool "confirmed"
    // would land here too if it ran, and would then answer kInvalidResult.
    return ToolResult{.mcp = ::pluvo::json::Raw(R"({"content":"no"})")};
  }
};

TEST(PluginToolsShapeTest, ShapesTextDataAndMCPResults) {
  // The empty list leaves the server without any confirmation function, and the authorizer always
  // accepts.
  auto server =
      NewServer(std::make_shared<CannedRunner>(), [](const Context&) { return Error(); }, {});
  auto call = [&](const std::string& tool) {
    auto conn = server->Connect(nullptr);
    std::optional<std::string> reply =
        conn->Handle(Context::Background(),
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                         R"(","arguments":{}}})");
    return reply ? json::parse(*reply)["result"] : json();
  };
  // Text and data become two text blocks in that order, the data as its JSON text, and is_error
  // carries over to isError.
  EXPECT_EQ(
      call("text_data"),
      json::parse(
          R"({"content":[{"type":"text","text":"t"},{"type":"text","text":"{\"a\":1}"}],"isError":true})"));
  // The tool's own MCP result passes through with its error flag, and "ignored" appears nowhere.
  EXPECT_EQ(call("mcp"), json::parse(R"({"content":[{"type":"text","text":"m"}],"isError":true})"));
  EXPECT_EQ(call("bad_mcp"), json::parse(R"({"content":[{"type":"text","text":")" +
                                         std::string(kInvalidResult) + R"("}],"isError":true})"));
  // No confirmation function for a tool that asks for one.
  EXPECT_EQ(call("confirmed")["content"][0]["text"], kCallIncomplete);
}

TEST(PluginToolsLocalizeTest, JoinsDifferentTextsAndShowsEqualOnesOnce) {
  struct Case {
    std::map<std::string, std::string> text;
    std::string shown;
  };
  // A missing language counts as an empty text. With English alone the two differ, so the
  // separator stays, giving " / Go"; with neither, both are empty and equal, and nothing is shown.
  const Case cases[] = {
      {{{"en", "Go"}, {"zh-CN", "Go"}}, "Go"},
      {{}, ""},
      {{{"en", "Go"}}, " / Go"},
      {{{"en", "Go"}, {"zh-CN", "走"}}, "走 / Go"},
  };
  for (const Case& c : cases) EXPECT_EQ(Localize(c.text), c.shown);
}

}  // namespace
}  // namespace pluvo::mcpservers::plugintools
