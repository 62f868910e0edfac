// Project configuration in project.media.json through the service: loading, patching the
// category defaults, saving the prompt-pack scope, and saves that change nothing and so
// write nothing.
#include "services/server/internal/service/projects/config_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using Defaults = std::map<std::string, std::string>;

// Gives each test a fresh project p1 and the path of its manifest. The tests read and damage that
// file directly, so they cover the branch of the service that works without a record store.
class ConfigServiceTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The base SetUp may have skipped or failed, and returning from it does not end this one;
    // without the check the lines below would use a core that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    configs_ = std::make_unique<ProjectConfigService>(core_);
    project_ = Create("p1");
    manifest_path_ = project_.project_dir + "/project.media.json";
  }

  // Takes JSON rather than a struct so that a test can tell apart an absent overview, an overview
  // without the map and an empty map, which the service treats differently.
  ProjectConfigMutationResult MustPatch(const std::string& body) {
    ProjectConfigPatchInput patch;
    Error decoded = json::UnmarshalComplete(body, &patch);
    PLUVO_EXPECT_OK(decoded);
    Result<ProjectConfigMutationResult> r =
        configs_->SaveProjectConfigPatchInput(ctx_, project_.id, patch);
    PLUVO_EXPECT_OK(r);
    // The expectation does not stop the test, so a failed result is replaced by an empty one
    // instead of being dereferenced.
    return r.ok() ? *r : ProjectConfigMutationResult{};
  }

  ProjectConfigMutationResult MustSavePacks(const ProjectPromptPackConfig& packs) {
    Result<ProjectConfigMutationResult> r =
        configs_->SaveProjectPromptPackConfig(ctx_, project_.id, packs);
    PLUVO_EXPECT_OK(r);
    return r.ok() ? *r : ProjectConfigMutationResult{};
  }

  // The manifest's bytes and inode: an unchanged stamp means it was not rewritten.
  std::string Stamp() {
    // Zeroed so that a failed lstat yields inode 0 instead of an indeterminate value.
    struct stat st {};
    ::lstat(manifest_path_.c_str(), &st);
    // Bytes alone would miss a rewrite with the same content; the inode shows it when the file is
    // replaced by a new one.
    return std::to_string(st.st_ino) + ":" + Slurp(manifest_path_);
  }

  std::unique_ptr<ProjectConfigService> configs_;
  Project project_;
  std::string manifest_path_;
};

TEST_P(ConfigServiceTest, LoadsTheManifest) {
  // The spaces are cleaned off before the registry lookup, so this finds p1.
  Result<ProjectConfig> config = configs_->LoadProjectConfig(ctx_, " p1 ");
  PLUVO_ASSERT_OK(config);
  EXPECT_EQ(config->schema_version, 2);
  EXPECT_EQ(config->project_id, "p1");
  EXPECT_EQ(config->name, "夜市");
  EXPECT_EQ(config->description, "短剧");
  EXPECT_EQ(config->prompt_packs, (ProjectPromptPackConfig{"inherit", {}}));
  // No defaults means an absent map, not an empty one; the patch tests below rely on the same form
  // after clearing.
  EXPECT_FALSE(config->overview.category_defaults);
  EXPECT_FALSE(config->created_at.empty());
  EXPECT_EQ(json::Marshal(config->prompt_packs), R"({"mode":"inherit","enabledPackIds":[]})");
}

TEST_P(ConfigServiceTest, CategoryDefaultsPatch) {
  // Normalizing trims the first pair to script and preset-a and drops both style and the blank
  // episode, so one entry of three is left.
  ProjectConfigMutationResult set = MustPatch(
      R"({"overview":{"categoryDefaults":{" script ":" preset-a ","style":"s","episode":"  "}}})");
  EXPECT_TRUE(set.changed);
  EXPECT_EQ(set.config.overview.category_defaults, (Defaults{{"script", "preset-a"}}));
  Result<ProjectConfig> loaded = configs_->LoadProjectConfig(ctx_, "p1");
  PLUVO_ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, set.config);

  // Only dropped entries besides the same default, no overview at all, or an overview
  // without the map: no change and no write.
  const std::string before = Stamp();
  // The first body normalizes to the stored map and the other two never assign one, so in each
  // case the copy equals the loaded configuration and SaveIfChanged returns before writing.
  for (const std::string body :
       {R"({"overview":{"categoryDefaults":{"script":"preset-a","style":"x","a":" "}}})", R"({})",
        R"({"overview":{}})"}) {
    ProjectConfigMutationResult same = MustPatch(body);
    EXPECT_FALSE(same.changed) << body;
    EXPECT_EQ(same.config, set.config) << body;
    EXPECT_EQ(Stamp(), before) << body;
  }

  // A present empty map clears the defaults.
  ProjectConfigMutationResult cleared = MustPatch(R"({"overview":{"categoryDefaults":{}}})");
  EXPECT_TRUE(cleared.changed);
  // The empty map normalizes to an absent one. That differs from the stored default, so this save
  // does write, and the key disappears from the file.
  EXPECT_FALSE(cleared.config.overview.category_defaults);
  EXPECT_FALSE(strings::Contains(Slurp(manifest_path_), "categoryDefaults"));
}

TEST_P(ConfigServiceTest, PromptPackScope) {
  // The ids are trimmed before they are compared, so " pack-a" counts as a repeat of pack-a; with
  // the two blank ones gone, pack-a and pack-b remain in the order given.
  ProjectConfigMutationResult custom =
      MustSavePacks({" custom ", {"pack-a", " pack-a", "", "pack-b", "  "}});
  EXPECT_TRUE(custom.changed);
  EXPECT_EQ(custom.config.prompt_packs, (ProjectPromptPackConfig{"custom", {"pack-a", "pack-b"}}));
  EXPECT_TRUE(strings::Contains(Slurp(manifest_path_), "\"custom\""));

  const std::string before = Stamp();
  EXPECT_FALSE(MustSavePacks({"custom", {"pack-a", "pack-b"}}).changed);
  EXPECT_EQ(Stamp(), before);

  ProjectConfigMutationResult inherit = MustSavePacks({"inherit", {"ignored"}});
  EXPECT_TRUE(inherit.changed);
  EXPECT_EQ(inherit.config.prompt_packs, (ProjectPromptPackConfig{"inherit", {}}));
  // Inherit is stored by leaving the key out. Loading such a manifest gives inherit with an empty
  // list again, which is why the repeated save below finds no difference.
  EXPECT_FALSE(strings::Contains(Slurp(manifest_path_), "promptPacks"));
  const std::string inherited = Stamp();
  EXPECT_FALSE(MustSavePacks({"inherit", {}}).changed);
  EXPECT_EQ(Stamp(), inherited);
}

TEST_P(ConfigServiceTest, ModeIsCheckedBeforeAnythingIsRead) {
  // With this content any read of the manifest fails, so getting the mode error proves that the
  // mode was tested first.
  WriteText(manifest_path_, "{broken");
  for (const std::string mode : {"Custom", "", "all"}) {
    Result<ProjectConfigMutationResult> r =
        configs_->SaveProjectPromptPackConfig(ctx_, "p1", {mode, {}});
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_TRUE(Is(r.error(), ErrInvalidPromptPackMode)) << mode << ": " << r.error().Message();
  }
  // With a valid mode the unreadable manifest is reported and left alone.
  Result<ProjectConfigMutationResult> r =
      configs_->SaveProjectPromptPackConfig(ctx_, "p1", {"custom", {"a"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(strings::HasPrefix(r.error().Message(), "decoding project.media.json"))
      << r.error().Message();
  // A present but empty map passes the size check with 0 entries, so this call gets as far as
  // reading the manifest and fails there.
  Result<ProjectConfigMutationResult> patched = configs_->SaveProjectConfigPatchInput(
      ctx_, "p1", {.overview = ProjectConfigPatchOverview{Defaults{}}});
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(Slurp(manifest_path_), "{broken");
}

TEST_P(ConfigServiceTest, RefusalsNameTheProject) {
  PutRow("legacy-1", "旧项目", "2024-05-01T08:09:10Z", "active", "legacy-files");
  PutRow("no-dir", "无目录");
  // Blanks the directory after the row is in place, to reach the check that follows the registry
  // lookup and the workspace test.
  ExecAll({"UPDATE projects SET project_dir = '' WHERE id = 'no-dir'"});

  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // The calls run while the vector is built, so all the errors are collected before the first one
  // is compared. Saving to no-dir passes the writability check and is refused only by
  // LoadUnlocked, with the same text as the load.
  const std::vector<Case> cases = {
      {"load without id", configs_->LoadProjectConfig(ctx_, " -- ").error(),
       "projectId is required"},
      {"load unknown", configs_->LoadProjectConfig(ctx_, "nobody").error(),
       "project nobody is not registered"},
      {"load without directory", configs_->LoadProjectConfig(ctx_, "no-dir").error(),
       "project no-dir is not registered with projectDir"},
      {"save without id", configs_->SaveProjectPromptPackConfig(ctx_, "", {"inherit", {}}).error(),
       "projectId is required"},
      {"save legacy",
       configs_->SaveProjectPromptPackConfig(ctx_, "legacy-1", {"inherit", {}}).error(),
       domain::ErrLegacyProjectReadOnly.Message()},
      {"save without directory",
       configs_->SaveProjectPromptPackConfig(ctx_, "no-dir", {"custom", {"a"}}).error(),
       "project no-dir is not registered with projectDir"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.Message(), c.text) << c.name;
  }
  // For the same unknown id a save stops earlier than a load: the writability check returns the
  // bare record-not-found error, which names no project.
  Error unknown = configs_->SaveProjectConfigPatchInput(ctx_, "nobody", {}).error();
  EXPECT_TRUE(unknown.SameAs(sqldb::ErrRecordNotFound())) << unknown.Message();
  // Past the writability check the text names the project and still says "not found".
  Error unregistered = configs_->LoadProjectConfig(ctx_, "nobody").error();
  EXPECT_TRUE(Is(unregistered, ErrProjectNotFound)) << unregistered.Message();
  EXPECT_EQ(unregistered.Kind(), ErrorKind::kNotFound);
}

TEST_P(ConfigServiceTest, ConfigurationTooLargeToStoreIsRefusedAndWritesNothing) {
  // Stores a valid default first, so that the end of the test can show it survived the refusals.
  MustPatch(R"({"overview":{"categoryDefaults":{"character":"preset-a"}}})");
  const std::string before = Stamp();
  Defaults many;
  // Each entry is short, so only the count of 20000 against the limit of 256 can trip.
  for (int i = 0; i < 20000; ++i) many["category-" + std::to_string(i)] = "preset";
  struct Case {
    std::string name;
    Defaults defaults;
    std::string text;
  };
  // The first preset id has 4194304 + 524288 = 4718592 bytes and the second 1048576, both far past
  // 256. The long category is the boundary case, one byte over 128, and its expected text holds
  // all 129 characters, so clipping must leave a key of that length whole.
  const Case cases[] = {
      {"past the manifest limit",
       {{"scene", std::string((4 << 20) + (1 << 19), 'x')}},
       "categoryDefaults preset id of \"scene\" is longer than 256 bytes"},
      {"a 1 MiB preset id",
       {{"scene", std::string(1 << 20, 'x')}},
       "categoryDefaults preset id of \"scene\" is longer than 256 bytes"},
      {"20,000 categories", many, "categoryDefaults has 20000 entries; at most 256 are allowed"},
      {"a long category",
       {{std::string(129, 'k'), "preset"}},
       "categoryDefaults category \"" + std::string(129, 'k') + "\" is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectConfigPatchInput patch;
    patch.overview = ProjectConfigPatchOverview{.category_defaults = c.defaults};
    Result<ProjectConfigMutationResult> r =
        configs_->SaveProjectConfigPatchInput(ctx_, project_.id, patch);
    ASSERT_FALSE(r.ok());
    // The text names the bound that was passed, while the wrapped error is what callers match on
    // to recognise a configuration too large to store.
    EXPECT_TRUE(Is(r.error(), ErrProjectManifestTooLarge)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
    // Compared after each case, so a write would be pinned to the patch that caused it.
    EXPECT_EQ(Stamp(), before);
  }
  Result<ProjectConfig> kept = configs_->LoadProjectConfig(ctx_, project_.id);
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->overview.category_defaults, (Defaults{{"character", "preset-a"}}));
}

TEST_P(ConfigServiceTest, AccountCopySeesOnlyItsProjects) {
  // The copy works on the core that ForAccount returns for acct-b, while p1 was created through
  // the fixture's own; the load reports p1 as not registered, the same text as for an id that does
  // not exist.
  ProjectConfigService other = configs_->ForAccount("acct-b");
  Error err = other.LoadProjectConfig(ctx_, "p1").error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "project p1 is not registered");
}

// Without this the TEST_P bodies above would not run; each one is run once per engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, ConfigServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projects
