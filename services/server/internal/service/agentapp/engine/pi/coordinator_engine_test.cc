/*
 * Runs the coordinator's pi engine behind a router, with a local chat server playing the model,
 * and checks the helpers around it directly. The engine tests share one pattern: a plan is
 * registered in the fixture's registry, a request with matching ids and capabilities goes to the
 * router, and the result, the recorded checkpoints and the requests that reached the chat server
 * are compared. An empty request list on that server is the proof that a run failed before the
 * model was called. The later tests need no fixture and call plan validation, the environment
 * merge and the checkpoint wrapper on plain values.
 */
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "packages/agent/prompt_plan.h"
#include "packages/agent/testing/recording_control.h"
#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine_test_support.h"
#include "services/server/internal/service/agentapp/engine/pi/session_preparer.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::engine::pi {
namespace {

namespace fs = std::filesystem;
using agent::agenttest::RecordingControl;
using agentpi::agentpitest::ChatServer;
using ::testing::HasSubstr;
using ::testing::Not;

using coordinatortest::Cap;
using coordinatortest::CoordinatorPiEngineTest;

TEST_F(CoordinatorPiEngineTest, ARunThroughTheRouterReachesRealPiAndSucceeds) {
  ChatServer server({ChatServer::Text("Hello from pi")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  // Both variables are captured by reference in the engine's configuration, so they are declared
  // before the router and outlive it.
  std::vector<std::string> connections;
  bool connection_released = false;
  PI_ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<pluvo::agent::Engine> router,
      Router(resolve, [&](CoordinatorPiEngineConfig& config) {
        // The returned function is the release: the run must call it when done, which the flag
        // shows, and the recorded ids show which connection was reserved and how often.
        config.acquire_connection = [&](const std::string& id) -> Result<std::function<void()>> {
          connections.push_back(id);
          return std::function<void()>([&] { connection_released = true; });
        };
      }));
  CoordinatorRunPlan plan = Plan();
  bool released = false;
  // Registered with the plan, this callback has to have fired by the time Run returns.
  plan.release_files = [&released] { released = true; };
  // The resource is expected again as the first entry of productResources in the metadata of the
  // recorded checkpoints.
  plan.request.resources = {{.id = "doc-1", .kind = "document", .name = "Brief"}};
  ASSERT_TRUE(plans_->Register(plan).ok());

  // A TIFF attachment, which the model cannot read, goes to pi as a JPEG preview.
  const std::string tiff = dir_.Join("scan.tiff");
  const std::string bytes = TinyTIFF();
  std::ofstream(tiff, std::ios::binary) << bytes;
  // The capabilities must come in the plan's order; the same two swapped are refused as a
  // capability set mismatch.
  pluvo::agent::RunRequest request = Request({Cap("studio.read"), Cap("studio.write")});
  // The storage key is the path of the file just written, and the size is taken from the same
  // bytes, so the attachment describes a file that really exists.
  request.attachments = {{.id = "att-1",
                          .name = "scan.tiff",
                          .mime_type = "image/tiff",
                          .size_bytes = static_cast<int64_t>(bytes.size()),
                          .kind = "image",
                          .storage_key = tiff}};
  PI_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                          router->Run(Context::Background(), std::move(request), sink_));
  ASSERT_TRUE(result.final_message.has_value());
  EXPECT_EQ(result.final_message->content, "Hello from pi");
  ASSERT_TRUE(result.binding.has_value());
  EXPECT_EQ(result.binding->engine_id, "pi");
  EXPECT_EQ(result.binding->runtime_route, "official");
  EXPECT_TRUE(released);
  // Comparing the whole list also rules out a second reservation during the run.
  EXPECT_EQ(connections, std::vector<std::string>{"loop"});
  EXPECT_TRUE(connection_released);

  std::lock_guard lock(control_->mu);
  // Without this check the loop below would pass when no checkpoint was recorded at all.
  ASSERT_FALSE(control_->checkpoints.empty());
  for (const auto& checkpoint : control_->checkpoints) {
    EXPECT_EQ(checkpoint.binding.runtime_route, "official");
    nlohmann::json meta = nlohmann::json::parse(checkpoint.metadata.text());
    EXPECT_EQ(meta["productResources"][0]["id"], "doc-1");
    // The plan carries no prepared history, so the key must be absent rather than present with
    // empty values.
    EXPECT_FALSE(meta.contains("historyBootstrap"));
  }
  // pi ran with the run's temporary directory inside the project's session directory.
  EXPECT_TRUE(fs::is_directory(PiEngineTemporaryDir(plan.request)));
  // Asserted before the first request is indexed. One answer was scripted and exactly one request
  // is expected to use it.
  ASSERT_EQ(server.Requests().size(), 1u);
  // The attachment went in as image/tiff, so a JPEG data URL in the request body shows that the
  // preview was sent to the model.
  EXPECT_THAT(server.Requests()[0].dump(), HasSubstr("data:image/jpeg;base64,"));
  // The run gave the preview's lease back: a cache cleanup may take the directory.
  const std::string previews = PiEngineTemporaryDir(plan.request) + "/agent-visual-inputs";
  // The directory must exist first; otherwise the cleanup check that follows would say nothing
  // about a lease.
  EXPECT_TRUE(fs::is_directory(previews));
  EXPECT_TRUE(platform::filecache::TryCleanup(previews).ok());
}

TEST_F(CoordinatorPiEngineTest, ASilentModelFailsTheRunAfterTheConfiguredIdleLimit) {
  ChatServer server({ChatServer::Silent()});
  // The second argument is the idle limit, and it comes back in the error text: a limit of one
  // second gives "for 1 second".
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server, std::chrono::seconds(1)));
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router, Router(resolve));
  ASSERT_TRUE(plans_->Register(Plan()).ok());
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "模型请求失败，请检查所选连接 / Model request failed; check the selected connection: "
            "the model sent nothing for 1 second");
  // The request did reach the model, and the idle failure was not followed by another attempt.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CoordinatorPiEngineTest, RunsThatMayNotStartFailBeforePiStarts) {
  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  // This is the order the plan expects. Cases that are meant to fail later use it, so that the
  // capability check does not stop them first.
  const std::vector<pluvo::agent::Capability> ordered = {Cap("studio.read"), Cap("studio.write")};
  struct Case {
    std::string name;
    std::function<void(CoordinatorRunPlan&)> plan;
    std::function<void(CoordinatorPiEngineConfig&)> engine;
    std::vector<pluvo::agent::Capability> capabilities;
    std::string error;
  } cases[] = {
      {"capabilities in another order",
       nullptr,
       nullptr,
       {Cap("studio.write"), Cap("studio.read")},
       "validating Coordinator Pi Run plan: capability set mismatch"},
      {"an account run without authorization",
       [](CoordinatorRunPlan& p) { p.request.owner_account_id = "acct"; }, nullptr, ordered,
       "run authorization unavailable"},
      {"a refused account run",
       [](CoordinatorRunPlan& p) {
         p.request.owner_account_id = "acct";
         p.authorize = [](const Context& ctx) {
           // The text depends on the account found in the context. "account suspended" can only
           // appear if the engine bound the plan's owner to the context before it asked for
           // authorization; otherwise the case would report "no account".
           return domain::AccountID(ctx) == "acct" ? Error("account suspended")
                                                   : Error("no account");
         };
       },
       nullptr, ordered, "account suspended"},
      {"a failing process configuration", nullptr,
       [](CoordinatorPiEngineConfig& c) {
         c.process_config =
             [](const Context&,
                const agentcontracts::AgentRunRequest&) -> Result<PiEngineProcessConfig> {
           // The engine keeps the resolver's message and puts its own step in front of it, as the
           // expected text shows.
           return Error("bundled Pi runtime is unavailable");
         };
       },
       ordered, "resolving Pi process config: bundled Pi runtime is unavailable"},
      {"an empty executable", nullptr,
       [resolve](CoordinatorPiEngineConfig& c) {
         c.process_config =
             [resolve](const Context& ctx,
                       const agentcontracts::AgentRunRequest& r) -> Result<PiEngineProcessConfig> {
           // The real resolver runs first, so the configuration is complete except for the one
           // field changed next.
           PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig config, resolve(ctx, r));
           // Two spaces rather than an empty string: an executable made only of blanks has to be
           // reported as empty too.
           config.executable = "  ";
           return config;
         };
       },
       ordered, "resolving Pi process config: executable is empty"},
      {"a bad capability variable",
       [](CoordinatorRunPlan& p) {
         // The hyphen makes the name invalid. The variable comes from the plan's capabilities, so
         // the error appears while the process environment is built, after the process
         // configuration was resolved.
         p.capabilities.environment = {{"BAD-NAME", "x"}};
       },
       nullptr, ordered, "resolving Pi process environment: invalid environment variable name"},
  };
  for (const Case& c : cases) {
    // The engine's configuration differs between cases, so each case builds its own router over
    // the shared plan registry.
    PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router,
                            Router(resolve, c.engine));
    CoordinatorRunPlan plan = Plan();
    if (c.plan) c.plan(plan);
    // Drops the plan of the previous case, so the run can only find the one registered next.
    plans_->Clear();
    ASSERT_TRUE(plans_->Register(plan).ok()) << c.name;
    Result<pluvo::agent::RunResult> result =
        router->Run(Context::Background(), Request(c.capabilities), sink_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().Message(), c.error) << c.name;
  }
  // One server is shared by all the cases, so this single check covers every one of them.
  EXPECT_TRUE(server.Requests().empty());
  // Each of these two calls leaves out one required dependency and supplies the other, so the
  // message must name the missing one.
  EXPECT_EQ(NewCoordinatorPiEngine({.process_config = resolve}).error().Message(),
            "creating Coordinator Pi engine: Run plan registry is nil");
  EXPECT_EQ(NewCoordinatorPiEngine({.run_plans = plans_}).error().Message(),
            "creating Coordinator Pi engine: process config provider is nil");
}

TEST_F(CoordinatorPiEngineTest, APreparedHistoryIsSharedAndAnEditedOneFailsTheRun) {
  // A weave session with two turns moves to pi.
  pluvo::agent::Session session;
  session.id = pluvo::agent::SessionID("s1");
  session.project_id = pluvo::agent::ProjectID("p1");
  session.status = "active";
  session.revision = 4;
  session.engine_binding = pluvo::agent::EngineBinding{
      .engine_id = "weave", .session_id = "w-1", .instruction_digest = "d1"};
  chat::AgentChatStateResponse chat;
  chat.project_id = "p1";
  chat.session_id = "s1";
  // Three messages become two in the snapshot: " Hi " is trimmed to "Hi", the commentary is left
  // out and the final answer is kept.
  chat.messages = {{.id = "m1", .turn_id = "t1", .role = "user", .content = " Hi ", .status = ""},
                   {.id = "m2",
                    .turn_id = "t1",
                    .role = "assistant",
                    .content = "thinking",
                    .phase = "commentary",
                    .status = "complete"},
                   {.id = "m3",
                    .turn_id = "t1",
                    .role = "assistant",
                    .content = "Hello",
                    .phase = "final_answer",
                    .status = "complete"}};
  const std::string sessions = dir_.Join("sessions");
  SessionPreparationDependencies deps;
  // The project id is ignored here: session s1 maps to sessions/s1 under the test's temporary
  // directory.
  deps.session_directory = [sessions](std::string_view,
                                      std::string_view id) -> Result<std::string> {
    return sessions + "/" + std::string(id);
  };
  deps.load_chat = [chat](std::string_view,
                          std::string_view) -> Result<chat::AgentChatStateResponse> {
    return chat;
  };
  deps.load_session = [session](const Context&, std::string_view,
                                std::string_view) -> Result<pluvo::agent::Session> {
    return session;
  };
  auto preparer = NewPiSessionPreparer(deps);
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation first, preparer->Prepare(Context(), session));
  // Preparing the unchanged session a second time must lead to the same snapshot, with equal path
  // and digest, not to a second file.
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation second, preparer->Prepare(Context(), session));
  PI_ASSERT_OK_AND_ASSIGN(RunHistory a, first.prepare_run(Context()));
  PI_ASSERT_OK_AND_ASSIGN(RunHistory b, second.prepare_run(Context()));
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_TRUE(a.allow_missing);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(a.path).parent_path())) {
    files.push_back(e.path().filename());
  }
  // Listing the whole directory also shows that no temporary file was left beside the snapshot.
  // The file's name is the preparation id, which is the new binding's session id as well.
  EXPECT_EQ(files, std::vector<std::string>{PiPreparationID(session) + ".json"});
  EXPECT_THAT(a.bootstrap,
              HasSubstr(R"({"messages":[{"role":"user","content":"Hi"},)"
                        R"({"role":"assistant","content":"Hello"}],"truncated":false})"));
  ASSERT_TRUE(first.rebind.has_value());
  EXPECT_EQ(first.rebind->next.engine_id, "pi");
  EXPECT_EQ(first.rebind->next.session_id, PiPreparationID(session));
  EXPECT_EQ(preparer->PreparedEngine(session), "pi");

  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router, Router(resolve));
  CoordinatorRunPlan plan = Plan();
  // The plan carries the history as text, path and digest. The text stays untouched below; only
  // the file at the path changes, so it no longer matches the digest.
  plan.request.history_bootstrap = a.bootstrap;
  plan.request.history_bootstrap_path = a.path;
  plan.request.history_bootstrap_digest = a.digest;
  ASSERT_TRUE(plans_->Register(plan).ok());
  ::chmod(a.path.c_str(), 0600);
  // The mode is set to owner read and write first so that the append can open the file. One
  // trailing space leaves JSON with the same meaning but changes its bytes, which is enough to
  // fail the run. The temporary stream closes at the end of the statement, so the edit is on disk
  // before the run starts.
  std::ofstream(a.path, std::ios::app) << " ";
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "prepared history snapshot changed");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CoordinatorPiPlanTest, PlanChecksInOrder) {
  CoordinatorRunPlan base;
  base.request.session_id = "s1";
  base.request.run_id = "r1";
  base.request.working_dir = "/work";
  pluvo::agent::RunRequest request;
  request.project_id = pluvo::agent::ProjectID("global");
  request.session_id = pluvo::agent::SessionID("s1");
  request.run_id = pluvo::agent::RunID("r1");
  EXPECT_TRUE(ValidateCoordinatorPiRunPlan(request, base).ok()) << "empty project is global";
  struct Case {
    std::string name;
    // A case may change either side. With a blank run id the ids also differ from the plan's "r1",
    // yet the required-id error wins, so that check comes first. A binding only in the plan reads
    // as "changed", one only in the request as "unexpected".
    std::function<void(CoordinatorRunPlan&, pluvo::agent::RunRequest&)> change;
    std::string error;
  } cases[] = {
      {"blank run", [](auto&, auto& r) { r.run_id = pluvo::agent::RunID(" "); },
       "session and run ids are required"},
      {"other session", [](auto& p, auto&) { p.request.session_id = "s2"; }, "identity mismatch"},
      {"binding lost",
       [](auto& p, auto&) { p.request.engine_binding = agentcontracts::AgentEngineBindingState{}; },
       "engine binding changed"},
      {"binding appeared",
       [](auto&, auto& r) { r.binding = pluvo::agent::EngineBinding{.engine_id = "pi"}; },
       "unexpected engine binding"},
      {"project", [](auto& p, auto&) { p.request.project_id = "p9"; }, "project scope mismatch"},
      {"relative dir", [](auto& p, auto&) { p.request.working_dir = "work"; },
       "working directory must be absolute"},
      {"empty dir", [](auto& p, auto&) { p.request.working_dir = " "; },
       "working directory must be absolute"},
      {"extra capability", [](auto&, auto& r) { r.capabilities = {Cap("a")}; },
       "capability set mismatch"},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case's change from leaking into the next.
    CoordinatorRunPlan plan = base;
    pluvo::agent::RunRequest r = request;
    c.change(plan, r);
    EXPECT_EQ(ValidateCoordinatorPiRunPlan(r, plan).Message(),
              "validating Coordinator Pi Run plan: " + c.error)
        << c.name;
  }
}

TEST(CoordinatorPiPlanTest, EnvironmentMerge) {
  // The first PATH takes "/c" in its place and the second is dropped. "X", which has no equals
  // sign, passes through unchanged. A and B are new and follow in name order, although B is listed
  // first.
  PI_ASSERT_OK_AND_ASSIGN(std::vector<std::string> merged,
                          MergePiEngineEnvironment({"PATH=/a", "X", "HOME=/h", "PATH=/b"},
                                                   {{"PATH", "/c"}, {"B", "1"}, {"A", "2"}}));
  EXPECT_EQ(merged, (std::vector<std::string>{"PATH=/c", "X", "HOME=/h", "A=2", "B=1"}));
  // A leading digit, a hyphen and an empty name are each refused.
  for (std::string bad : {"1A", "A-B", ""}) {
    EXPECT_EQ(MergePiEngineEnvironment({}, {{bad, "v"}}).error().Message(),
              "invalid environment variable name")
        << bad;
  }
  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
  // would end after "x". This error names the variable, unlike the one for a bad name.
  EXPECT_EQ(MergePiEngineEnvironment({}, {{"A", std::string("x\0y", 3)}}).error().Message(),
            "environment variable A contains a NUL byte");
}

TEST(CoordinatorPiPlanTest, ACheckpointWithoutResourcesOrHistoryOnlyGetsTheRoute) {
  auto inner = std::make_shared<RecordingControl>();
  // Empty resources and an empty history path and digest mean there is nothing to add to the
  // metadata.
  auto plain = NewRoutedRunControl(inner, "custom", {}, "", "");
  pluvo::agent::EngineCheckpoint checkpoint;
  checkpoint.binding = {.engine_id = "pi", .session_id = "x", .runtime_route = "old"};
  checkpoint.metadata = json::Raw(R"({"z":1,  "a":2})");
  ASSERT_TRUE(plain->Checkpoint(Context(), checkpoint).ok());
  auto history = NewRoutedRunControl(inner, "custom", {}, "/h.json", "abc");
  // The same checkpoint goes through a second wrapper around the same inner control, so the two
  // recorded entries differ only by what each wrapper did.
  ASSERT_TRUE(history->Checkpoint(Context(), checkpoint).ok());
  ASSERT_EQ(inner->checkpoints.size(), 2u);
  EXPECT_EQ(inner->checkpoints[0].binding.runtime_route, "custom");
  // The double space survives, which shows that metadata with nothing to add is passed on byte for
  // byte and not parsed and written again.
  EXPECT_EQ(inner->checkpoints[0].metadata.text(), R"({"z":1,  "a":2})");
  // Adding the history rewrites the object: the keys come out sorted, a before historyBootstrap
  // before z, and the original spacing is gone.
  EXPECT_EQ(inner->checkpoints[1].metadata.text(),
            R"({"a":2,"historyBootstrap":{"path":"/h.json","sha256":"abc"},"z":1})");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
