// Times of project writes: the answer of a write and every later read (listing, metadata,
// configuration, brief) show the identical text for the same instant, on both engines;
// PostgreSQL keeps whole microseconds, so no time written there has finer digits.
#include "services/server/internal/service/projects/registry_time.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/projects/lifecycle_test_support.h"
#include "services/server/internal/service/projects/project_services.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceRepository;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

// The number of fraction digits of an RFC 3339 text ending in "Z".
size_t FractionDigits(const std::string& text) {
  // The subtraction leaves out the dot and the final "Z": in "2024-01-01T00:00:00.123Z" the size
  // is 24 and the dot is at 19, so 24 - 19 - 2 gives 3.
  const size_t dot = text.find('.');
  return dot == std::string::npos ? 0 : text.size() - dot - 2;
}

// Runs the whole set of project services over one database, so a time answered by one service can
// be compared with what the others read back.
class RegistryTimeTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services_ = NewProjectServices(workspace_, std::make_shared<WorkspaceRepository>(db_), Error());
  }

  // Every time text answered for the project after a write, by where it was read.
  void ExpectReadsShow(const std::string& id, const std::string& created,
                       const std::string& updated) {
    Result<ProjectList> list = services_->Lifecycle().ListProjectsByStatus(ctx_, "all");
    PLUVO_ASSERT_OK(list);
    // The checks below use the first entry, so this helper works only while the test has a single
    // project.
    ASSERT_EQ(list->projects.size(), 1u);
    EXPECT_EQ(list->projects[0].created_at, created) << "listing";
    EXPECT_EQ(list->projects[0].updated_at, updated) << "listing";
    Result<ProjectSummary> summary = services_->Metadata().GetProjectMetadata(ctx_, id);
    PLUVO_ASSERT_OK(summary);
    EXPECT_EQ(summary->created_at, created) << "metadata";
    EXPECT_EQ(summary->updated_at, updated) << "metadata";
    Result<ProjectConfig> config = services_->Config().LoadProjectConfig(ctx_, id);
    PLUVO_ASSERT_OK(config);
    EXPECT_EQ(config->created_at, created) << "configuration";
    // Only PostgreSQL limits the digits; SQLite may show up to nine.
    if (GetParam() == TestEngine::kPostgres) {
      EXPECT_LE(FractionDigits(created), 6u) << created;
      EXPECT_LE(FractionDigits(updated), 6u) << updated;
    }
  }

  std::shared_ptr<ProjectServices> services_;
};
INSTANTIATE_TEST_SUITE_P(Engines, RegistryTimeTest, kEngines, EngineName);

// Follows one project through creation, a brief save and archiving. After each write the reads
// must repeat its text exactly, so rounding on the way into the database would show up as a
// difference.
TEST_P(RegistryTimeTest, WritesAnswerWhatLaterReadsShow) {
  CreateWorkspaceProjectRequest request;
  request.name = "夜市";
  Result<Project> made = services_->Lifecycle().CreateProject(ctx_, "night-market", request);
  PLUVO_ASSERT_OK(made);
  ASSERT_FALSE(made->created_at.empty());
  // Creation uses a single instant for both times; two clock readings could differ.
  EXPECT_EQ(made->updated_at, made->created_at);
  ExpectReadsShow("night-market", made->created_at, made->created_at);

  ProjectBrief values;
  values.genre = "悬疑";
  ProjectBriefUpdateMask mask;
  mask.genre = true;
  Result<ProjectBrief> brief =
      services_->Brief().SaveProjectBrief(ctx_, "night-market", values, mask);
  PLUVO_ASSERT_OK(brief);
  EXPECT_THAT(
      services_->Brief().LoadProjectBrief(ctx_, "night-market"),
      testsupport::IsOkAndHolds(::testing::Field(&ProjectBrief::updated_at, brief->updated_at)));
  // Saving the brief moves the project's update time to the brief's own, while the creation time
  // stays.
  ExpectReadsShow("night-market", made->created_at, brief->updated_at);

  Result<ProjectChange> archived = services_->Lifecycle().ArchiveProject(ctx_, "night-market");
  PLUVO_ASSERT_OK(archived);
  ExpectReadsShow("night-market", made->created_at, archived->project.updated_at);
  // The archive time is a column of its own, not covered by the helper.
  if (GetParam() == TestEngine::kPostgres) {
    EXPECT_LE(FractionDigits(archived->project.archived_at), 6u);
  }
}

TEST_P(RegistryTimeTest, TheClockIsTheDatabaseHandles) {
  // Read from the database handle first, so the registry's later reading can't be earlier if both
  // use the same clock. Equal readings pass.
  const Time before = db_->Now();
  const Time read = domain::TimeFromString(RegistryNowText(*repo_));
  EXPECT_FALSE(read < before);
  if (GetParam() == TestEngine::kPostgres) {
    // A microsecond is 1000 nanoseconds, so a time in whole microseconds, such as 123456000 ns,
    // leaves no remainder.
    EXPECT_EQ(read.UnixNano() % 1000, 0);
  }
}

}  // namespace
}  // namespace pluvo::service::projects
