// An agent application over the real coordinator, its state store on SQLite or the
// PostgreSQL test server, the real event projector, run plans, capability resolver and
// system instructions, and a scripted engine; the chat journal of a temporary workspace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/prompts/instruction.h"
#include "services/server/internal/service/chat/chat_records.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::service::agentapp::testing {

// Fails every request, so code under test that asks for a model catalog gets an error instead of a
// model list.
class NoCatalog : public engine::ModelCatalog {
 public:
  Result<engine::PreparedCatalog> PrepareCatalog(const Context&,
                                                 const engine::CatalogRequest&) override {
    return Error("no catalog");
  }
};

// Prepares nothing: the engine keeps the session's history.
class PlainPreparer : public engine::SessionPreparer {
 public:
  Result<chat::AgentChatStateResponse> DecorateHistory(
      const Context&, const pluvo::agent::Session&,
      const chat::AgentChatStateResponse& chat) override {
    // The history goes back as it came, so a test sees exactly the chat state the application
    // passed in.
    return chat;
  }
  Result<engine::SessionPreparation> Prepare(const Context&,
                                             const pluvo::agent::Session& session) override {
    // The preparation carries the revision of the very session it was given, and sets nothing
    // else.
    return engine::SessionPreparation{.source_revision = session.revision};
  }
  std::string PreparedEngine(const pluvo::agent::Session&) override { return ""; }
};

// Models resolved by the plug-in API's rule over one usable connection ("loop", whose one
// model is "m1"), as the model connection service does: a blank choice has no default route.
inline void ResolveModelsOverOneConnection(AgentApplicationConfig& config) {
  // Replaces the resolver Start installs, which accepts any model name. Start moves the
  // configuration into the application, so this has to run inside the adjust callback.
  config.resolve_model_route = [](const Context&, std::string_view model) {
    const std::map<std::string, modelplugins::pluginapi::AgentConnection> usable{
        {"loop",
         {.id = "loop",
          .runtime_route = "custom/loop",
          .models = {{.id = "m1"}},
          .enabled = true}}};
    return modelplugins::pluginapi::ResolveAgentSelection(model, usable);
  };
}

inline engine::Backend TestBackend() {
  // The new_engine hook fails because the coordinator of these tests is handed the scripted engine
  // directly. The continuation hook accepts every session, and the checkpoint hook answers with a
  // pair of empty strings.
  return engine::Backend{
      .id = "pi",
      .new_engine = [](const engine::EngineDependencies&)
          -> Result<std::shared_ptr<pluvo::agent::Engine>> { return Error("not built here"); },
      .new_session_preparer =
          [](const engine::SessionPreparationDependencies&) {
            return std::make_shared<PlainPreparer>();
          },
      .catalog = std::make_shared<NoCatalog>(),
      .run_options =
          [](const modelplugins::pluginapi::AgentSelection& s, std::string_view reasoning,
             std::string_view permission) {
            // Model, reasoning and permission pass through unchanged, so a test can compare the
            // options of a run with what it requested. The views are copied into strings, so the
            // options do not depend on the caller's buffers.
            return pluvo::agent::EngineOptions{.model = s.model,
                                               .reasoning = std::string(reasoning),
                                               .permission = std::string(permission)};
          },
      .checkpoint_model =
          [](const pluvo::agent::EngineCheckpoint&) {
            return std::pair<std::string, std::string>{};
          },
      .continuation = {.file_name = "continuation.json",
                       .validate_source = [](const pluvo::agent::Session&) { return Error(); }}};
}

// Forwards to the projector; the end of a run of the held session waits for the gate first,
// so that the run is still ending after its session was released.
class HoldingSink : public pluvo::agent::EventSink {
 public:
  explicit HoldingSink(std::shared_ptr<pluvo::agent::EventSink> next) : next_(std::move(next)) {}
  // Only the three terminal kinds of the held session can block here; other events, and the
  // terminal events of other sessions, go straight to the next sink.
  Error Publish(const Context& ctx, pluvo::agent::Event event) override {
    const std::string& kind = event.kind.String();
    const bool terminal = kind == pluvo::agent::kEventRunSucceeded ||
                          kind == pluvo::agent::kEventRunFailed ||
                          kind == pluvo::agent::kEventRunCancelled;
    if (terminal && event.session_id.String() == held_session) {
      // Set before the wait, so a test that polls this flag knows the terminal event has arrived
      // but has not yet reached the projector.
      holding = true;
      // Waits on a background context rather than ctx, so cancelling the run does not cut the hold
      // short. The publishing thread stays here until the gate opens.
      gate.Wait(Context::Background());
    }
    return next_->Publish(ctx, std::move(event));
  }
  // Publish reads this without a lock, which is why it must not change once events can arrive.
  std::string held_session;  // set before the run starts
  std::atomic<bool> holding{false};
  pluvo::agent::agenttest::Gate gate;

 private:
  std::shared_ptr<pluvo::agent::EventSink> next_;
};

// Fixture in two steps: SetUp prepares the store, the chat service and project p1, then the test
// sets its switches and calls Start, which wires coordinator, sink, projector and application. The
// configuration callbacks capture the fixture itself, so the application must be gone before the
// fixture is.
class AgentApplicationTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skipped or failed base leaves no usable database. Returning here keeps the pointers null,
    // which TearDown allows for by testing sink_ and app_.
    if (IsSkipped() || HasFatalFailure()) return;
    workspace_ = dir_.path() + "/workspace";
    store_ = std::make_shared<repository::agents::AgentCoordinatorStateStore>(db_);
    chat_ = chat::NewService(workspace_, nullptr, nullptr, Error());
    // The project of the project-scoped and account sessions.
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                              "created_at, updated_at) VALUES ('p1', 'P', 'p1', "
                              "'document-db-v1', ?, ?)",
                              Time::FromUnix(1714550400), Time::FromUnix(1714550400))
                        .error());
  }
  void TearDown() override {
    // Comes first: a terminal event still held in the sink would keep its thread blocked while the
    // application closes.
    if (sink_) sink_->gate.Open();
    if (app_) {
      PLUVO_EXPECT_OK(app_->Close(Context::Background()));
    }
    // Users go before what they use: the application, then the coordinator, then the chat service
    // and the store, and the database of the base fixture last.
    app_.reset();
    coordinator_.reset();
    chat_.reset();
    store_.reset();
    RegistryDatabaseTest::TearDown();
  }

  // Builds the application; adjust changes the configuration first.
  void Start(const std::function<void(AgentApplicationConfig&)>& adjust = nullptr) {
    // Call it once web_ has its value, since that is read here and not again. A failed assertion
    // returns from Start only, leaving app_ null, so the test body carries on unless it checks.
    auto scope = kernel::NewScope(Context::Background(), "agent");
    PLUVO_ASSERT_OK(scope);
    scope_ = *scope;
    projector_ = std::make_shared<CoordinatorEventProjector>(
        [this](agentcontracts::AgentEvent e) {
          // Events may be projected on other threads than the test's, so the list is filled under
          // the mutex; a test should read it under the same lock.
          std::lock_guard lock(mu_);
          published_.push_back(std::move(e));
        },
        nullptr, plans_);
    std::vector<pluvo::agent::CoordinatorOption> options{pluvo::agent::WithStateStore(store_)};
    // Web mode has two halves that must agree: the coordinator learns the account from the context
    // here, and the application gets the same flag as web_mode below.
    if (web_) {
      options.push_back(
          pluvo::agent::WithAccountOf([](const Context& ctx) { return domain::AccountID(ctx); }));
    }
    // Events travel from the coordinator to the holding sink and then to the projector, so a held
    // event is not projected until it is let go.
    sink_ = std::make_shared<HoldingSink>(projector_);
    auto coordinator = pluvo::agent::NewCoordinator(scope_, engine_, sink_, options);
    PLUVO_ASSERT_OK(coordinator);
    coordinator_ = std::shared_ptr<pluvo::agent::Coordinator>(std::move(coordinator).value());
    AgentApplicationConfig config{
        .backend = TestBackend(),
        .web_mode = web_,
        .require_account_project =
            [](std::string_view account, std::string_view project) {
              // The one allowed pair is acct-1 with p1; acct-1 with p2, or another account with
              // p1, is a foreign project.
              return account == "acct-1" && project == "p1" ? Error() : Error("foreign project");
            },
        .resolve_model_route = [this](const Context&, std::string_view model)
            -> Result<modelplugins::pluginapi::AgentSelection> {
          // Checked on each call, so a test can make routes fail after the application was built.
          // Otherwise any name is taken as the model, without a look at connections.
          if (routes_fail_) return Error("model route not found");
          return modelplugins::pluginapi::AgentSelection{.model = std::string(model)};
        },
        .message_receipts = store_,
        .append_event_once =
            [this](agentcontracts::AgentEvent e) { return chat_->AppendAgentEventOnce(ctx_, e); },
        .publish_persisted =
            [this](agentcontracts::AgentEvent e) {
              std::lock_guard lock(mu_);
              fanned_out_.push_back(std::move(e));
              return Error();
            },
        .workspace =
            AgentApplicationWorkspace{
                .dir = [this] { return workspace_; },
                .project_dir = [this](std::string_view project) -> Result<std::string> {
                  // Joins the names only: project p1 gives the workspace directory followed by
                  // /p1, and no directory is created.
                  return workspace_ + "/" + std::string(project);
                }},
        .resolve_attachments =
            [this](const Context&, std::string_view, std::string_view,
                   const std::vector<agentcontracts::AgentAttachmentReference>& refs)
            -> Result<std::vector<agentcontracts::AgentAttachment>> {
          // Makes one attachment per reference, in order, without touching the disk. The ID
          // decides the type: a.pdf becomes application/pdf, while a.png or a bare a becomes
          // image/png. Each release adds one to released_, so resolving two attachments and
          // releasing both leaves it at 2.
          std::vector<agentcontracts::AgentAttachment> out;
          for (const auto& r : refs) {
            out.push_back({.id = r.id,
                           .name = r.id,
                           .mime_type = r.id.ends_with(".pdf") ? "application/pdf" : "image/png",
                           .size_bytes = 4,
                           .kind = "image",
                           .file_path = workspace_ + "/" + r.id,
                           .release = [this] { ++released_; }});
          }
          return out;
        },
        .capability_resolver = std::make_shared<engine::QuorvelPluvoCapabilityResolver>(),
        .load_system_prompt =
            [](const Context& ctx, const agentcontracts::AgentRunRequest& run) {
              // Whether the run names a project is the only thing taken from the request here; the
              // project's ID itself is not passed on.
              return prompts::Load(ctx, !run.project_id.empty(), 0);
            },
        .build_context_segments = [this](const Context&, const agentcontracts::AgentRunRequest&)
            -> Result<std::vector<pluvo::agent::PromptSegment>> {
          // When it does not fail, the run gets an empty list of segments, so no workspace context
          // is added to the prompt.
          if (context_fails_) return Error("context unavailable");
          return std::vector<pluvo::agent::PromptSegment>{};
        },
        .bridge_url = "http://127.0.0.1:9/api/v1/internal/agent",
        .bridge_token = "desktop-bridge-token",
        .events = projector_,
        .run_plans = plans_};
    // Runs after all defaults are set and before the move, so a test can override any field,
    // including the callbacks.
    if (adjust) adjust(config);
    auto app = AgentApplication::Create(coordinator_, std::move(config));
    PLUVO_ASSERT_OK(app);
    app_ = *app;
  }

  // Signs in acct-1, the account that the default project check accepts for p1, with a verifier
  // that approves every call.
  Context AccountCtx() const {
    Context ctx = domain::WithAccount(ctx_, "acct-1");
    return domain::WithAccountVerifier(ctx, [](const Context&) { return Error(); });
  }

  // Untitled unless asked otherwise: its first message titles it while the run goes on.
  std::string NewSession(const std::string& project = "", const Context* ctx = nullptr,
                         const std::string& title = "") {
    // A null ctx means the fixture's own context, which carries no account of this helper's
    // making. A failure is recorded without stopping the test, and the caller gets an empty ID.
    auto s = app_->CreateSession(ctx ? *ctx : ctx_, project, "", title);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->id.String() : "";
  }

  repository::agents::AgentPendingMessageModel Receipt(const std::string& session,
                                                       const std::string& message_id) {
    // Reads through the same store the application uses for its receipts. A missing row fails the
    // test but returns a default model, so later comparisons still run.
    auto r = store_->MessageByID(ctx_, session, message_id);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : repository::agents::AgentPendingMessageModel{};
  }

  Context ctx_;
  std::string workspace_;
  bool web_ = false;
  // These switches and the counter are atomic because callbacks may touch them on a run's thread
  // while the test changes or reads them.
  std::atomic<bool> routes_fail_{false};
  std::atomic<bool> context_fails_{false};
  std::atomic<int> released_{0};
  kernel::Scope scope_;
  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> store_;
  std::shared_ptr<chat::Service> chat_;
  // One registry shared by the projector and the application, so both see the plans of the same
  // runs. It exists before Start, as does the engine, so a test can script the engine first.
  std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans_ =
      std::make_shared<engine::CoordinatorRunPlanRegistry>();
  std::shared_ptr<pluvo::agent::agenttest::ScriptedEngine> engine_ =
      std::make_shared<pluvo::agent::agenttest::ScriptedEngine>();
  std::shared_ptr<CoordinatorEventProjector> projector_;
  std::shared_ptr<HoldingSink> sink_;
  std::shared_ptr<pluvo::agent::Coordinator> coordinator_;
  std::shared_ptr<AgentApplication> app_;
  // Guards both event lists below: published_ takes what the projector emits, fanned_out_ what the
  // application publishes after persisting.
  std::mutex mu_;
  std::vector<agentcontracts::AgentEvent> published_;
  std::vector<agentcontracts::AgentEvent> fanned_out_;
};

}  // namespace pluvo::service::agentapp::testing
