// The agent module's start over a real coordinator state store and selection service, on a
// SQLite file and on the PostgreSQL test server: the degraded start, a start refused by its
// engine, and a restart that recovers a cut-off run and cancels its pending cards.
#include "services/server/internal/app/agent/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/agentapp/application_test_support.h"
#include "services/server/internal/service/agentapp/prompts/instruction.h"

namespace pluvo::app::agentmodule {
namespace {

namespace ag = ::pluvo::agent;
namespace svc = ::pluvo::service::agentapp;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Starts agent modules against one test database and a scripted engine, then checks what they
// register, expose and leave in the stores. SetUp prepares a project row, the coordinator store
// and the selection service; Dependencies hands those same objects to each module, so a second
// module started in a test sees what the first one stored. The engine's script waits on gate_,
// which opens in TearDown, so a run stays unfinished while the test body lasts. TearDown then
// closes the registered resources in reverse order and releases the modules before the database
// fixture goes.
class AgentModuleTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // The base SetUp can skip the test or fail fatally, and that does not stop this override;
    // without the check the insert below would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                              "created_at, updated_at) VALUES ('p1', 'P', 'p1', "
                              "'document-db-v1', ?, ?)",
                              Time::FromUnix(1714550400), Time::FromUnix(1714550400))
                        .error());
    state_ = std::make_shared<repository::agents::AgentCoordinatorStateStore>(db_);
    selections_ = service::selections::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
    engine_->SetScript([this](const Context& ctx, ag::RunRequest&, ag::EventSink&) {
      gate_.Wait(ctx);
      return Result<ag::RunResult>(ag::RunResult{});
    });
  }
  void TearDown() override {
    // Opened before the closers run, since closing the agent scope while a script still waits on
    // the gate could hold up the teardown.
    gate_.Open();
    // Released last-first, as the host does.
    for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) {
      PLUVO_EXPECT_OK((*it)(Context::Background()));
    }
    closers_.clear();
    modules_.clear();
    RegistryDatabaseTest::TearDown();
  }

  svc::engine::Backend ScriptedBackend() {
    svc::engine::Backend backend = svc::testing::TestBackend();
    // Hands out the one engine_ whatever dependencies it is given, so both modules of the restart
    // test share the script set in SetUp.
    backend.new_engine = [engine = engine_](const svc::engine::EngineDependencies&)
        -> Result<std::shared_ptr<ag::Engine>> { return std::shared_ptr<ag::Engine>(engine); };
    return backend;
  }

  // Leaves run_leases unset, so a starting module takes a run stored as running for a cut-off one,
  // which the restart test relies on.
  ModuleDependencies Dependencies() {
    return {
        .coordinator_state = state_,
        .selections = selections_,
        .publish_persisted = [](service::agentcontracts::AgentEvent) { return Error(); },
        .append_event_once = [](service::agentcontracts::AgentEvent e)
            -> Result<std::pair<service::agentcontracts::AgentEvent, bool>> {
          return std::make_pair(std::move(e), true);
        },
        .workspace =
            svc::AgentApplicationWorkspace{
                .dir = [this] { return dir_.path(); },
                .project_dir = [this](std::string_view p) -> Result<std::string> {
                  return dir_.path() + "/" + std::string(p);
                }},
        .load_system_prompt =
            [](const Context& c, const service::agentcontracts::AgentRunRequest& run) {
              return svc::prompts::Load(c, !run.project_id.empty(), 0);
            },
        .build_context_segments = [](const Context&,
                                     const service::agentcontracts::AgentRunRequest&)
            -> Result<std::vector<ag::PromptSegment>> { return std::vector<ag::PromptSegment>{}; }};
  }

  // Starts a module; every resource it registers is kept for TearDown.
  std::pair<std::shared_ptr<Module>, Error> StartModule(ModuleOptions options,
                                                        ModuleDependencies deps,
                                                        std::vector<std::string>* names = nullptr) {
    // Overwrites whatever the caller set, so two modules in one test share the workspace and
    // diagnostics directories as a restarted process would.
    options.diagnostics_dir = dir_.path() + "/diagnostics";
    options.workspace_dir = dir_.path();
    auto module = std::make_shared<Module>(std::move(options), std::move(deps));
    // Kept before Start is called, so a module whose start fails also lives until its registered
    // resources are closed.
    modules_.push_back(module);
    // Start gets ctx_ for its own work and a background context as the application's, so the root
    // scope and the dispatcher's worker do not end with ctx_; the closers end them.
    Error err =
        module->Start(ctx_, Context::Background(),
                      [&](std::string_view name, std::function<Error(const Context&)> close) {
                        if (names) names->push_back(std::string(name));
                        // The registrar accepts each resource, so the duty to close it passes to
                        // TearDown even when Start later returns an error.
                        closers_.push_back(std::move(close));
                        return Error();
                      });
    return {module, err};
  }

  // A failed or empty lookup records a test failure and yields an empty string, which equals none
  // of the expected statuses.
  std::string CardStatus(const std::string& id) {
    auto card = selections_->Get(ctx_, "p1", id);
    EXPECT_TRUE(card.ok() && card->has_value());
    return card.ok() && card->has_value() ? (*card)->status : "";
  }

  // Creates the card directly through the service, since the scripted engine asks for none, and
  // ties it to the run by its ids.
  std::string PendingCard(const std::string& session, const std::string& run) {
    auto card = selections_->Create(ctx_, "p1",
                                    {.session_id = session,
                                     .run_id = run,
                                     .kind = "pick",
                                     .title = "Pick",
                                     .options = {{"a", "", ""}, {"b", "B", ""}}});
    EXPECT_TRUE(card.ok()) << card.error().Message();
    return card.ok() ? card->id : "";
  }

  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> state_;
  std::shared_ptr<service::selections::Service> selections_;
  std::shared_ptr<ag::agenttest::ScriptedEngine> engine_ =
      std::make_shared<ag::agenttest::ScriptedEngine>();
  ag::agenttest::Gate gate_;
  std::vector<std::function<Error(const Context&)>> closers_;
  std::vector<std::shared_ptr<Module>> modules_;
};

TEST_P(AgentModuleTest, WithoutRepositoriesItStartsDegraded) {
  ModuleDependencies deps = Dependencies();
  // The stores stay in deps, so the error alone has to bring about the degraded start, which still
  // reports success.
  deps.repository_error = Error("workspace database is locked");
  std::vector<std::string> names;
  auto [module, err] = StartModule({.backend = ScriptedBackend()}, std::move(deps), &names);
  PLUVO_EXPECT_OK(err);
  EXPECT_NE(module->sessions, nullptr);
  EXPECT_EQ(module->debug, nullptr);
  EXPECT_EQ(module->application, nullptr);
  EXPECT_TRUE(names.empty());
}

TEST_P(AgentModuleTest, AnIncompleteEngineStopsTheStartAfterTheDiagnosticsStore) {
  std::vector<std::string> names;
  auto [module, err] = StartModule({}, Dependencies(), &names);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Agent engine backend is incomplete");
  // The store was opened and registered before the engine was refused, so the host must run the
  // closers even after a failed Start.
  EXPECT_EQ(names, std::vector<std::string>{"agent-debug"});
  EXPECT_NE(module->debug, nullptr);
  EXPECT_EQ(module->application, nullptr);
  EXPECT_EQ(module->coordinator, nullptr);
}

// A second module over the same store stands for the process after a restart: the run the
// first left running is finished as cancelled and its pending card with it.
TEST_P(AgentModuleTest, ARestartRecoversTheCutOffRunAndCancelsItsCards) {
  std::vector<std::string> names;
  auto routes = [](const Context&,
                   std::string_view model) -> Result<modelplugins::pluginapi::AgentSelection> {
    return modelplugins::pluginapi::AgentSelection{.model = std::string(model)};
  };
  auto [first, err] = StartModule({.backend = ScriptedBackend(),
                                   .resolve_model_route = routes,
                                   .bridge_url = "http://127.0.0.1:9/api/v1/internal/agent",
                                   .bridge_token = "bridge-token"},
                                  Dependencies(), &names);
  PLUVO_ASSERT_OK(err);
  ASSERT_NE(first->application, nullptr);
  // The order matters because resources close last-first: the scope with the coordinator ends
  // while the event dispatcher and the diagnostics store are still open.
  EXPECT_EQ(names,
            (std::vector<std::string>{"agent-debug", "agent-terminal-events", "agent-scope"}));
  auto session = first->application->CreateSession(ctx_, "p1", "", "");
  PLUVO_ASSERT_OK(session);
  auto sent = first->application->SendMessage(
      ctx_, {.session_id = session->id.String(), .project_id = "p1", .prompt = "开场"});
  PLUVO_ASSERT_OK(sent);
  const std::string card = PendingCard(session->id.String(), sent->run_id);
  // Confirms the card is pending before the restart, so the later "cancelled" can be put down to
  // the recovery.
  EXPECT_EQ(CardStatus(card), "pending");

  // The first module is neither closed nor released here and its run still waits at the gate; the
  // second learns of that run from the stored state alone. It gets no model route or bridge
  // settings, since recovery and start need neither.
  auto [second, restart_err] = StartModule({.backend = ScriptedBackend()}, Dependencies());
  PLUVO_ASSERT_OK(restart_err);
  ASSERT_NE(second->application, nullptr);
  EXPECT_EQ(CardStatus(card), "cancelled");
  auto run = second->application->Run(ctx_, session->id.String(), sent->run_id);
  PLUVO_ASSERT_OK(run);
  EXPECT_EQ(run->status.String(), "cancelled");
}

TEST_P(AgentModuleTest, TheFinalizerCancelsOrExpiresByHowTheRunEnded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cancelled", "cancelled"}, {"failed", "expired"}, {"completed", "expired"}};
  svc::AgentRunTerminalHandler finalize = NewRunSelectionFinalizer(selections_);
  for (const auto& [ended, card_status] : cases) {
    SCOPED_TRACE(ended);
    // A run id per case, such as "run-failed", keeps each finalizer call to the one card created
    // for it.
    const std::string run = "run-" + ended;
    const std::string card = PendingCard("s1", run);
    finalize({.session_id = "s1", .project_id = "p1", .run_id = run, .status = ended});
    EXPECT_EQ(CardStatus(card), card_status);
  }
  // Nothing to finish and no selection service: nothing happens.
  finalize({.session_id = "s1", .project_id = "p1", .run_id = "run-none", .status = "failed"});
  NewRunSelectionFinalizer(nullptr)({.run_id = "run-none", .status = "failed"});
}

// Runs each TEST_P above once per entry of kEngines, with EngineName naming the instance, so a
// failure tells which database it happened on.
INSTANTIATE_TEST_SUITE_P(Engines, AgentModuleTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::app::agentmodule
