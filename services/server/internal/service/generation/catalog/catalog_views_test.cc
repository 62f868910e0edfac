// The generation service's catalog operations over a runtime installed after construction:
// the model list with the voice samples its catalog allows, configuration changes that
// forget cached answers, account-mode lists by context, snapshots, and the text catalog.
#include "services/server/internal/service/generation/catalog/catalog_views.h"

#include <gtest/gtest.h>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"
#include "services/server/internal/service/generation/voicepreview/file_tree.h"
#include "services/server/internal/service/generation/voicepreview/store.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelRoute;
using domain::generationrecords::GenerationModelsResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Route;
using testsupport::Eventually;

// Packages samples of two voices for the route "tts", alto and tenor. Install offers alto and bass
// on that route, so alto is the one voice that is both packaged and offered.
std::shared_ptr<const voicepreview::Service> VoicePreviews() {
  auto tree = std::make_shared<voicepreview::MemoryFileTree>();
  tree->Add(std::string(voicepreview::kManifestPath), R"({"schemaVersion":1,"previews":[
      {"routeId":"tts","voiceId":"alto","path":"alto.mp3","mimeType":"audio/mpeg"},
      {"routeId":"tts","voiceId":"tenor","path":"tenor.mp3","mimeType":"audio/mpeg"}]})");
  // The manifest's relative path "alto.mp3" is found here as "voice-previews/alto.mp3"; the bytes
  // are short markers that a test can compare.
  tree->Add("voice-previews/alto.mp3", "ID3alto");
  tree->Add("voice-previews/tenor.mp3", "ID3tenor");
  return std::make_shared<voicepreview::Service>(std::make_shared<voicepreview::Store>(tree));
}

// Keeps the order of the list, so a matcher such as ElementsAre checks order as well as content.
std::vector<std::string> RouteIDs(const GenerationModelsResponse& list) {
  std::vector<std::string> ids;
  for (const ModelRoute& route : list.routes) ids.push_back(route.id);
  return ids;
}

// Builds views_ before any runtime exists. Its source reads runtime_ and err_ again on each call,
// so a test that calls Install or sets err_ changes what the next operation sees.
class CatalogViewsTest : public testing::CatalogRuntimeTest {
 protected:
  // Starts a runtime with four routes of different kinds. The route local-image has to stay first
  // in the desktop list, because the configuration-change test reads it as routes[0]. The route
  // online-image alone belongs to the provider "quorvel"; the other three keep the default "prov".
  void Install() {
    ModelRoute tts = Route({.id = "tts", .kind = "audio"});
    contract::ParamSpec voice{.name = "voiceId", .type = "select"};
    for (const char* id : {"alto", "bass"}) voice.options.push_back({.label = id, .value = id});
    tts.params.push_back(voice);
    contract::Plugin plugin = testing::CatalogPlugin(
        "catalog.test",
        {Route({.id = "local-image", .priority = 1}), Route({.id = "chat", .kind = "text"}),
         Route({.id = "online-image", .provider = "quorvel"}), tts},
        checks_);
    // Gives the credential snapshot exactly one entry to find; no route here is tied to this key.
    plugin.credentials.push_back({.id = "hub-key", .label = "Hub"});
    StartPlugins({plugin});
  }
  InstalledPlugins Installed() const { return {.runtime = runtime_, .installation_error = err_}; }

  Error err_;
  // No credential reader is passed, so once the runtime is installed the configured flags depend
  // on the check table and not on stored keys.
  CatalogViews views_{[this] { return Installed(); },
                      {.policy = testing::AllBut()},
                      VoicePreviews(),
                      AccountListLimits{.overall = std::chrono::seconds(5)}};
};

TEST_F(CatalogViewsTest, FollowsTheRuntimeInstalledLater) {
  EXPECT_THAT(views_.ListGenerationModels().routes, IsEmpty());
  EXPECT_THAT(views_.GenerationCatalogSnapshot().routes, IsEmpty());
  // A blank id asks for the default text route, and with nothing installed there is none to pick.
  EXPECT_EQ(views_.TextRoute("").error().Message(), "no text generation route is available");
  // Neither call has a result to compare; the test only needs them to return normally while no
  // runtime is installed.
  views_.RequestModelCatalogRefresh();
  views_.ModelConfigurationChanged();

  Install();
  Result<ModelRoute> chat = views_.TextRoute("");
  PLUVO_ASSERT_OK(chat);
  EXPECT_EQ(chat->id, "chat");
  Result<std::shared_ptr<contract::Provider>> provider = views_.NewProvider(*chat);
  PLUVO_ASSERT_OK(provider);
  Result<contract::Response> answer =
      (*provider)->Generate(Context(), {.kind = "text", .route_id = "chat", .prompt = "hi"});
  PLUVO_ASSERT_OK(answer);
  // The plug-in's provider echoes the route id, so the text "chat" shows that the request reached
  // the chosen route.
  EXPECT_EQ(answer->text, "chat");
  EXPECT_TRUE(views_.RouteConfigured("chat"));
  EXPECT_FALSE(views_.RouteConfigured("missing"));
  EXPECT_EQ(views_.GenerationCatalogSnapshot().routes.size(), 4u);
  ASSERT_EQ(views_.GenerationCredentialSnapshot().size(), 1u);
  EXPECT_EQ(views_.GenerationCredentialSnapshot()[0].credentials[0].id, "hub-key");

  // An installation error hides the runtime from every operation.
  err_ = Error("plug-in host failed");
  // The runtime is still running here and only err_ has changed, so the empty answers come from
  // the error and not from a missing runtime.
  EXPECT_THAT(views_.GenerationCredentialSnapshot(), IsEmpty());
  EXPECT_THAT(views_.ListGenerationModels().routes, IsEmpty());
  // A Result can carry the installation error, while the snapshots and the plain list have no
  // place for it and come back empty.
  EXPECT_EQ(views_.TextRoute("chat").error().Message(), "plug-in host failed");
}

TEST_F(CatalogViewsTest, ModelListCarriesTheVoiceSamplesTheCatalogAllows) {
  Install();
  GenerationModelsResponse list = views_.ListGenerationModels();
  ASSERT_EQ(list.voice_previews.size(), 1u);  // "tenor" is packaged, but no longer offered
  EXPECT_EQ(list.voice_previews[0].voice_id, "alto");
  EXPECT_EQ(list.voice_previews[0].url, "/api/v1/generation/voice-previews/tts/alto");

  auto preview = views_.PreviewGenerationVoice(Context(), {.route_id = "tts", .voice_id = "alto"});
  PLUVO_ASSERT_OK(preview);
  // The address handed out by a preview request must be the one the model list shows for the same
  // voice.
  EXPECT_EQ(preview->asset.url, list.voice_previews[0].url);
  auto content = views_.GenerationVoicePreviewContent("tts", "alto");
  PLUVO_ASSERT_OK(content);
  ASSERT_TRUE(content->has_value());
  EXPECT_EQ((*content)->bytes, "ID3alto");
  // A voice that is packaged but not offered gives a successful result without content, not an
  // error.
  auto refused = views_.GenerationVoicePreviewContent("tts", "tenor");
  PLUVO_ASSERT_OK(refused);
  EXPECT_FALSE(refused->has_value());
}

TEST_F(CatalogViewsTest, AConfigurationChangeForgetsCachedAnswers) {
  Install();
  // The list does not wait for checks, so the test polls until the catalog has settled and the
  // first route's answer has arrived.
  ASSERT_TRUE(Eventually([&] {
    GenerationModelsResponse list = views_.ListGenerationModels();
    return !list.local_catalog_pending && list.routes[0].configured;
  }));
  // Counted only after the answer is in, so that a later rise means a new check and not the end of
  // the first one.
  const int checked = checks_->Checks("local-image");
  // Fresh answers are served from the cache without checking again.
  EXPECT_TRUE(views_.ListGenerationModels().routes[0].configured);
  EXPECT_EQ(checks_->Checks("local-image"), checked);

  // Changing the table alone does not touch the cached pass; the call below makes the runtime ask
  // again, and the new reason then appears in the list.
  checks_->Fail("local-image", Error("key revoked"));
  views_.ModelConfigurationChanged();
  EXPECT_TRUE(Eventually(
      [&] { return views_.ListGenerationModels().routes[0].status_reason == "key revoked"; }));
  EXPECT_GT(checks_->Checks("local-image"), checked);
}

TEST_F(CatalogViewsTest, AnAccountContextGetsTheAccountList) {
  Install();
  const Context account = domain::WithAccount(Context(), "acct-1");
  Result<GenerationModelsResponse> online = views_.ListGenerationModelsContext(account);
  PLUVO_ASSERT_OK(online);
  // Only the "quorvel" route of the four is expected, while the desktop list below holds all of
  // them.
  EXPECT_THAT(RouteIDs(*online), ElementsAre("online-image"));
  EXPECT_TRUE(online->routes[0].configured);
  EXPECT_THAT(online->voice_previews, IsEmpty());

  Result<GenerationModelsResponse> desktop = views_.ListGenerationModelsContext(Context());
  PLUVO_ASSERT_OK(desktop);
  EXPECT_EQ(desktop->routes.size(), 4u);

  err_ = Error("plug-in host failed");
  // The same installation error reaches the caller as an error in account mode, but as a
  // successful empty list without an account.
  EXPECT_EQ(views_.ListGenerationModelsContext(account).error().Message(), "plug-in host failed");
  Result<GenerationModelsResponse> empty = views_.ListGenerationModelsContext(Context());
  PLUVO_ASSERT_OK(empty);
  EXPECT_THAT(empty->routes, IsEmpty());
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
