/*
 * Checks how plug-in contributions and provider settings become agent connections, with a Settings
 * object over test stores for values and secrets. ProviderPlugin, Contribution and Installed build
 * inputs that qualify by default, so a test can spoil one condition and see its effect. The
 * fixture registers providers and reads their records back; two tests hand such a record straight
 * to DeclaredAgentConnection, and the last runs the whole source over a list of installations. The
 * builders are tied by field names: "baseUrl", "model" and "apiKey" must read the same in the
 * provider and in the contribution.
 */
#include "services/server/internal/app/runtimemodule/agent_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::app::runtimemodule {
namespace {

namespace models = service::providerconnection::models;
namespace pluginapi = modelplugins::pluginapi;
namespace settings = service::settings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A provider "<id>" with a base URL, a model choice and a secret key "<id>.key"; the values
// are stored exactly as given.
settings::Plugin ProviderPlugin(const std::string& id, std::string credential_id) {
  settings::SetupCapability cap;
  cap.label = "Provider " + id;
  cap.fields = {{.name = "baseUrl", .label = "Base URL", .kind = "url"},
                {.name = "model", .label = "Model", .kind = "text"},
                {.name = "apiKey",
                 .label = "Key",
                 .kind = "secret",
                 .credential_id = std::move(credential_id)}};
  // Returning the values untouched lets trailing slashes and padding reach the code under test,
  // which has to remove them itself.
  cap.normalize = [](const settings::SetupValues& v) -> Result<settings::SetupValues> { return v; };
  cap.inspect = [](const Context&, const settings::SetupValues&) -> Result<settings::SetupStatus> {
    return settings::SetupStatus{.state = "ready"};
  };
  return settings::Plugin{.id = id, .credentials = {{.id = id + ".key"}}, .setup = cap};
}

// Declares a single model, "declared". An empty model_field keeps that model as it is; "model"
// makes the provider's value of that name replace its id and name.
pluginapi::AgentContribution Contribution(const std::string& provider, std::string model_field) {
  return pluginapi::AgentContribution{
      .engine = "pi",
      .service = std::string(models::kProviderSettingsService),
      .connection_id = "api-" + provider,
      .runtime_route = "route-" + provider,
      .settings = pluginapi::AgentSettings{.model_field = std::move(model_field),
                                           .provider_id = provider,
                                           .api = "openai-completions",
                                           .base_url_field = "baseUrl",
                                           .credential_field = "apiKey",
                                           .endpoint_path = "/v1",
                                           .auth_header = true},
      .models = {{.id = "declared",
                  .name = "Declared",
                  .input = {"text"},
                  .context_window = 1000,
                  .max_tokens = 100,
                  .options = {{"temperature", json::Value(0.5)}}}}};
}

// The defaults meet the conditions on version, mode and state, so a caller changes one argument to
// make the plug-in fail for that reason alone. The text contribution is there so that the
// capabilities hold more than the agent part.
service::pluginstore::Installation Installed(
    const std::string& plugin_id, pluginapi::AgentContribution agent, int64_t schema = 4,
    std::string_view mode = service::pluginstore::kModeEnabled) {
  service::pluginstore::Installation out;
  out.manifest.id = plugin_id;
  out.manifest.schema_version = schema;
  out.manifest.contributions = pluginapi::Contributions{
      .agent = std::move(agent), .text = pluginapi::GenerationContribution{}};
  out.mode = std::string(mode);
  out.state = std::string(service::pluginstore::kStateReady);
  return out;
}

class DeclaredAgentConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<settings::testing::MemoryAppSettingStore>();
    creds_ = std::make_shared<settings::testing::MapCredentialReader>();
    settings_ = std::make_shared<settings::Settings>(creds_, store_);
    // The credential ids follow the "<id>.key" form that ProviderPlugin and AddProvider use, so a
    // provider added under another name needs an entry here too if its key is to be known.
    settings_->SetGenerationCredentialSource([] {
      return std::vector<settings::ProviderCredentials>{
          {.provider_id = "alpha", .credentials = {{.id = "alpha.key"}}},
          {.provider_id = "beta", .credentials = {{.id = "beta.key"}}}};
    });
  }

  // An empty credential_id stands for "<id>.key". The setup is registered first, since the update
  // that follows addresses the provider by its id.
  void AddProvider(const std::string& id, std::map<std::string, std::string> values,
                   std::string credential_id = "") {
    PLUVO_ASSERT_OK(settings_->RegisterGenerationProviderSetup(
        ProviderPlugin(id, credential_id.empty() ? id + ".key" : credential_id)));
    PLUVO_ASSERT_OK(settings_->UpdateGenerationProviderSettings(
        ctx_, id, settings::GenerationProviderSettingsUpdate{.values = std::move(values)}));
  }

  // Reads the list again on each call and returns a copy, so the revision is the current one and a
  // test may change the record freely. An unknown id records a failure and gives an empty record,
  // without stopping the test.
  settings::GenerationProviderSettings Provider(const std::string& id) {
    auto list = settings_->ListGenerationProviderSettings(ctx_);
    EXPECT_TRUE(list.ok());
    for (const auto& p : list->providers) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no provider " << id;
    return {};
  }

  Context ctx_;
  std::shared_ptr<settings::testing::MemoryAppSettingStore> store_;
  std::shared_ptr<settings::testing::MapCredentialReader> creds_;
  std::shared_ptr<settings::Settings> settings_;
};

TEST_F(DeclaredAgentConnectionsTest, DeclaredConnectionReadsTheProviderSettings) {
  AddProvider("alpha", {{"baseUrl", "https://h//"}, {"model", "  chosen-model "}});
  // The key is kept in the credential reader, apart from the provider's values, and the connection
  // itself carries only the reference "alpha.key".
  creds_->secrets["alpha.key"] = "sk-alpha";
  pluginapi::AgentContribution agent = Contribution("alpha", "model");

  std::optional<models::APIConnection> c =
      DeclaredAgentConnection(settings_, &agent, Provider("alpha"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->id, "api-alpha");
  EXPECT_EQ(c->provider_id, "alpha");
  EXPECT_EQ(c->label, "Provider alpha");
  EXPECT_EQ(c->credential_ref, "alpha.key");
  // Every trailing slash goes before the endpoint path, leaving one separator.
  EXPECT_EQ(c->base_url, "https://h/v1");
  EXPECT_EQ(c->api, "openai-completions");
  EXPECT_EQ(c->auth_header, std::optional<bool>(true));
  EXPECT_TRUE(c->enabled);
  ASSERT_EQ(c->models.size(), 1u);
  EXPECT_EQ(c->models[0].id, "chosen-model");
  EXPECT_EQ(c->models[0].name, "chosen-model");
  EXPECT_EQ(c->models[0].context_window, 1000);
  // The options were declared for the model "declared" but must be found under the id that
  // replaced it, trimmed from "  chosen-model ".
  ASSERT_TRUE(c->model_options.count("chosen-model"));
  EXPECT_EQ(c->model_options["chosen-model"].count("temperature"), 1u);

  // The endpoint and key are read afresh: a later change shows without a new connection.
  PLUVO_ASSERT_OK(settings_->UpdateGenerationProviderSettings(
      ctx_, "alpha",
      settings::GenerationProviderSettingsUpdate{
          .revision = Provider("alpha").revision,
          .values =
              std::map<std::string, std::string>{{"baseUrl", "https://other/"}, {"model", "m"}}}));
  // The URL changed in the settings and the key in the credential reader, so the resolver has to
  // pick up both. `c` is not rebuilt: the base URL it was given at the start came from the old
  // value.
  creds_->secrets["alpha.key"] = "sk-new";
  ASSERT_TRUE(c->resolve);
  auto endpoint = c->resolve(ctx_);
  PLUVO_ASSERT_OK(endpoint);
  EXPECT_EQ(endpoint->base_url, "https://other/v1");
  EXPECT_EQ(endpoint->key, "sk-new");
}

TEST_F(DeclaredAgentConnectionsTest, DeclaredConnectionEdgeCases) {
  // The model value is two spaces, which trims to nothing and so counts as no choice.
  AddProvider("alpha", {{"baseUrl", "https://h"}, {"model", "  "}});
  const settings::GenerationProviderSettings provider = Provider("alpha");

  // A declared model field left empty disables the connection and drops that model.
  pluginapi::AgentContribution with_field = Contribution("alpha", "model");
  // A connection still comes back, switched off and without models; this differs from the cases
  // below, which give none at all.
  auto disabled = DeclaredAgentConnection(settings_, &with_field, provider);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled);
  EXPECT_THAT(disabled->models, IsEmpty());

  // Without a model field the declared models stand as they are.
  pluginapi::AgentContribution plain = Contribution("alpha", "");
  auto declared = DeclaredAgentConnection(settings_, &plain, provider);
  ASSERT_TRUE(declared.has_value());
  EXPECT_TRUE(declared->enabled);
  ASSERT_EQ(declared->models.size(), 1u);
  EXPECT_EQ(declared->models[0].id, "declared");

  // The variants start from `plain`, shown above to give a connection, so the one thing each of
  // them changes is what makes the result empty.
  pluginapi::AgentContribution no_models = plain;
  no_models.models.clear();
  pluginapi::AgentContribution no_settings = plain;
  no_settings.settings.reset();
  pluginapi::AgentContribution other_field = plain;
  other_field.settings->credential_field = "baseUrl";  // not a secret field
  for (const pluginapi::AgentContribution* agent :
       {&no_models, &no_settings, &other_field,
        static_cast<pluginapi::AgentContribution*>(nullptr)}) {
    EXPECT_FALSE(DeclaredAgentConnection(settings_, agent, provider).has_value());
  }

  // A secret field whose credential id is empty gives no connection even with a value.
  settings::GenerationProviderSettings no_credential = provider;
  // Changes the copied record only. The field keeps its name and kind, so the empty credential id
  // is the one reason for the refusal.
  for (auto& field : no_credential.fields) {
    if (field.kind == "secret") field.credential_id.clear();
  }
  EXPECT_FALSE(DeclaredAgentConnection(settings_, &plain, no_credential).has_value());
}

TEST_F(DeclaredAgentConnectionsTest, ConfiguredConnectionsListQualifyingPluginsInIdOrder) {
  AddProvider("alpha", {{"baseUrl", "https://a"}});
  AddProvider("beta", {{"baseUrl", "https://b"}});
  // "z.beta" is listed before "a.alpha" on purpose of the order check: the expected alpha, beta
  // can come only from sorting by plug-in id. The next three entries each fail one condition,
  // namely the mode, the schema version or a provider with settings.
  std::vector<service::pluginstore::Installation> installed = {
      Installed("z.beta", Contribution("beta", "")),
      Installed("a.alpha", Contribution("alpha", "")),
      Installed("m.disabled", Contribution("alpha", ""), 4, service::pluginstore::kModeDisabled),
      Installed("n.old-schema", Contribution("alpha", ""), 3),
      Installed("o.no-provider", Contribution("missing", "")),
  };
  // Everything but the service matches a qualifying contribution, so this plug-in is left out for
  // its service alone.
  pluginapi::AgentContribution profiles = Contribution("alpha", "");
  profiles.service = std::string(models::kModelProfilesService);
  installed.push_back(Installed("p.profiles", profiles));

  // The lister captures a copy of `installed`, so the last plug-in has to be added before this
  // line to be seen.
  models::APIConnectionSource source =
      ConfiguredAgentConnections([installed] { return installed; }, settings_);
  auto listed = source(ctx_);
  PLUVO_ASSERT_OK(listed);
  std::vector<std::string> ids;
  for (const models::APIConnection& c : *listed) {
    ids.push_back(c.id);
    // Both kinds are expected although the connection is built from the agent part, since the
    // capabilities cover the text contribution that Installed adds.
    EXPECT_THAT(c.capabilities, ElementsAre("agent", "text"));
  }
  // Two of the six installations remain. "m.disabled" and "n.old-schema" also name the provider
  // alpha, so letting either through would show up as a second "api-alpha".
  EXPECT_THAT(ids, ElementsAre("api-alpha", "api-beta"));

  // Nothing qualifying is an empty list; a failed settings read is the source's error.
  auto none = ConfiguredAgentConnections(
      [] { return std::vector<service::pluginstore::Installation>{}; }, settings_)(ctx_);
  PLUVO_ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // The lister takes no context, so a cancelled one can fail only in the settings read. The same
  // source succeeded above, which leaves the cancellation as the cause.
  EXPECT_FALSE(source(cancelled).ok());
}

}  // namespace
}  // namespace pluvo::app::runtimemodule
