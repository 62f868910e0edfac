/*
 * Checks the pi descriptor through the Backend that NewBackend returns, so each test also proves
 * that the callback is wired to the right function. One test covers completeness and the
 * continuation policy; the others cover run options and checkpoint metadata. The cases sit in
 * tables, and SCOPED_TRACE names the one that failed.
 */
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/server/internal/service/agentapp/engine/pi/test_support.h"

namespace pluvo::service::agentapp::engine::pi {
namespace {

TEST(PiDescriptorTest, TheBackendIsCompleteAndContinuesPiSessionsInNewOnes) {
  // The resolver only returns an error, yet the engine below must still be created: making an
  // engine may not depend on a resolved process configuration.
  Backend backend =
      NewBackend({.process_config = [](const Context&, const agentcontracts::AgentRunRequest&)
                      -> Result<PiEngineProcessConfig> { return Error("unused"); }});
  EXPECT_FALSE(backend.Validate()) << backend.Validate().Message();
  EXPECT_EQ(backend.id, "pi");
  EXPECT_TRUE(backend.existing.empty());
  EXPECT_NE(backend.new_session_preparer({}), nullptr);
  PI_ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<pluvo::agent::Engine> engine,
      backend.CreateEngine({.run_plans = std::make_shared<CoordinatorRunPlanRegistry>()}));
  EXPECT_NE(engine, nullptr);

  const ContinuationPolicy& continuation = backend.continuation;
  EXPECT_EQ(continuation.file_name, "pi-continuation.json");
  EXPECT_EQ(continuation.title_suffix, " · Pi");
  EXPECT_EQ(continuation.read_error_prefix, "读取 Pi 续接上下文");
  EXPECT_EQ(continuation.invalid_format_message, "不支持的 Pi 续接上下文");
  // The prefix is joined from several literals in the source, so its start, a phrase across a join
  // and its last character are checked.
  EXPECT_THAT(continuation.prompt_prefix,
              ::testing::StartsWith("以下 JSON 是先前会话的可见历史摘录"));
  EXPECT_THAT(continuation.prompt_prefix, ::testing::HasSubstr("当前会话是新 Pi 会话；"));
  EXPECT_EQ(continuation.prompt_prefix.back(), '\n');

  struct Case {
    std::string engine;  // empty: unbound
    std::string last_run;
    bool allowed;
  };
  // A pi session with an empty last status is refused like a succeeded one, while another engine's
  // session and an unbound one pass even after success.
  const std::vector<Case> cases = {
      {"pi", "succeeded", false}, {"pi", "running", false},  {"pi", "", false},
      {"pi", "failed", true},     {"pi", "cancelled", true}, {"weave", "succeeded", true},
      {"", "succeeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.last_run);
    pluvo::agent::Session session;
    // An empty name leaves the binding unset, which is a different case from a binding with an
    // empty engine id.
    if (!c.engine.empty()) {
      session.engine_binding =
          pluvo::agent::EngineBinding{.engine_id = c.engine, .session_id = "x"};
    }
    session.last_run_status = c.last_run;
    Error err = continuation.validate_source(session);
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Stops here when no error came back, so the message comparison runs only on a real one.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "只有已失败或取消的 Pi 会话可以在新会话中恢复");
    }
  }
}

TEST(PiDescriptorTest, RunOptionsCarryTheTrimmedChoicesAndTheConnection) {
  // An empty configuration is enough, since the run options do not read it.
  Backend backend = NewBackend({});
  pluvo::agent::EngineOptions options =
      backend.run_options({.runtime_route = "official", .model = " m1 ", .model_provider = "loop"},
                          " high ", "\tread-only ");
  EXPECT_EQ(options.model, " m1 ") << "the model is kept as chosen";
  EXPECT_EQ(options.reasoning, "high");
  EXPECT_EQ(options.permission, "read-only");
  EXPECT_EQ(options.values, (std::map<std::string, std::string>{{"model_provider", "loop"}}));
  // Without a provider the key must stay in the map with an empty value.
  options = backend.run_options({.model = "m1"}, "", "");
  EXPECT_EQ(options.values, (std::map<std::string, std::string>{{"model_provider", ""}}));
}

TEST(PiDescriptorTest, ACheckpointNamesItsModelOnlyWhenPiWroteItCleanly) {
  struct Case {
    std::string name;
    std::string metadata;
    std::pair<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"pi's own",
       R"({"runtime":"pi","provider":" loop ","model":"m1","version":"1.1.0"})",
       {"loop", "m1"}},
      {"another engine's", R"({"runtime":"weave","provider":"loop","model":"m1"})", {}},
      {"not JSON", "not json", {}},
      {"no metadata", "", {}},
      {"a line feed in the provider", R"({"runtime":"pi","provider":"lo\nop","model":"m1"})", {}},
      {"a NUL in the model", R"({"runtime":"pi","provider":"loop","model":"m\u00001"})", {}},
      {"a blank model", R"({"runtime":"pi","provider":"loop","model":"  "})", {}},
      {"a provider that is no text", R"({"runtime":"pi","provider":1,"model":"m1"})", {}},
  };
  Backend backend = NewBackend({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluvo::agent::EngineCheckpoint checkpoint;
    checkpoint.metadata = json::Raw(c.metadata);
    EXPECT_EQ(backend.checkpoint_model(checkpoint), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
