/*
 * Drives the plug-in over in-memory settings and key stores, from stored profile to streamed
 * answer. Profiles are saved through Connections, the catalog is loaded through catalog_source,
 * and the routes found there are passed back into the plug-in's check, prepare and create calls.
 * Each test builds its own TextFixture, so no stored profile carries over from one test to the
 * next. Only the request test talks to an endpoint, a scripted one, and its steps build on each
 * other: the key is set after the first check, and the model is removed after the stream is read.
 */
#include "services/server/internal/service/providerconnection/compatibletext/plugin.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/testing/scripted_endpoint.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/providerconnection/compatibletext/provider.h"
#include "services/server/internal/service/providerconnection/models/models_test_support.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

namespace pluginapi = modelplugins::pluginapi;

// Declares the single hosted "custom-api" agent and reports every connection as available, so
// availability is never what hides a route in these tests.
class CustomAPI final : public models::ProfileDeclarations {
 public:
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    return {{"custom-api", pluginapi::Hosted("custom-api")}};
  }
  bool ConnectionAvailable(std::string_view) override { return true; }
};

// Returns a fresh contribution on each call, which lets a test spoil one field without touching
// the others. EXPECT does not stop the function, so value_or supplies an empty contribution when
// the optional has no value.
pluginapi::GenerationContribution TextContribution() {
  std::optional<pluginapi::GenerationContribution> text = pluginapi::Hosted("custom-api").text;
  EXPECT_TRUE(text.has_value());
  return text.value_or(pluginapi::GenerationContribution{});
}

struct TextFixture {
  TextFixture() {
    Result<std::unique_ptr<models::Connections>> made = models::Connections::Create(
        {.app_settings = std::make_shared<settings::testing::MemoryAppSettingStore>(),
         .keys = std::make_shared<models::testing::MemoryKeyStore>(),
         .declarations = std::make_shared<CustomAPI>()});
    EXPECT_TRUE(made.ok());
    connections = std::shared_ptr<models::Connections>(std::move(made).value());
    // The plug-in shares this Connections object with the fixture. A later Save therefore shows up
    // in the next Load without building the plug-in again.
    Result<gen::Plugin> made_plugin = CompatibleTextPlugin(connections, TextContribution());
    EXPECT_TRUE(made_plugin.ok()) << made_plugin.error().Message();
    plugin = std::move(made_plugin).value();
  }

  // Reads the settings first because SaveSettings takes the revision an edit is based on; this way
  // a test can save several times without tracking revisions. A failed ASSERT leaves only this
  // function, and the calling test goes on.
  void Save(std::vector<models::ProfileMutation> profiles) {
    Result<models::SettingsResponse> current = connections->GetSettings(Context::Background());
    ASSERT_TRUE(current.ok()) << current.error().Message();
    Result<models::SettingsResponse> saved =
        connections->SaveSettings(Context::Background(), {current->revision, std::move(profiles)});
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
  }

  // Calls the catalog loader directly, standing in for a refresh. A failed load is recorded and
  // gives an empty catalog, since ASSERT cannot be used in a function that returns a value.
  gen::ModelCatalog Load() {
    Result<gen::ModelCatalog> catalog = plugin.catalog_source->load(Context::Background());
    EXPECT_TRUE(catalog.ok()) << catalog.error().Message();
    return catalog.ok() ? *catalog : gen::ModelCatalog{};
  }

  std::shared_ptr<models::Connections> connections;
  gen::Plugin plugin;
};

// The id stays "team" whatever the name, so saving again edits the same profile. The order of the
// models matters: tests expect the image model at routes[0] and the text-only one at routes[1].
// The limits differ, 4096 and 2048, to show which model a value came from.
models::ProfileMutation Profile(std::string name,
                                std::string base_url = "https://gpu.example.com/v1") {
  return models::ProfileMutation{
      .id = "team",
      .name = std::move(name),
      .base_url = std::move(base_url),
      .protocol = "chatCompletions",
      .enabled = true,
      .models = {
          {.id = "qwen-vl", .name = "Qwen VL", .input = {"text", "image"}, .max_tokens = 4096},
          {.id = "qwen", .name = "Qwen", .input = {"text"}, .max_tokens = 2048}}};
}

TEST(CompatibleTextPluginTest, StaticCatalogAndRouteIDs) {
  TextFixture f;
  EXPECT_EQ(f.plugin.id, "custom-api");
  ASSERT_EQ(f.plugin.catalog.families.size(), 1u);
  EXPECT_EQ(f.plugin.catalog.families[0].id, "custom-api.text");
  EXPECT_EQ(f.plugin.catalog.families[0].label, "自定义兼容 API / Custom compatible API");
  EXPECT_EQ(f.plugin.catalog.providers[0].provider_type, "aggregator");
  // The static catalog names the family and provider only; routes come solely from catalog_source.
  EXPECT_TRUE(f.plugin.catalog.routes.empty());
  ASSERT_TRUE(f.plugin.catalog_source.has_value());
  EXPECT_EQ(f.plugin.catalog_source->label, "自定义兼容 API / Custom compatible API");

  // The length is needed because the literal holds a NUL: 4 bytes of "team", 1 NUL and 4 of "qwen"
  // make 9. Without it the string would end at "team". The first 32 hexadecimal digits are the 16
  // bytes used in the id.
  const std::string digest = crypto::Sha256Hex(std::string("team\0qwen", 9));
  EXPECT_EQ(ProfileTextRouteID("custom-api", "team", "qwen"),
            "custom-api.text." + digest.substr(0, 32));
}

TEST(CompatibleTextPluginTest, CatalogFollowsTheStoredProfiles) {
  TextFixture f;
  f.Save({Profile("Team GPU")});
  gen::ModelCatalog catalog = f.Load();
  ASSERT_EQ(catalog.routes.size(), 2u);
  // Refers into catalog, which is not reassigned below, so the later loads can still be compared
  // with this route.
  const gen::ModelRoute& vision = catalog.routes[0];
  EXPECT_EQ(vision.id, ProfileTextRouteID("custom-api", "team", "qwen-vl"));
  EXPECT_EQ(vision.version_id, vision.id);
  EXPECT_EQ(vision.label, "Team GPU · Qwen VL");
  // The target id is built from the profile id, while its label follows the profile name.
  EXPECT_EQ(vision.execution_target_id, "custom-team");
  EXPECT_EQ(vision.execution_target_label, "Team GPU");
  EXPECT_EQ(vision.adapter, "compatible-text-v1");
  EXPECT_EQ(vision.status, "available");
  EXPECT_TRUE(vision.supports_reference_urls);
  EXPECT_EQ(vision.max_reference_urls, 16);
  ASSERT_EQ(vision.params.size(), 2u);
  EXPECT_EQ(vision.params[0].name, "max_tokens");
  EXPECT_EQ(vision.params[0].type, "number");
  EXPECT_EQ(vision.params[0].max, 4096);
  EXPECT_EQ(vision.params[1].name, "temperature");
  EXPECT_EQ(vision.params[1].min, 0);
  EXPECT_EQ(vision.params[1].max, 2);
  const gen::ModelRoute& text_only = catalog.routes[1];
  EXPECT_FALSE(text_only.supports_reference_urls);
  EXPECT_EQ(text_only.max_reference_urls, 0);
  EXPECT_EQ(text_only.params[0].max, 2048);
  EXPECT_EQ(catalog.text_stream_routes, (std::vector<std::string>{vision.id, text_only.id}));
  ASSERT_EQ(catalog.versions.size(), 2u);
  EXPECT_EQ(catalog.versions[0].canonical_model, "qwen-vl");
  EXPECT_TRUE(catalog.versions[0].capabilities.supports_reference_urls);

  // A rename changes labels only.
  f.Save({Profile("Studio GPU")});
  gen::ModelCatalog renamed = f.Load();
  ASSERT_EQ(renamed.routes.size(), 2u);
  EXPECT_EQ(renamed.routes[0].id, vision.id);
  EXPECT_EQ(renamed.routes[0].label, "Studio GPU · Qwen VL");

  // Disabled: no routes; enabled again: the same ids.
  models::ProfileMutation off = Profile("Studio GPU");
  off.enabled = false;
  f.Save({off});
  EXPECT_TRUE(f.Load().routes.empty());
  f.Save({Profile("Studio GPU")});
  EXPECT_EQ(f.Load().routes[0].id, vision.id);
}

TEST(CompatibleTextPluginTest, ContributionRules) {
  TextFixture f;
  pluginapi::GenerationContribution responses_only = TextContribution();
  // The test profile speaks chatCompletions. Dropping that protocol still lets the plug-in be
  // built, but the profile then yields no route.
  responses_only.protocols.erase("chatCompletions");
  Result<gen::Plugin> partial = CompatibleTextPlugin(f.connections, responses_only);
  PLUVO_ASSERT_OK(partial);
  f.Save({Profile("Team GPU")});
  Result<gen::ModelCatalog> catalog = partial->catalog_source->load(Context::Background());
  PLUVO_ASSERT_OK(catalog);
  EXPECT_TRUE(catalog->routes.empty());

  pluginapi::GenerationContribution other = TextContribution();
  other.service = "other@1";
  Result<gen::Plugin> refused = CompatibleTextPlugin(f.connections, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "model connection settings are invalid");
  // Starts again from a valid contribution so that the catalog source is the only wrong field.
  other = TextContribution();
  other.catalog_source = "static@1";
  EXPECT_FALSE(CompatibleTextPlugin(f.connections, other).ok());

  pluginapi::GenerationContribution unlabelled = TextContribution();
  // With one of the two languages gone, the label falls back to the plain id instead of showing
  // half a label.
  unlabelled.label.erase("en");
  Result<gen::Plugin> plain = CompatibleTextPlugin(f.connections, unlabelled);
  PLUVO_ASSERT_OK(plain);
  EXPECT_EQ(plain->catalog.providers[0].label, "custom-api");
}

TEST(CompatibleTextPluginTest, RequestsRunThroughTheStoredProfile) {
  // One response is scripted, which is enough because only opening the stream sends a request; the
  // request count below confirms it.
  testsupport::scripted::Endpoint endpoint({testsupport::scripted::SSE(
      "data: "
      "{\"id\":\"c1\",\"model\":\"qwen\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]"
      "}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"
      "data: [DONE]\n\n")});
  TextFixture f;
  f.Save({Profile("Team GPU", endpoint.BaseURL())});
  // Picks "qwen", the text-only model with the 2048 limit. The copy is kept on purpose and goes
  // stale once the profile changes.
  gen::ModelRoute route = f.Load().routes[1];

  // No key yet: the provider's configuration check refuses.
  Error unkeyed = f.plugin.check(Context::Background(), route);
  EXPECT_TRUE(Is(unkeyed, ErrInvalidConfig())) << unkeyed.Message();

  // The route is not loaded again after the key is set, so the passing check shows that the
  // plug-in looks up the profile and key at call time.
  PLUVO_ASSERT_OK(f.connections->SetProfileAPIKey(Context::Background(), "team", "sk-team"));
  PLUVO_EXPECT_OK(f.plugin.check(Context::Background(), route));
  gen::Request request{.kind = "text", .route_id = route.id, .prompt = "Hi"};
  Result<gen::Request> prepared = f.plugin.PrepareRequest(request, route);
  PLUVO_ASSERT_OK(prepared);
  Result<std::shared_ptr<gen::TextStreamProvider>> streams =
      f.plugin.create_text_stream(Context::Background(), route);
  PLUVO_ASSERT_OK(streams);
  Result<std::unique_ptr<gen::TextStream>> stream =
      (*streams)->GenerateTextStream(Context::Background(), *prepared);
  PLUVO_ASSERT_OK(stream);
  Result<gen::TextStreamEvent> first = (*stream)->Recv();
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->delta, "ok");
  (void)(*stream)->Close();
  ASSERT_EQ(endpoint.Requests().size(), 1u);
  EXPECT_EQ(endpoint.Requests()[0].Header("Authorization"), "Bearer sk-team");
  // The request sets no max_tokens, so 2048 comes from the profile, written as a whole number.
  EXPECT_NE(endpoint.Requests()[0].body.find("\"max_tokens\":2048"), std::string::npos);

  Result<std::shared_ptr<gen::Provider>> sync = f.plugin.create(Context::Background(), route);
  PLUVO_ASSERT_OK(sync);
  EXPECT_EQ((*sync)->Name(), "custom-api");

  // The model left the profile: the route no longer resolves, and nothing was written.
  models::ProfileMutation fewer = Profile("Team GPU", endpoint.BaseURL());
  // Removes "qwen", the last model in the list, which is the one the kept route points to.
  fewer.models.pop_back();
  f.Save({fewer});
  Error changed = f.plugin.check(Context::Background(), route);
  EXPECT_TRUE(Is(changed, ErrConnectionChanged())) << changed.Message();
  EXPECT_EQ(changed.Message(),
            "模型连接已变更，请重新选择 / Model connection changed; select a model again");
  EXPECT_FALSE(f.plugin.create(Context::Background(), route).ok());

  // Validation is the provider's request check.
  gen::Request wide = request;
  // The route declares only max_tokens and temperature, so top_p is refused as unknown, with the
  // same message as a value out of range. Validation reads the route it is given, which is why it
  // still answers although the model has left the profile.
  wide.params["top_p"] = ::pluvo::json::Value(nlohmann::ordered_json(0.5));
  EXPECT_EQ(f.plugin.validate_request(wide, route).Message(),
            "文本参数超出模型范围 / Text parameter is outside the model range");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::compatibletext
