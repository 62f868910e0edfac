/*
 * Builds plug-ins from a fixture manifest with a few settings changed and checks which
 * capabilities BuildPlugin exposes and how they answer. Cases that the host settles by itself give
 * the client an executable path that does not exist, so their results cannot come from a child
 * process. The others run a scripted FakePlugin and read back request.json to see which method was
 * sent. The manifest is read when BuildPlugin runs, so a case that edits it builds the plug-in
 * again before looking.
 */
#include "packages/generationengine/pluginrpc/plugin_adapter.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;
using testing::LocalImageProvider;

TEST(PluginAdapterTest, AsynchronousCapabilityOnlyWithAStateVersion) {
  Manifest manifest = LocalImageProvider();
  manifest.generation->observation = true;
  manifest.generation->cancellation = true;
  Result<Plugin> plugin = BuildPlugin(Client{.executable = "/nonexistent"}, manifest);
  PLUVO_ASSERT_OK(plugin);
  // Observation and cancellation are both switched on at this point, yet without a state version
  // the record has no asynchronous part.
  EXPECT_FALSE(plugin->async.has_value());

  manifest.generation->async_state_version = 2;
  plugin = BuildPlugin(Client{.executable = "/nonexistent"}, manifest);
  PLUVO_ASSERT_OK(plugin);
  ASSERT_TRUE(plugin->async.has_value());
  EXPECT_EQ(plugin->async->state_version, 2);
  // The receipt carries version 1 while the manifest now declares 2, so resume refuses it. The
  // mismatch is found by the host, before any child could be launched.
  auto resumed = plugin->async->resume(Context::Background(),
                                       TaskRef{.plugin_id = "acme.images", .state_version = 1});
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().Message(), "plugin receipt identity mismatch");
}

TEST(PluginAdapterTest, FieldSetupNormalisesAndInspectsSecrets) {
  Manifest manifest = LocalImageProvider();
  // With the rules gone, normalising and inspecting rest on the declared fields alone.
  manifest.generation->setup_rules.clear();
  Result<Plugin> plugin = BuildPlugin(Client{.executable = "/nonexistent"}, manifest);
  PLUVO_ASSERT_OK(plugin);
  ASSERT_TRUE(plugin->setup.has_value());
  EXPECT_EQ(plugin->setup->label, "Acme images");
  // The declared field is trimmed from " k " to "k", and "other" does not come through.
  EXPECT_THAT(plugin->setup->normalize({{"apiKey", " k "}, {"other", "x"}}),
              testsupport::IsOkAndHolds(SetupValues{{"apiKey", "k"}}));
  // A missing value is a state and not a failure: the call succeeds and reports "unconfigured".
  Result<SetupStatus> empty = plugin->setup->inspect(Context::Background(), {{"apiKey", ""}});
  PLUVO_ASSERT_OK(empty);
  EXPECT_EQ(empty->state, "unconfigured");
}

TEST(PluginAdapterTest, SetupRulesRefuseABareBearerScheme) {
  struct Case {
    std::string value;
    bool allow_prefix;
    std::string want;
  };
  // The scheme word alone never counts as a key, even where the prefix is allowed. "Bearer abc123"
  // is ready only with the prefix allowed, while the plain "abc123" needs no permission.
  const std::vector<Case> cases = {{"Bearer", true, "unconfigured"},
                                   {"Bearer abc123", false, "unconfigured"},
                                   {"Bearer abc123", true, "ready"},
                                   {"abc123", false, "ready"},
                                   {"", false, "unconfigured"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + (c.allow_prefix ? " allowed" : ""));
    Manifest manifest = LocalImageProvider();
    manifest.generation->setup_rules["apiKey"].allow_bearer_prefix = c.allow_prefix;
    Result<Plugin> plugin = BuildPlugin(Client{.executable = "/nonexistent"}, manifest);
    PLUVO_ASSERT_OK(plugin);
    Result<SetupStatus> status =
        plugin->setup->inspect(Context::Background(), {{"apiKey", c.value}});
    PLUVO_ASSERT_OK(status);
    EXPECT_EQ(status->state, c.want);
  }
}

TEST(PluginAdapterTest, RemoteSetupReplacesTheWholeSetupUnderThePluginsName) {
  // One reply carries both the values and the status, so the same script can answer normalising
  // and inspection.
  FakePlugin fake({R"({"protocol":1,"done":true,"setup":{"values":{"apiKey":"from plugin"},)"
                   R"("status":{"state":"signed-in"}}})"});
  Manifest manifest = LocalImageProvider();
  manifest.generation->remote_setup = true;
  manifest.generation->authentication = "device";
  manifest.generation->setup_inspection = "rpc";
  Result<Plugin> plugin = BuildPlugin(Client{.executable = fake.executable()}, manifest);
  PLUVO_ASSERT_OK(plugin);
  ASSERT_TRUE(plugin->setup.has_value());
  EXPECT_EQ(plugin->setup->label, "Acme images");
  EXPECT_EQ(plugin->setup->description, "Images from Acme");
  EXPECT_EQ(plugin->setup->fields, manifest.generation->fields);
  // Neither the field trimming nor the rules decide any more: the plug-in does.
  EXPECT_THAT(plugin->setup->normalize({{"apiKey", " k "}}),
              testsupport::IsOkAndHolds(SetupValues{{"apiKey", "from plugin"}}));
  EXPECT_THAT(fake.File("request.json"), ::testing::HasSubstr(R"("method":"setup.normalize")"));
  // Local inspection would call this empty key "unconfigured", so "signed-in" shows that the
  // answer came from the plug-in.
  Result<SetupStatus> status = plugin->setup->inspect(Context::Background(), {{"apiKey", ""}});
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->state, "signed-in");
  ASSERT_TRUE(plugin->setup->authentication.has_value());
  EXPECT_TRUE(plugin->setup->authentication->start);
  PLUVO_EXPECT_OK(FreezeSetup(plugin->setup));

  // Remote setup does not hang on local fields or rules: with both emptied, the setup must still
  // exist and keep its label.
  manifest.generation->fields.clear();
  manifest.generation->setup_rules.clear();
  plugin = BuildPlugin(Client{.executable = fake.executable()}, manifest);
  PLUVO_ASSERT_OK(plugin);
  ASSERT_TRUE(plugin->setup.has_value());
  EXPECT_EQ(plugin->setup->label, "Acme images");
}

TEST(PluginAdapterTest, HooksAreCallsOfThePlugin) {
  // This reply completes a call but carries no payload, which is enough for validate and check but
  // not for estimate.
  FakePlugin fake({R"({"protocol":1,"done":true})"});
  Manifest manifest = LocalImageProvider();
  manifest.generation->estimation = true;
  Result<Plugin> plugin = BuildPlugin(Client{.executable = fake.executable()}, manifest);
  PLUVO_ASSERT_OK(plugin);
  ModelRoute route = manifest.generation->catalog.routes[0];
  ASSERT_TRUE(plugin->preflight);
  PLUVO_EXPECT_OK(plugin->preflight(Context::Background(), {}, route));
  EXPECT_THAT(fake.File("request.json"), ::testing::HasSubstr(R"("method":"validate")"));
  // The child finishes normally here; the error arises because a completed reply without an
  // estimate is not accepted as one.
  auto estimate = plugin->estimate(Context::Background(), {}, route);
  ASSERT_FALSE(estimate.ok());
  EXPECT_EQ(estimate.error().Message(), "missing plugin estimate");
  // request.json now has to show check where it showed validate before, so this hook made a call
  // of its own.
  PLUVO_EXPECT_OK(plugin->check(Context::Background(), route));
  EXPECT_THAT(fake.File("request.json"), ::testing::HasSubstr(R"("method":"check")"));
  ASSERT_TRUE(plugin->create);
  EXPECT_FALSE(plugin->create_text_stream);
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
