// Translating between the manifest and the configuration clients see.
#include "services/server/internal/service/projects/project_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::projects {
namespace {

// Checks both directions of the translation between manifest and configuration, and the JSON
// clients receive. The cases start from one shared sample manifest or from a configuration filled
// with padded values, then compare what comes out field by field. The sample's category defaults
// are deliberately untidy, so each test that reads them also depends on normalisation.
ProjectManifestFile Manifest() {
  ProjectManifestFile m;
  m.schema_version = 2;
  m.project_id = "p1";
  m.name = "夜市";
  m.description = "短剧";
  m.created_at = "2025-03-14T09:30:15Z";
  // Of these three entries only the outline survives normalisation, trimmed; "style" is dropped
  // for its key and "script" for its blank value.
  m.overview.category_defaults = std::map<std::string, std::string>{
      {" outline ", " preset-a "}, {"style", "noir"}, {"script", "  "}};
  return m;
}

TEST(ConfigFromManifestTest, PromptPackModes) {
  struct Case {
    std::optional<ProjectManifestPromptPackFile> packs;
    ProjectPromptPackConfig want;
  };
  // The cases run from no selection, through an untidy list and a missing list, to near misses of
  // the mode. The near misses carry an id to show that it does not leak into an inherit result.
  const std::vector<Case> cases = {
      {std::nullopt, {"inherit", {}}},
      {ProjectManifestPromptPackFile{"custom", std::vector<std::string>{" a", "b", "a", ""}},
       {"custom", {"a", "b"}}},
      {ProjectManifestPromptPackFile{"custom", std::nullopt}, {"custom", {}}},
      // Only the exact word counts.
      {ProjectManifestPromptPackFile{" custom", std::vector<std::string>{"a"}}, {"inherit", {}}},
      {ProjectManifestPromptPackFile{"Custom", std::vector<std::string>{"a"}}, {"inherit", {}}},
  };
  for (const Case& c : cases) {
    ProjectManifestFile m = Manifest();
    m.prompt_packs = c.packs;
    ProjectConfig config = ConfigFromManifest(m);
    // Prints the manifest's mode on failure, or "absent" where there is no selection to read it
    // from.
    EXPECT_EQ(config.prompt_packs, c.want) << (c.packs ? c.packs->mode : "absent");
    EXPECT_EQ(config.schema_version, 2);
    EXPECT_EQ(config.name, "夜市");
    EXPECT_EQ(config.created_at, "2025-03-14T09:30:15Z");
  }
}

TEST(ConfigFromManifestTest, StyleAndBlankDefaultsNeverReachEitherSide) {
  ProjectConfig config = ConfigFromManifest(Manifest());
  const std::map<std::string, std::string> want = {{"outline", "preset-a"}};
  EXPECT_EQ(config.overview.category_defaults, want);
  // Puts the dropped key back, as a client could, to show that writing filters on its own and does
  // not rely on the earlier read.
  config.overview.category_defaults->emplace("style", "noir");
  EXPECT_EQ(ManifestFromConfig(config).overview.category_defaults, want);

  // When nothing survives, the result is an absent map, not an empty one.
  ProjectManifestFile only_style = Manifest();
  only_style.overview.category_defaults = std::map<std::string, std::string>{{"style", "x"}};
  EXPECT_FALSE(ConfigFromManifest(only_style).overview.category_defaults.has_value());
}

TEST(ManifestFromConfigTest, CleansAndKeepsASelectionOnlyForCustom) {
  ProjectConfig config;
  // A version other than the current one proves that the writer ignores the incoming number.
  config.schema_version = 7;
  config.project_id = " Night Market ";
  config.name = " 夜市 ";
  config.description = " 短剧 ";
  config.created_at = " 2025-03-14T09:30:15Z ";
  // The id beside "inherit" must vanish along with the whole selection.
  config.prompt_packs = {"inherit", {"ignored"}};
  ProjectManifestFile m = ManifestFromConfig(config);
  EXPECT_EQ(m.schema_version, 2);
  EXPECT_EQ(m.project_id, "Night-Market");
  EXPECT_EQ(m.name, "夜市");
  EXPECT_EQ(m.description, "短剧");
  EXPECT_EQ(m.created_at, "2025-03-14T09:30:15Z");
  EXPECT_FALSE(m.prompt_packs.has_value());

  // "b" and " b " are equal once trimmed; the first one's place is kept, giving {"b", "a"} with no
  // sorting.
  config.prompt_packs = {"custom", {"b", " b ", "a"}};
  m = ManifestFromConfig(config);
  ASSERT_TRUE(m.prompt_packs.has_value());
  EXPECT_EQ(m.prompt_packs->mode, "custom");
  EXPECT_EQ(m.prompt_packs->enabled_pack_ids, (std::vector<std::string>{"b", "a"}));
}

// The sample manifest has no selection, yet the JSON must still name the mode and carry an empty
// id array. Comparing the whole text also pins key names and their order.
TEST(ProjectConfigTest, JSONAlwaysCarriesTheSelection) {
  Result<std::string> text = json::Marshal(ConfigFromManifest(Manifest()));
  PLUVO_ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"schemaVersion":2,"projectId":"p1","name":"夜市","description":"短剧",)"
                   R"("overview":{"categoryDefaults":{"outline":"preset-a"}},)"
                   R"("promptPacks":{"mode":"inherit","enabledPackIds":[]},)"
                   R"("createdAt":"2025-03-14T09:30:15Z"})");
}

}  // namespace
}  // namespace pluvo::service::projects
