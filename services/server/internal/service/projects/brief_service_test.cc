// The project brief in the registry row through the service: loading, masked saves, and
// what a save does to the project's updated time.
#include "services/server/internal/service/projects/brief_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs each test against a fresh project p1 that has no brief yet. The core, the context and the
// row helpers come from CoreTest.
class BriefServiceTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before core_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    briefs_ = std::make_unique<ProjectBriefService>(core_);
    Create("p1");
  }

  ProjectBrief MustLoad(const std::string& id) {
    Result<ProjectBrief> b = briefs_->LoadProjectBrief(ctx_, id);
    PLUVO_EXPECT_OK(b);
    // The expectation above does not stop the test, so a failed result must not be dereferenced;
    // the empty brief lets the caller's own checks go on.
    return b.ok() ? *b : ProjectBrief{};
  }

  ProjectBrief MustSave(const ProjectBrief& brief, const ProjectBriefUpdateMask& mask) {
    Result<ProjectBrief> b = briefs_->SaveProjectBrief(ctx_, "p1", brief, mask);
    PLUVO_EXPECT_OK(b);
    return b.ok() ? *b : ProjectBrief{};
  }

  std::unique_ptr<ProjectBriefService> briefs_;
};

TEST_P(BriefServiceTest, MissingBriefsAreEmpty) {
  // Covers the separate ways to an empty brief: p1 has a row without a brief, nobody has no row,
  // and the last two clean to nothing, so ReadRowUnlocked returns before asking the registry.
  for (const std::string id : {"p1", "nobody", "", " -- "}) {
    EXPECT_EQ(MustLoad(id), ProjectBrief{}) << id;
  }
}

TEST_P(BriefServiceTest, MaskedSaveKeepsOtherFields) {
  ProjectBrief first = MustSave({.medium = "短剧", .genre = "悬疑", .tone = "冷", .notes = "无"},
                                {.medium = true, .genre = true, .tone = true, .notes = true});
  EXPECT_FALSE(first.updated_at.empty());
  const WorkspaceProjectModel before = Row("p1");

  // Only tone is flagged: the given medium is ignored.
  ProjectBrief second = MustSave({.medium = "电影", .tone = ""}, {.tone = true});
  EXPECT_EQ(second.medium, "短剧");
  EXPECT_EQ(second.genre, "悬疑");
  // A flagged empty string is a value like any other: tone goes from 冷 to empty rather than being
  // kept.
  EXPECT_EQ(second.tone, "");
  EXPECT_EQ(second.notes, "无");
  // Needs RegistryNowText to give different texts for two saves made right after each other.
  EXPECT_NE(second.updated_at, first.updated_at);
  EXPECT_EQ(MustLoad("p1"), second);
  EXPECT_NE(Row("p1").updated_at, before.updated_at);
}

TEST_P(BriefServiceTest, EmptyMaskWritesNothing) {
  ProjectBrief stored = MustSave({.genre = "悬疑"}, {.genre = true});
  ProjectMetadataOperations metadata(core_);
  const ProjectSummary before = *metadata.GetProjectMetadata(ctx_, "p1");
  // The given genre 别的 is not flagged, so the stored 悬疑 comes back.
  EXPECT_EQ(MustSave({.genre = "别的"}, {}), stored);
  EXPECT_EQ(*metadata.GetProjectMetadata(ctx_, "p1"), before);
}

TEST_P(BriefServiceTest, SaveMovesTheMetadataVersion) {
  ProjectMetadataOperations metadata(core_);
  const ProjectSummary before = *metadata.GetProjectMetadata(ctx_, "p1");
  MustSave({.audience = "青年"}, {.audience = true});
  EXPECT_NE(metadata.GetProjectMetadata(ctx_, "p1")->version, before.version);
}

TEST_P(BriefServiceTest, PatchReportsPresentFields) {
  Result<ProjectBriefMutationResult> r =
      briefs_->SaveProjectBriefPatchInput(ctx_, "p1", {.pacing = "快"});
  PLUVO_ASSERT_OK(r);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->brief.pacing, "快");
  // The same value again still counts as a change; an empty patch does not.
  EXPECT_TRUE(briefs_->SaveProjectBriefPatchInput(ctx_, "p1", {.pacing = "快"})->changed);
  // With no field present the mask is empty, so the save returns the stored brief early: changed
  // is false, yet pacing still reads 快.
  Result<ProjectBriefMutationResult> none = briefs_->SaveProjectBriefPatchInput(ctx_, "p1", {});
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->changed);
  EXPECT_EQ(none->brief.pacing, "快");
}

TEST_P(BriefServiceTest, UnreadableStoredBriefIsNeverOverwritten) {
  // Planted with SQL because a save encodes its own JSON and could not store this text.
  ExecAll({"UPDATE projects SET brief_json = '{not json' WHERE id = 'p1'"});
  Error load = briefs_->LoadProjectBrief(ctx_, "p1").error();
  ASSERT_TRUE(load);
  EXPECT_TRUE(strings::HasPrefix(load.Message(), "decoding project brief for p1: "))
      << load.Message();
  Error save = briefs_->SaveProjectBrief(ctx_, "p1", {.tone = "x"}, {.tone = true}).error();
  ASSERT_TRUE(save);
  // The save fails in the same decoding step as the load and passes the error on unwrapped, hence
  // the identical message.
  EXPECT_EQ(save.Message(), load.Message());
  EXPECT_EQ(Row("p1").brief_json, std::optional<std::string>("{not json"));
}

TEST_P(BriefServiceTest, SaveRefusals) {
  PutRow("legacy-1", "旧项目", "2024-05-01T08:09:10Z", "active", "legacy-files");
  // Registered under a name that cleans to another id, so the check passes and the cleaned
  // id finds nothing.
  PutRow("p2.", "点结尾");
  // Tone is flagged so that a call which slipped past the checks would go on to write, not return
  // early as with an empty mask.
  const ProjectBriefUpdateMask mask{.tone = true};
  struct Case {
    std::string id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"legacy-1", domain::ErrLegacyProjectReadOnly.Message()},
      {"", "projectId is required"},
      {"p2.", "project p2 is not registered; create it with projectDir first"},
  };
  for (const Case& c : cases) {
    Error err = briefs_->SaveProjectBrief(ctx_, c.id, {.tone = "x"}, mask).error();
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.Message(), c.text) << c.id;
  }
  // The loop compares texts only; this checks that the error also wraps ErrProjectNotFound, which
  // callers can match on.
  EXPECT_TRUE(
      Is(briefs_->SaveProjectBrief(ctx_, "p2.", {.tone = "x"}, mask).error(), ErrProjectNotFound));
  // Unlike p2., this id has no row under its raw form either, so the writability check fails first
  // and its record-not-found error comes back as it is, without the "is not registered" text.
  Error unknown = briefs_->SaveProjectBrief(ctx_, "nobody", {}, mask).error();
  EXPECT_TRUE(unknown.SameAs(sqldb::ErrRecordNotFound())) << unknown.Message();
  // The legacy refusal comes before the update, so the row still has no brief.
  EXPECT_FALSE(Row("legacy-1").brief_json);
}

// TEST_P bodies run only through this instantiation, once per value of kEngines, with EngineName
// supplying the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Engines, BriefServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projects
