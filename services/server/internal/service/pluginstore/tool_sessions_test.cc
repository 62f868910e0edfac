/*
 * Checks how the agent tools of plug-ins are offered to one run and executed, from opening a
 * session to closing it. Most tests share a fixture with two registered plug-ins: they open a
 * session for a project and run, call tools by their derived names, and then read the lease
 * counts, since an open session keeps one lease per plug-in it uses. Tools answer either from a
 * fixture process, which echoes the request as JSON, or from an in-process executor set by the
 * test. Error cases compare exact message text, so rewording a message breaks them. The last two
 * tests end sessions through the shutdown hooks, first by hand and then through a real package
 * manager.
 */
#include "services/server/internal/service/pluginstore/tool_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

// A successful result yields "(ok)", so a test that expects an error fails with a readable
// difference and does not read the error of a result that has none.
template <typename T>
std::string SessionErrorText(const Result<T>& result) {
  return result.ok() ? "(ok)" : result.error().Message();
}

// Keeps the order of Registrations(), which lets callers check the order of the tools as well as
// their presence. The plug-in id is part of each entry because two plug-ins here share the tool id
// "search".
std::vector<std::string> ToolIds(const ToolSession& session) {
  std::vector<std::string> ids;
  for (const ToolRegistration& tool : session.Registrations()) {
    ids.push_back(tool.plugin_id + "/" + tool.declaration.id);
  }
  return ids;
}

// A host whose per-call hosts answer the workspace context and count their releases.
class CountingInvocationHost : public api::ToolHost, public api::InvocationHost {
 public:
  // Answers alike for any service and arguments. The "from" value is what a test later finds in
  // the tool's output, as proof that the callback went through a host of this type.
  Result<json::Raw> Call(const Context&, std::string_view, const json::Raw&) override {
    return json::Raw(R"({"from":"session"})");
  }
  // Hands out a new object for the call but records on this one: the id goes into this object's
  // list and the release lambda captures this object. The test can therefore count on the host it
  // passed in, which has to outlive the calls it began.
  Result<api::ToolCallHost> BeginToolCall(const Context&, std::string_view plugin_id) override {
    begun.push_back(std::string(plugin_id));
    auto host = std::make_shared<CountingInvocationHost>();
    return api::ToolCallHost{.host = host, .release = [this] { ++released; }};
  }
  std::vector<std::string> begun;
  // Atomic so that the count stays right whichever thread runs the release.
  std::atomic<int> released{0};
};

class ToolSessionsTest : public ::testing::Test {
 protected:
  // The tools of acme.alpha cover the cases the tests need: the default scope, "project",
  // "global", and "both" with a time-out of 1 second. acme.beta repeats the tool id "search" to
  // show that names stay distinct across plug-ins.
  void SetUp() override {
    plugins_->Put(testing::ToolPluginRecord(
        "acme.alpha",
        {testing::FixtureTool("search"), testing::FixtureTool("in_project", "project"),
         testing::FixtureTool("in_global", "global"), testing::FixtureTool("slow", "both", 1),
         testing::FixtureTool("ask_host")},
        {{.name = "endpoint", .kind = "url"}}, testing::ToolPackageDir(dir_, "alpha")));
    plugins_->Put(testing::ToolPluginRecord("acme.beta", {testing::FixtureTool("search")}, {},
                                            testing::ToolPackageDir(dir_, "beta")));
    // Storage is bound before the save, so the endpoint lands in the in-memory settings. Tests
    // later look for that value both in the registrations and in the request a tool receives.
    configs_->BindToolStorage(settings_, secrets_);
    PLUVO_ASSERT_OK(configs_->SaveToolConfiguration("acme.alpha", {{"endpoint", "http://x.test"}}));
  }

  // The session id is fixed to "s1", so tests vary the project and the run alone. An empty project
  // opens a global session.
  Result<std::shared_ptr<ToolSession>> Open(const std::string& project, const std::string& run,
                                            std::shared_ptr<api::ToolHost> host = nullptr) {
    return sessions_.OpenTools(Context::Background(), project, "s1", run, std::move(host));
  }

  class MemorySettings final : public ToolSettings {
   public:
    // A missing key is a success that holds no value, which keeps "never set" apart from a failed
    // read.
    Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
      auto it = rows.find(std::string(key));
      if (it == rows.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    }
    Error SetAppSetting(std::string_view key, std::string_view text) override {
      rows[std::string(key)] = std::string(text);
      return Error();
    }
    std::map<std::string, std::string> rows;
  };
  class MemorySecrets final : public ToolSecrets {
   public:
    // Reports that no secret is stored, whatever the key, and Set accepts a value without keeping
    // it.
    Result<ToolSecret> Get(std::string_view) override { return ToolSecret{.source = "none"}; }
    Error Set(std::string_view, std::string_view) override { return Error(); }
  };

  // Members are destroyed in reverse order: the sessions go first, then the objects they use, and
  // last the directory that holds the tool packages. configs_ is built from plugins_, and
  // sessions_ from both, so the order also matters at construction.
  testsupport::TempDir dir_;
  std::shared_ptr<testing::FakeToolPlugins> plugins_ = std::make_shared<testing::FakeToolPlugins>();
  std::shared_ptr<ToolConfigurations> configs_ = std::make_shared<ToolConfigurations>(plugins_);
  std::shared_ptr<MemorySettings> settings_ = std::make_shared<MemorySettings>();
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  ToolSessions sessions_{plugins_, configs_};
};

// The digest part is the first 16 hex digits of the SHA-256 of the plug-in id, that is 8 of its 32
// bytes. It keeps the dot of an id out of the tool name and tells equal tool ids of different
// plug-ins apart.
TEST(ToolNameTest, CarriesADigestOfThePluginId) {
  const std::string digest = crypto::Sha256Hex("acme.alpha").substr(0, 16);
  EXPECT_EQ(ToolName("acme.alpha", "search"), "plugin_" + digest + "_search");
  EXPECT_NE(ToolName("acme.alpha", "search"), ToolName("acme.beta", "search"));
}

TEST_F(ToolSessionsTest, ScopesPluginsAndLeases) {
  Result<std::shared_ptr<ToolSession>> project = Open("p1", "run-project");
  PLUVO_ASSERT_OK(project);
  // The project session leaves out "in_global" and the global one below leaves out "in_project".
  // What remains follows the order of declaration, with acme.alpha before acme.beta.
  EXPECT_THAT(ToolIds(**project),
              ::testing::ElementsAre("acme.alpha/search", "acme.alpha/in_project",
                                     "acme.alpha/slow", "acme.alpha/ask_host", "acme.beta/search"));
  Result<std::shared_ptr<ToolSession>> global = Open("", "run-global");
  PLUVO_ASSERT_OK(global);
  EXPECT_THAT(ToolIds(**global),
              ::testing::ElementsAre("acme.alpha/search", "acme.alpha/in_global", "acme.alpha/slow",
                                     "acme.alpha/ask_host", "acme.beta/search"));
  const std::vector<ToolRegistration> tools = (*project)->Registrations();
  EXPECT_NE(tools.front().name, tools.back().name);  // the same tool id in two plug-ins
  EXPECT_EQ(tools.front().values, (ToolValueMap{{"endpoint", "http://x.test"}}));
  // Two sessions are open and each offers four acme.alpha tools, yet the count is 2: a lease
  // belongs to the session and plug-in, not to the tool.
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 2);

  (*project)->Close();
  (*global)->Close();
  (*global)->Close();
  // The global session was closed twice. Two leases minus two first closes gives 0; a second close
  // that released again would take the count past zero.
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 0);
  EXPECT_EQ(plugins_->Leases("acme.beta"), 0);

  // Disabled, not ready and updated-since-listing plug-ins contribute nothing.
  Installation beta = *plugins_->Lookup("acme.beta");
  // Lookup gave a copy, so the change takes effect with the Put that follows.
  beta.mode = std::string(kModeDisabled);
  plugins_->Put(beta);
  Installation gamma = testing::ToolPluginRecord("acme.gamma", {testing::FixtureTool("g")});
  gamma.state = std::string(kStatePending);
  plugins_->Put(gamma);
  plugins_->Put(testing::ToolPluginRecord("acme.delta", {testing::FixtureTool("d")}));
  // Makes the record found by lookup differ in version from the one that was listed, as when an
  // update lands while a session is being opened.
  plugins_->UpdateOnLookup("acme.delta", "2.0.0");
  Result<std::shared_ptr<ToolSession>> later = Open("p1", "run-later");
  PLUVO_ASSERT_OK(later);
  for (const std::string& id : ToolIds(**later))
    EXPECT_THAT(id, ::testing::StartsWith("acme.alpha/"));
  // A plug-in that is dropped during opening must not leave a lease behind, or its package could
  // never be replaced.
  EXPECT_EQ(plugins_->Leases("acme.delta"), 0);
}

TEST_F(ToolSessionsTest, OneSessionPerRun) {
  // The session id is empty here and the request is refused, whereas an empty project is a valid
  // global scope.
  EXPECT_EQ(SessionErrorText(sessions_.OpenTools(Context::Background(), "p1", "", "r", nullptr)),
            "Agent tool scope is required");
  Result<std::shared_ptr<ToolSession>> first = Open("p1", "r1");
  PLUVO_ASSERT_OK(first);
  // Project, session and run all match the open session, so the second opening is refused.
  EXPECT_EQ(SessionErrorText(Open("p1", "r1")), "Agent tool run unavailable");
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 1);  // the refused session gave its leases back

  // A lookup has to match project, session and run together. The three lookups below change one
  // part at a time and get a null pointer, not an error.
  EXPECT_EQ(sessions_.ToolSession("p1", "s1", "r1"), *first);
  EXPECT_EQ(sessions_.ToolSession("p1", "s2", "r1"), nullptr);
  EXPECT_EQ(sessions_.ToolSession("", "s1", "r1"), nullptr);
  EXPECT_EQ(sessions_.ToolSession("p1", "s1", "r2"), nullptr);

  (*first)->Close();
  // Closing takes the session out of the lookup and frees its run id, so the same run can be
  // opened again.
  EXPECT_EQ(sessions_.ToolSession("p1", "s1", "r1"), nullptr);
  Result<std::shared_ptr<ToolSession>> again = Open("p1", "r1");
  PLUVO_EXPECT_OK(again);
}

TEST_F(ToolSessionsTest, ExecuteRunsTheToolProcess) {
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  const std::string search = ToolName("acme.alpha", "search");
  Result<api::ToolResult> result =
      (*session)->Execute(Context::Background(), search, json::Raw(R"({"query":"cats"})"));
  PLUVO_ASSERT_OK(result);
  const nlohmann::json answer = nlohmann::json::parse(result->text);
  // The request carries the plain tool id "search" although the caller used the derived name, and
  // the session adds the scope and the configured values to the caller's arguments.
  EXPECT_EQ(answer["request"]["input"], nlohmann::json::parse(R"({"id": "search",
      "arguments": {"query": "cats"}, "scope": {"projectId": "p1", "sessionId": "s1",
      "runId": "r1"}, "values": {"endpoint": "http://x.test"}})"));
  // Without declared host services the request has no "host" entry at all, not even a false one.
  EXPECT_FALSE(answer["request"].contains("host"));

  // Valid JSON of the wrong type: the schema wants a string for "query", so the number 1 is
  // refused.
  EXPECT_EQ(SessionErrorText(
                (*session)->Execute(Context::Background(), search, json::Raw(R"({"query":1})"))),
            "tool input does not match its schema");
  EXPECT_EQ(SessionErrorText(
                (*session)->Execute(Context::Background(), "plugin_x_search", json::Raw("{}"))),
            "Agent tool not available in this run");
  // The tool declares no host services: its host callback has nowhere to go.
  EXPECT_EQ(SessionErrorText((*session)->Execute(
                Context::Background(), ToolName("acme.alpha", "ask_host"), json::Raw("{}"))),
            "invalid host callback");

  // A tool of a plug-in that can no longer be leased fails with the lease's error.
  Installation beta = *plugins_->Lookup("acme.beta");
  // The session was opened while acme.beta was enabled and is still open. The failure below shows
  // that a call depends on the plug-in's present mode and not just on the lease taken at opening.
  beta.mode = std::string(kModeDisabled);
  plugins_->Put(beta);
  EXPECT_EQ(SessionErrorText((*session)->Execute(Context::Background(),
                                                 ToolName("acme.beta", "search"), json::Raw("{}"))),
            ErrInstallFirst().Message());
  // Only the session's own lease is left after one successful and several failed calls. A call
  // that kept its lease would raise the count to 2.
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 1);
}

TEST_F(ToolSessionsTest, DeclaredHostServicesGetAPerCallRestrictedHost) {
  Installation alpha = *plugins_->Lookup("acme.alpha");
  // This declaration is the difference from the previous test, where the same "ask_host" tool
  // fails with "invalid host callback".
  alpha.manifest.contributions->agent->tools->host_services = {"workspace-files@1"};
  plugins_->Put(alpha);
  auto host = std::make_shared<CountingInvocationHost>();
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1", host);
  PLUVO_ASSERT_OK(session);
  Result<api::ToolResult> result = (*session)->Execute(
      Context::Background(), ToolName("acme.alpha", "ask_host"), json::Raw("{}"));
  PLUVO_ASSERT_OK(result);
  const nlohmann::json answer = nlohmann::json::parse(result->text);
  EXPECT_EQ(answer["request"]["host"], true);
  // The output is what CountingInvocationHost::Call returns, wrapped together with a protocol
  // number before it reaches the tool.
  EXPECT_EQ(answer["host"], nlohmann::json::parse(R"({"protocol": 1,
      "output": {"from": "session"}})"));
  // One execution begins one per-call host, for the plug-in that owns the tool, and gives it back
  // exactly once by the time Execute has returned.
  EXPECT_THAT(host->begun, ::testing::ElementsAre("acme.alpha"));
  EXPECT_EQ(host->released.load(), 1);
}

TEST_F(ToolSessionsTest, DeclaredTimeoutEndsTheCall) {
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  const std::string slow = ToolName("acme.alpha", "slow");
  // Declared with a one-second time-out; the tool never answers by itself.
  Result<api::ToolResult> timed_out =
      (*session)->Execute(Context::Background(), slow, json::Raw("{}"));
  // The caller's context has no deadline, so this error can come only from the limit declared for
  // the tool.
  EXPECT_TRUE(!timed_out.ok() && Is(timed_out.error(), ErrDeadlineExceeded()))
      << SessionErrorText(timed_out);

  // A timed-out call gives its lease back; the remaining one is the session's.
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 1);
}

TEST_F(ToolSessionsTest, CloseWaitsForARunningCall) {
  // A built-in executor that holds the call until its context ends, then finishes.
  std::atomic<bool> started{false};
  // Set as the executor's last step, so it tells whether the call had really ended when Close
  // returned.
  std::atomic<bool> finished{false};
  // The executor captures the two flags by reference, so the thread that runs the call must be
  // joined before this test returns.
  plugins_->SetExecutor(
      "acme.beta", std::make_shared<api::ToolExecutorFunc>(
                       [&](const Context& ctx, const api::ToolRequest&) -> Result<api::ToolResult> {
                         started = true;
                         // Blocks until the call's context ends. The caller passes a background
                         // context, so the cancellation has to come from the session being closed.
                         ctx.Wait();
                         finished = true;
                         return ctx.Err();
                       }));
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  // Starts as an error so that a call that never ran shows up as "not run" in the failure text.
  Result<api::ToolResult> closed_call = Error("not run");
  std::thread call([&] {
    closed_call = (*session)->Execute(Context::Background(), ToolName("acme.beta", "search"),
                                      json::Raw("{}"));
  });
  // Close must not come before the call is inside the executor. Otherwise Execute would be refused
  // with "Agent tool run ended" and nothing would be waited for.
  ASSERT_TRUE(testsupport::Eventually([&] { return started.load(); }));
  (*session)->Close();
  // Checked before the join, because after it the flag would be true even if Close had returned
  // too early.
  EXPECT_TRUE(finished.load());
  call.join();
  EXPECT_TRUE(!closed_call.ok() && Is(closed_call.error(), ErrCanceled()))
      << SessionErrorText(closed_call);
  // A closed session object can still be held and called: it answers with an error, and the leases
  // are already gone.
  EXPECT_EQ(SessionErrorText((*session)->Execute(Context::Background(),
                                                 ToolName("acme.beta", "search"), json::Raw("{}"))),
            "Agent tool run ended");
  EXPECT_EQ(plugins_->Leases("acme.beta"), 0);
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 0);
}

TEST_F(ToolSessionsTest, BuiltinExecutorsRunIsolated) {
  plugins_->SetExecutor(
      "acme.beta", std::make_shared<api::ToolExecutorFunc>(
                       [](const Context&, const api::ToolRequest& r) -> Result<api::ToolResult> {
                         if (r.arguments.text() == R"({"query":"boom"})") {
                           // An exception from an in-process executor must not leave Execute. It
                           // becomes an error that names the plug-in, and the exception's own text
                           // "broken" does not appear in it.
                           throw std::runtime_error("broken");
                         }
                         return api::ToolResult{.text = "built-in " + r.id};
                       }));
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  const std::string search = ToolName("acme.beta", "search");
  Result<api::ToolResult> result =
      (*session)->Execute(Context::Background(), search, json::Raw(R"({"query":"x"})"));
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(result->text, "built-in search");
  EXPECT_EQ(SessionErrorText((*session)->Execute(Context::Background(), search,
                                                 json::Raw(R"({"query":"boom"})"))),
            "plugin acme.beta failed during tool execution");
}

TEST_F(ToolSessionsTest, MCPServersJoinTheSessionUntilClose) {
  Installation beta = *plugins_->Lookup("acme.beta");
  // One server per case for a session in project "p1": a matching scope, a server that fails to
  // start, and a scope that does not match.
  beta.manifest.contributions->agent->tools->mcp = {
      {.id = "files", .scope = "project", .timeout_seconds = 5},
      {.id = "broken", .scope = "both", .timeout_seconds = 5},
      {.id = "outside", .scope = "global", .timeout_seconds = 5}};
  plugins_->Put(beta);
  // Lives in the test body because the stop callbacks still append to it when the session closes.
  std::vector<std::string> events;
  sessions_.BindMCPTools([&](const Context&, const api::AgentMCPServer& server, const ToolValueMap&,
                             const Installation& record) -> Result<MCPTools> {
    events.push_back("open " + server.id);
    // One failing server does not fail the opening: the session below still opens, with the tools
    // of the others.
    if (server.id == "broken") return Error("server did not start");
    ToolRegistration tool{
        .name = ToolName(record.manifest.id, "mcp_" + server.id),
        .plugin_id = record.manifest.id,
        .declaration = testing::FixtureTool("mcp_" + server.id),
        .input_schema = json::Raw(R"({"type":"object"})"),
        .executor =
            std::make_shared<api::ToolExecutorFunc>([](const Context&, const api::ToolRequest& r) {
              return Result<api::ToolResult>(api::ToolResult{.text = r.arguments.text()});
            })};
    // The id is copied into the callback, since `server` is a reference parameter and the callback
    // runs long after this function has returned.
    return MCPTools{.tools = {tool},
                    .stop = [&events, id = server.id] { events.push_back("stop " + id); }};
  });
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  // "outside" has global scope and is never opened in a project session, while "broken" was tried
  // once.
  EXPECT_THAT(events, ::testing::ElementsAre("open files", "open broken"));
  EXPECT_THAT(ToolIds(**session), ::testing::Contains("acme.beta/mcp_files"));
  const std::string files = ToolName("acme.beta", "mcp_files");
  // The server checks MCP arguments itself: any JSON passes, the declared input is not used.
  Result<api::ToolResult> result =
      (*session)->Execute(Context::Background(), files, json::Raw(R"({"query":1})"));
  PLUVO_ASSERT_OK(result);
  // The text arrives unchanged, and a number is accepted for "query" although the process tool
  // above refuses the same input.
  EXPECT_EQ(result->text, R"({"query":1})");
  EXPECT_EQ(SessionErrorText((*session)->Execute(Context::Background(), files, json::Raw("{"))),
            "invalid MCP arguments");
  // Well-formed JSON that is too long: the limit in x characters plus two quotes makes the limit
  // plus 2 bytes, so size alone is the reason for the refusal.
  EXPECT_EQ(SessionErrorText((*session)->Execute(
                Context::Background(), files,
                json::Raw("\"" + std::string(api::kMaxToolInputBytes, 'x') + "\""))),
            "invalid MCP arguments");
  (*session)->Close();
  // Stop runs for the server that started; "broken" never returned a stop callback.
  EXPECT_THAT(events, ::testing::ElementsAre("open files", "open broken", "stop files"));
}

TEST_F(ToolSessionsTest, PackageManagerShutdown) {
  ToolHooks hooks;
  // Fills the table through which a package manager reaches the sessions; the test then plays the
  // manager's part and calls the entries itself.
  sessions_.FillHooks(&hooks);
  Result<std::shared_ptr<ToolSession>> session = Open("p1", "r1");
  PLUVO_ASSERT_OK(session);
  std::vector<ToolSessionHandle> handles = hooks.tool_sessions();
  ASSERT_EQ(handles.size(), 1u);
  // Cancelling ends the run for new calls but releases nothing yet, which is why shutdown has both
  // a cancel and a close step.
  handles[0].cancel();
  EXPECT_EQ(SessionErrorText((*session)->Execute(
                Context::Background(), ToolName("acme.alpha", "search"), json::Raw("{}"))),
            "Agent tool run ended");
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 1);  // kept until the session closes
  handles[0].close();
  hooks.wait_tool_opening();
  EXPECT_EQ(plugins_->Leases("acme.alpha"), 0);
  // After the shutdown sequence even a run id that was never used is refused.
  EXPECT_EQ(SessionErrorText(Open("p1", "r2")), "Agent tool host is closing");
}

// Over the package manager itself: a built-in plug-in's tools run by its executor, and the
// package manager's shutdown ends the open sessions through the hooks.
TEST(ToolSessionsPackageManagerTest, BuiltinToolsAndShutdown) {
  BuiltinRegistration builtin{
      .manifest =
          testing::ToolPluginRecord("tools.builtin", {testing::FixtureTool("lookup")}).manifest,
      .executor = std::make_shared<api::ToolExecutorFunc>(
          [](const Context&, const api::ToolRequest& r) -> Result<api::ToolResult> {
            // Puts the run id in the answer to show that the scope given to OpenTools reaches an
            // in-process executor.
            return api::ToolResult{.text = "looked up in run " + r.scope.run_id};
          })};
  builtin.manifest.requires_ = generationengine::pluginrpc::HostRequirements{
      .rpc = 1, .services = {"agent-tools@1", "capabilities@1"}};
  builtin.manifest.ui.reset();
  builtin.manifest.capabilities = {"agent"};
  builtin.manifest.entrypoint.clear();  // a built-in runs in the host
  testsupport::TempDir dir;
  std::unique_ptr<Service> manager = NewRegistry(dir.path(), "", false, {builtin});
  PLUVO_ASSERT_OK(manager->Bind([](const Installation&) { return Error(); }));
  ASSERT_TRUE(manager->Installed("tools.builtin"));

  // The same registrations go to the manager, which lists the plug-in, and to this view, through
  // which the sessions reach its executor.
  std::shared_ptr<ToolPlugins> plugins = ToolPluginsOf(*manager, {builtin});
  ToolSessions sessions(plugins, std::make_shared<ToolConfigurations>(plugins));
  ToolHooks hooks;
  sessions.FillHooks(&hooks);
  // Bound before anything is opened, so that the manager's Close can find the sessions and end
  // them.
  manager->BindToolHooks(hooks);

  Result<std::shared_ptr<ToolSession>> session =
      sessions.OpenTools(Context::Background(), "", "s1", "r1", nullptr);
  PLUVO_ASSERT_OK(session);
  const std::string lookup = ToolName("tools.builtin", "lookup");
  Result<api::ToolResult> result =
      (*session)->Execute(Context::Background(), lookup, json::Raw("{}"));
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(result->text, "looked up in run r1");

  // The session is not closed by the test: the checks below hold only if the manager ended it
  // through the hooks.
  PLUVO_ASSERT_OK(manager->Close(Context::Background()));
  EXPECT_EQ(SessionErrorText((*session)->Execute(Context::Background(), lookup, json::Raw("{}"))),
            "Agent tool run ended");
  EXPECT_EQ(sessions.ToolSession("", "s1", "r1"), nullptr);
  EXPECT_EQ(SessionErrorText(sessions.OpenTools(Context::Background(), "", "s1", "r2", nullptr)),
            "Agent tool host is closing");
}

}  // namespace
}  // namespace pluvo::service::pluginstore
