/*
 * Checks the weave Backend through its public function members, using connections held in memory
 * and a request function that just returns an error. The catalog tests follow connections through
 * PrepareCatalog to the loaded choices and the fingerprint, including the two refusals. The last
 * test covers the option and checkpoint conversions, the continuation rule and the dependency
 * checks made when an engine is created.
 */
#include "services/server/internal/service/agentapp/engine/weave/descriptor.h"

#include <gtest/gtest.h>

#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentapp/engine/weave/test_support.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

namespace pluginapi = modelplugins::pluginapi;

// Builds a config whose lookup returns the given map whatever the context. The request function
// has to be set even though it only fails, because new_engine refuses a config without one.
BackendConfig ConfigOver(std::map<std::string, pluginapi::AgentConnection> connections) {
  return BackendConfig{
      .connections = [connections](const Context&) -> Result<AgentConnections> {
        return connections;
      },
      .open_model_request = [](const Context&, std::string_view, std::string_view, std::string_view,
                               const httpclient::Headers&,
                               const httpclient::StreamHandler&) -> Result<httpclient::Response> {
        return Error("unused");
      }};
}

// Covers filtering, ordering, naming and per-model reasoning in one catalog, then the project's
// part in the fingerprint.
TEST(WeaveCatalog, OffersTheModelsOfUsableConnectionsInOrder) {
  pluginapi::AgentConnection b = weavetest::OfficialConnection();
  pluginapi::AgentConnection a = b;
  a.models = {{.id = "a1", .name = "A"}};
  // This copy and the next two each break a single condition of Usable while keeping the models of
  // b. Dropping one of those checks would add values such as "native/m1" to the list compared
  // below.
  pluginapi::AgentConnection native = b;
  native.native_provider = "openai";
  pluginapi::AgentConnection other_api = b;
  other_api.api = "openai-completions";
  pluginapi::AgentConnection other_route = b;
  other_route.runtime_route = "direct";
  // "b" is listed before "a" on purpose: the expected values start with "a/a1", which shows that
  // key order decides.
  Backend backend = NewBackend(ConfigOver(
      {{"b", b}, {"a", a}, {"native", native}, {"other-api", other_api}, {"route", other_route}}));
  PLUVO_ASSERT_OK(backend.Validate());
  Context ctx = domain::WithAccount(Context::Background(), "acct-1");
  PLUVO_ASSERT_OK_AND_ASSIGN(PreparedCatalog prepared,
                             backend.catalog->PrepareCatalog(ctx, {.project_id = "p1"}));
  PLUVO_ASSERT_OK_AND_ASSIGN(AgentRuntimeConfigResponse config, prepared.load(ctx));
  EXPECT_EQ(config.runtime_version, "weave/0.9.21");
  EXPECT_EQ(config.protocol_baseline, "weave-responses-v1");
  // Reasoning levels hang on each model's option, so the response-wide choice stays unset.
  EXPECT_FALSE(config.reasoning);
  ASSERT_TRUE(config.model);
  std::vector<std::string> values;
  for (const auto& option : config.model->options) values.push_back(option.value);
  EXPECT_EQ(values, (std::vector<std::string>{"a/a1", "b/m1", "b/m2"}));
  // Index 1 is "b/m1", since the single model of "a" takes index 0. It is a reasoning model,
  // unlike "b/m2" at index 2.
  const AgentRuntimeSelectOption& m1 = config.model->options[1];
  EXPECT_EQ(m1.default_reasoning, "medium");
  ASSERT_EQ(m1.reasoning_options.size(), 6u);
  EXPECT_EQ(m1.reasoning_options[0].value, "off");
  EXPECT_EQ(m1.reasoning_options[5].name, "xhigh");
  EXPECT_EQ(m1.connection_label, "官方");
  const AgentRuntimeSelectOption& m2 = config.model->options[2];
  EXPECT_EQ(m2.name, "m2");  // no name: the id
  EXPECT_TRUE(m2.default_reasoning.empty());
  EXPECT_TRUE(m2.reasoning_options.empty());
  ASSERT_TRUE(config.permission);
  EXPECT_EQ(config.permission->current_value, "ask");
  ASSERT_EQ(config.permission->options.size(), 3u);
  EXPECT_EQ(config.permission->options[2].value, "full-access");

  // Only the project id differs from the first request, so unequal fingerprints prove that the
  // project is hashed.
  PLUVO_ASSERT_OK_AND_ASSIGN(PreparedCatalog other,
                             backend.catalog->PrepareCatalog(ctx, {.project_id = "p2"}));
  PLUVO_ASSERT_OK_AND_ASSIGN(auto one, prepared.fingerprint());
  PLUVO_ASSERT_OK_AND_ASSIGN(auto two, other.fingerprint());
  EXPECT_NE(one, two);
}

TEST(WeaveCatalog, RefusesWithoutAnAccountOrAModel) {
  Backend backend = NewBackend(ConfigOver({{"x", weavetest::OfficialConnection()}}));
  // The connection here is usable, so the missing account is the sole reason for the refusal.
  Result<PreparedCatalog> anonymous = backend.catalog->PrepareCatalog(Context::Background(), {});
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().Message(), "Weave requires a Web account");

  // With its one connection disabled, the catalog has no model option and PrepareCatalog takes the
  // "empty" path.
  pluginapi::AgentConnection disabled = weavetest::OfficialConnection();
  disabled.enabled = false;
  Backend empty = NewBackend(ConfigOver({{"x", disabled}}));
  Result<PreparedCatalog> none =
      empty.catalog->PrepareCatalog(domain::WithAccount(Context::Background(), "acct-1"), {});
  ASSERT_FALSE(none.ok());
  // Looks for the concrete error type behind the generic Error, since the reason is a field of
  // that type and not just message text.
  const auto* catalog_error = As<domain::AgentModelCatalogError>(none.error());
  ASSERT_NE(catalog_error, nullptr);
  EXPECT_EQ(catalog_error->reason, "empty");
}

TEST(WeaveDescriptor, OptionsCheckpointsAndContinuation) {
  Backend backend = NewBackend(ConfigOver({}));
  EXPECT_EQ(backend.id, "weave");
  // The padding around "high" and "ask" shows that both texts are trimmed before they reach the
  // engine.
  pluvo::agent::EngineOptions options = backend.run_options(
      {.runtime_route = "quorvel", .model = "m1", .model_provider = "official"}, "  high ", " ask");
  EXPECT_EQ(options.reasoning, "high");
  EXPECT_EQ(options.permission, "ask");
  EXPECT_EQ(options.values, (std::map<std::string, std::string>{{"provider", "official"}}));

  // A round trip: what the encoder writes must give back the same provider and model.
  CheckpointMetadata metadata{.provider = "official", .model = "m1", .digest = "d"};
  EXPECT_EQ(backend.checkpoint_model({.metadata = json::Raw(EncodeCheckpointMetadata(metadata))}),
            (std::pair<std::string, std::string>{"official", "m1"}));
  // Well-formed metadata with a provider and a model, but for another runtime. It must yield the
  // empty pair, not "p" and "m".
  EXPECT_EQ(backend.checkpoint_model(
                {.metadata = json::Raw(R"({"runtime":"pi","provider":"p","model":"m"})")}),
            (std::pair<std::string, std::string>{}));

  EXPECT_EQ(backend.continuation.title_suffix, " · Weave");
  pluvo::agent::Session session;
  session.last_run_status = pluvo::agent::kRunSucceeded;
  EXPECT_EQ(backend.continuation.validate_source(session).Message(),
            "只有已失败或取消的会话可以在新会话中恢复");
  session.last_run_status = pluvo::agent::kRunCancelled;
  PLUVO_EXPECT_OK(backend.continuation.validate_source(session));

  // Empty dependencies leave run_plans null, which alone is enough for a refusal.
  Result<std::shared_ptr<pluvo::agent::Engine>> no_registry = backend.new_engine({});
  ASSERT_FALSE(no_registry.ok());
  EXPECT_EQ(no_registry.error().Message(), "Weave dependencies are incomplete");
  // Here the registry and the connection lookup are present, so the refusal can only come from the
  // missing request function.
  BackendConfig partial = ConfigOver({});
  partial.open_model_request = nullptr;
  Result<std::shared_ptr<pluvo::agent::Engine>> no_request =
      NewBackend(partial).new_engine({.run_plans = std::make_shared<CoordinatorRunPlanRegistry>()});
  ASSERT_FALSE(no_request.ok());
  // An empty connection map is no obstacle: creation checks that the functions exist, not what
  // they return.
  PLUVO_EXPECT_OK(
      backend.new_engine({.run_plans = std::make_shared<CoordinatorRunPlanRegistry>()}));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::weave
