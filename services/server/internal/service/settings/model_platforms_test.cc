/*
 * Checks how Settings turns a fixed catalog and fixed credential groups into the model platforms
 * it offers, which providers a configured list switches off, and how the base URL is cleaned.
 * Catalog() supplies the providers, families and routes; Configured() installs it and the
 * credential groups as sources before any query runs. The tests share this data, so a row added
 * for one case can change the order, grouping or JSON expected by others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::settings {
namespace {

using ::testing::ElementsAre;

ModelCatalog Catalog() {
  ModelCatalog c;
  // fam-same repeats the label of fam-image, so the models of both land in one group, "图像";
  // fam-video has a blank label and is shown by its id.
  c.families = {{"fam-image", "图像"}, {"fam-video", ""}, {"fam-same", "图像"}};
  c.versions = {{"v1", "Version One"}};
  // The zh-CN label of local is blank and other-hub has no presentation, so both fall back to
  // label; hub shows its zh-CN text.
  c.providers = {
      {.id = "hub",
       .label = "Hub",
       .provider_type = "aggregator",
       .presentation = ProviderPresentation{.label = {{"zh-CN", "聚合平台"}, {"en", "Hub"}}}},
      {.id = "local",
       .label = "Local",
       .provider_type = "plugin",
       .presentation = ProviderPresentation{.label = {{"zh-CN", ""}}}},
      {.id = "other-hub", .label = "Other hub", .provider_type = "aggregator"},
  };
  // r1 and r2 share a label and are listed once. r3 has none and takes its version's label,
  // "Version One"; r4 also has an unknown version and ends at its model, "raw-model". r5 is left
  // out as unavailable.
  c.routes = {
      {.id = "r1",
       .family_id = "fam-image",
       .version_id = "v1",
       .provider = "hub",
       .model = "m1",
       .presentation_label = "Image Pro",
       .status = "available"},
      {.id = "r2",
       .family_id = "fam-image",
       .version_id = "v1",
       .provider = "hub",
       .model = "m2",
       .presentation_label = "Image Pro",
       .status = "available"},
      {.id = "r3",
       .family_id = "fam-video",
       .version_id = "v1",
       .provider = "hub",
       .model = "m3",
       .presentation_label = "",
       .status = "available"},
      {.id = "r4",
       .family_id = "fam-unknown",
       .version_id = "v-unknown",
       .provider = "hub",
       .model = "raw-model",
       .presentation_label = "",
       .status = "available"},
      {.id = "r5",
       .family_id = "fam-image",
       .version_id = "v1",
       .provider = "hub",
       .model = "m5",
       .presentation_label = "Offline",
       .status = "unavailable"},
      {.id = "r6",
       .family_id = "fam-same",
       .version_id = "v1",
       .provider = "hub",
       .model = "m6",
       .presentation_label = "Image Lite",
       .status = "available"},
      {.id = "r7",
       .family_id = "fam-image",
       .version_id = "v1",
       .provider = "local",
       .model = "lm",
       .presentation_label = "Local Image",
       .status = "available"},
  };
  return c;
}

class ModelPlatformsTest : public ::testing::Test {
 protected:
  // A service over the catalog and credential groups above, configured as given.
  static std::unique_ptr<Settings> Configured(SettingsOptions options) {
    auto settings = std::make_unique<Settings>(nullptr, nullptr, std::move(options));
    settings->SetGenerationCatalogSource(Catalog);
    // hub appears twice, first with no credentials, so its apiKeyProviderId must come from the
    // second group: "hub.key", the first id there. local repeats too, and codex has its local tool
    // only as the second credential.
    settings->SetGenerationCredentialSource([] {
      return std::vector<ProviderCredentials>{
          {.provider_id = "hub", .credentials = {}},
          {.provider_id = "hub", .credentials = {{.id = "hub.key"}, {.id = "hub.other"}}},
          {.provider_id = "local", .credentials = {{.id = "local.cli", .local_cli = true}}},
          {.provider_id = "codex", .credentials = {{.id = "a"}, {.id = "b", .local_cli = true}}},
          {.provider_id = "local", .credentials = {{.id = "again", .local_cli = true}}},
      };
    });
    return settings;
  }
  static std::unique_ptr<Settings> WithPlatforms(std::optional<std::vector<std::string>> ids) {
    return Configured({.model_platforms = std::move(ids)});
  }

  static std::vector<std::string> ListedIDs(const Settings& settings) {
    std::vector<std::string> ids;
    for (const ModelPlatform& p : settings.ListModelPlatforms(Context())) ids.push_back(p.id);
    return ids;
  }

  // Must stay declared before settings_, which binds to the object owned here: members are
  // initialised in declaration order.
  std::unique_ptr<Settings> owned_ = Configured({});
  Settings& settings_ = *owned_;
};

// "unknown" counts as enabled though no catalog provider has that id, but only the catalog's three
// providers are listed.
TEST_F(ModelPlatformsTest, WithoutAListEveryProviderIsEnabled) {
  EXPECT_EQ(settings_.ModelPlatformIDs(), std::nullopt);
  for (const char* id : {"hub", "local", "other-hub", "unknown"}) {
    EXPECT_TRUE(settings_.GenerationProviderEnabled(id)) << id;
    EXPECT_TRUE(settings_.CredentialProviderEnabled(id)) << id;
  }
  EXPECT_THAT(ListedIDs(settings_), ElementsAre("hub", "local", "other-hub"));
}

TEST_F(ModelPlatformsTest, ConfiguredListSwitchesOffOnlyAggregators) {
  struct Case {
    std::string configured;
    std::vector<std::string> enabled;
  };
  // Only hub and other-hub are aggregators, so the list "local" switches both off, while local
  // stays on in every row, named or not. The expected ids follow the probe order below, not the
  // configured order.
  const Case cases[] = {
      {"none", {"local", "unknown"}},
      {" NONE ", {"local", "unknown"}},
      {"Hub", {"hub", "local", "unknown"}},
      {"other-hub, hub", {"hub", "local", "other-hub", "unknown"}},
      {"local", {"local", "unknown"}},
  };
  for (const Case& c : cases) {
    auto ids = config::ParseModelPlatformIDs(c.configured);
    PLUVO_ASSERT_OK(ids) << c.configured;
    std::unique_ptr<Settings> settings = WithPlatforms(*ids);
    // "none" must parse to a list that is present, since an absent one would leave every provider
    // enabled.
    EXPECT_TRUE(settings->ModelPlatformIDs().has_value()) << c.configured;
    std::vector<std::string> enabled;
    for (const char* id : {"hub", "local", "other-hub", "unknown"}) {
      if (settings->GenerationProviderEnabled(id)) enabled.push_back(id);
    }
    EXPECT_EQ(enabled, c.enabled) << c.configured;
  }
  EXPECT_TRUE(WithPlatforms(std::nullopt)->GenerationProviderEnabled("hub"));
}

TEST_F(ModelPlatformsTest, PlatformListOnTheWire) {
  ModelPlatformList list{settings_.ListModelPlatforms(Context())};
  // other-hub has no routes and no credentials: its modelGroups key is dropped as empty, while
  // apiKeyProviderId is still sent as "".
  EXPECT_EQ(json::Marshal(list),
            R"({"platforms":[)"
            R"({"id":"hub","label":"聚合平台","kind":"aggregator","description":"",)"
            R"("apiKeyProviderId":"hub.key","modelGroups":[)"
            R"({"label":"图像","models":["Image Pro","Image Lite"]},)"
            R"({"label":"fam-video","models":["Version One"]},)"
            R"({"label":"fam-unknown","models":["raw-model"]}]},)"
            R"({"id":"local","label":"Local","kind":"plugin","description":"",)"
            R"("apiKeyProviderId":"local.cli","modelGroups":[)"
            R"({"label":"图像","models":["Local Image"]}]},)"
            R"({"id":"other-hub","label":"Other hub","kind":"aggregator","description":"",)"
            R"("apiKeyProviderId":""}]})");

  // A list that is present but empty drops both aggregators; the plugin remains.
  EXPECT_THAT(ListedIDs(*WithPlatforms(std::vector<std::string>{})), ElementsAre("local"));
}

TEST_F(ModelPlatformsTest, CancelledContextGivesAnEmptyList) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(settings_.ListModelPlatforms(ctx).empty());
  // With no sources set the answers are empty; calling an unset std::function would throw instead.
  Settings bare(nullptr, nullptr);
  EXPECT_TRUE(bare.ListModelPlatforms(Context()).empty());
  EXPECT_TRUE(bare.GenerationCredentialGroups().empty());
}

TEST_F(ModelPlatformsTest, GenerationCLIProvidersComeFromCredentialDeclarations) {
  // The configured CLI list has no say here: local and codex follow from their local_cli
  // credentials, in group order, and local's second group adds no duplicate.
  std::unique_ptr<Settings> settings =
      Configured({.generation_clis = std::vector<std::string>{"ignored"}});
  EXPECT_THAT(settings->GenerationCLIProviderIDs(), ElementsAre("local", "codex"));
}

TEST_F(ModelPlatformsTest, BaseURLIsTrimmedOfBlanksAndTrailingSlashes) {
  // Blanks go before slashes: " / " becomes "/" and then "". Only slashes at the end go, so "/v1"
  // survives.
  const std::pair<std::string, std::string> cases[] = {
      {"  https://api.example.com///  ", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {" / ", ""},
      {"", ""},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(Settings(nullptr, nullptr, {.quorvel_base_url = given}).QuorvelBaseURL(), want)
        << given;
  }
}

}  // namespace
}  // namespace pluvo::service::settings
