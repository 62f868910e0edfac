// Changing a project's pack settings over a real project configuration and a real pack
// catalog: the checks of a selection in their order, packs kept while missing, and saves
// that change nothing writing nothing.
#include "services/server/internal/service/projectpacksettings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/projectpackscope/scope_test_support.h"

namespace pluvo::service::projectpacksettings {
namespace {

using IDs = std::vector<std::string>;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Adds the settings service on top of the scope fixture, both working on the same project
// configuration and pack catalog.
class SettingsTest : public projectpackscope::testing::ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_ = std::make_unique<Service>(NewConfigStore(*configs_), scopes_);
    // Inheriting gives a and c. The disabled b is there to show that a custom list can still
    // choose it.
    AddPack("a");
    AddPack("b", /*enabled=*/false);
    AddPack("c");
  }
  // The manifest's inode and bytes: an unchanged stamp means it was not rewritten.
  std::string Stamp(const std::string& dir) {
    // Zeroed first, so a failed lstat yields inode 0 instead of an undefined value. The inode
    // reveals a file replaced by one with equal bytes, the contents an edit in place.
    struct stat st {};
    ::lstat((dir + "/project.media.json").c_str(), &st);
    return std::to_string(st.st_ino) + ":" + Slurp(dir + "/project.media.json");
  }

  std::unique_ptr<Service> settings_;
};

TEST_P(SettingsTest, SelectionsAreCheckedInOrderBeforeAnythingIsWritten) {
  const std::string invalid = "invalid project prompt pack selection: ";
  // Inputs with more than one fault show which check comes first: in " ", "builtin" the blank id
  // is reported because ids are examined in list order. The inherit case passes despite its
  // unknown, repeated x, since its ids are ignored.
  struct Case {
    UpdateInput input;
    std::string error;  // empty: accepted
    IDs effective;
  } cases[] = {
      {{.mode = "Custom", .enabled_pack_ids = IDs{"a"}},
       invalid + "mode must be inherit or custom"},
      {{.mode = ""}, invalid + "mode must be inherit or custom"},
      {{.mode = "custom", .enabled_pack_ids = IDs{" a ", "a"}}, invalid + "duplicate pack id a"},
      {{.mode = "custom", .enabled_pack_ids = IDs{" ", "builtin"}},
       invalid + "pack ids cannot be empty"},
      {{.mode = "custom", .enabled_pack_ids = IDs{"a", "builtin"}},
       invalid + "retired built-in pack cannot be selected"},
      {{.mode = "custom", .enabled_pack_ids = IDs{"a", "zz"}},
       invalid + "prompt pack zz is not installed"},
      // A disabled installed pack can be chosen and is then in effect.
      {{.mode = "custom", .enabled_pack_ids = IDs{"c", " b "}}, "", {"c", "b"}},
      {{.mode = " custom "}, "", {}},
      {{.mode = "inherit", .enabled_pack_ids = IDs{"x", "x"}}, "", {"a", "c"}},
  };
  // The cases share one project, so each starts from what the accepted ones before it saved. The
  // final inherit case follows an empty custom list and must bring back a and c.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.mode + " " + (c.error.empty() ? "accepted" : c.error));
    const std::string before = Stamp(project_.project_dir);
    Result<Scope> scope = settings_->Update(ctx_, " p1 ", c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(scope.ok());
      EXPECT_EQ(scope.error().Message(), c.error);
      // The message alone is not enough: callers recognise a refused selection by matching this
      // error through the added detail.
      EXPECT_TRUE(Is(scope.error(), ErrInvalidSelection()));
      EXPECT_EQ(Stamp(project_.project_dir), before);
      continue;
    }
    PLUVO_ASSERT_OK(scope);
    EXPECT_EQ(scope->effective_pack_ids, c.effective);
    Result<Scope> read = settings_->Get(ctx_, "p1");
    PLUVO_ASSERT_OK(read);
    // An equal revision from a separate read shows that the reply to the update describes what was
    // really saved.
    EXPECT_EQ(read->revision, scope->revision);
  }
}

TEST_P(SettingsTest, AMissingPackMayStayListedAndAnUnchangedSaveWritesNothing) {
  AddPack("gone");
  PLUVO_ASSERT_OK(
      settings_->Update(ctx_, "p1", {.mode = "custom", .enabled_pack_ids = IDs{"a", "gone"}}));
  // Removes the pack from the catalog but not from the project's list, so "gone" now resolves as
  // missing.
  PLUVO_ASSERT_OK(packs_->Uninstall(ctx_, "gone"));
  // Taken after the uninstall, so that only the repeated update could change it.
  const std::string before = Stamp(project_.project_dir);
  Result<Scope> again =
      settings_->Update(ctx_, "p1", {.mode = "custom", .enabled_pack_ids = IDs{"a", "gone"}});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->missing_pack_ids, IDs{"gone"});
  EXPECT_EQ(Stamp(project_.project_dir), before);
  // "gone" is accepted because the project already names it as missing; "new" is neither installed
  // nor listed, so it is the one reported.
  EXPECT_EQ(
      settings_->Update(ctx_, "p1", {.mode = "custom", .enabled_pack_ids = IDs{"a", "gone", "new"}})
          .error()
          .Message(),
      "invalid project prompt pack selection: prompt pack new is not installed");
}

TEST_P(SettingsTest, ALegacyProjectRefusesTheSaveButNotTheCheck) {
  // A legacy project: a registry row of the old storage mode over a project manifest.
  PutRow("old", "旧", "2024-05-01T08:09:10Z", "active", "legacy-files");
  // Reuses the manifest of p1 with its id replaced. The project must be readable, or Update would
  // fail while resolving and never reach the save that is under test.
  WriteText(ProjectsDir() + "/old/project.media.json",
            strings::ReplaceAll(Slurp(project_.project_dir + "/project.media.json"), "\"p1\"",
                                "\"old\""));
  Result<Scope> saved =
      settings_->Update(ctx_, "old", {.mode = "custom", .enabled_pack_ids = IDs{"a"}});
  ASSERT_FALSE(saved.ok());
  // The legacy error is still found beneath the "saving" prefix, so callers can tell it from an
  // invalid selection.
  EXPECT_TRUE(Is(saved.error(), domain::ErrLegacyProjectReadOnly));
  EXPECT_EQ(saved.error().Message(),
            "saving project prompt pack config: " + domain::ErrLegacyProjectReadOnly.Message());
  // The same project now gets the selection error, because the mode is checked before the project
  // is resolved or saved.
  Result<Scope> invalid = settings_->Update(ctx_, "old", {.mode = "Custom"});
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(Is(invalid.error(), ErrInvalidSelection()));

  // The "loading" prefix shows that an unknown project is stopped at the first resolve, before a
  // save is tried.
  EXPECT_EQ(settings_->Update(ctx_, "nope", {.mode = "inherit"}).error().Message(),
            "loading project prompt pack config: project nope is not registered");
  // Update needs both the store and the resolver, so one missing part is enough to refuse it.
  Service unwired(nullptr, scopes_);
  EXPECT_EQ(unwired.Update(ctx_, "p1", {.mode = "inherit"}).error().Message(),
            "project prompt pack settings are unavailable");
  // Get uses only the resolver, so that is the part left out here.
  EXPECT_EQ(Service(NewConfigStore(*configs_), nullptr).Get(ctx_, "p1").error().Message(),
            "project prompt pack settings are unavailable");
}

// Repeats the tests for each registry engine; the parameter reaches the fixture through its base
// classes.
INSTANTIATE_TEST_SUITE_P(Engines, SettingsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projectpacksettings
