// Registration by identity with its merge rules, creation, change sets and deletion of
// project reference assets, on SQLite and PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/media/project_asset_repository.h"

namespace pluvo::repository::media {
namespace {

using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;

// Builds a complete registration whose project id carries blanks, so a test that leaves the id
// alone also covers trimming: the first registration below expects "p1" back. Members not set
// here, such as width, palette and folder, keep their defaults, which lets the merge test show
// what an incoming row without them does to stored values.
ProjectReferenceAssetModel Incoming(const std::string& id, const std::string& asset,
                                    const std::string& rel_path, const std::string& source) {
  ProjectReferenceAssetModel row;
  row.id = id;
  row.project_id = " p1 ";
  row.asset.id = asset;
  row.asset.kind = "image";
  row.asset.filename = "a.png";
  row.asset.mime_type = "image/png";
  row.asset.size_bytes = 10;
  row.asset.rel_path = rel_path;
  row.asset.source = source;
  row.updated_at = At(5);
  row.asset.updated_at = At(5);
  return row;
}

class ProjectAssetWritesTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the projects would be added to a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two projects are needed: p1 owns the rows under test, and p2 holds the row that a deletion
    // in p1 must leave alone.
    AddProject("p1");
    AddProject("p2");
  }
  // The table name is pasted into the statement, so pass literals only. A failed query gives -1,
  // which no count equals, so the caller's expectation fails too. EXPECT is used because a fatal
  // assertion can't stand in a function that returns a value.
  int64_t Count(const std::string& table) {
    auto n = db_->Select<int64_t>(ctx_, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->front() : -1;
  }
};

// The key is trimmed, lower-cased, written with forward slashes and has its dot segments resolved:
// "refs//x/../hero.png" loses the doubled slash and "x/..". A path that names no file gives the
// empty key, which registration refuses.
TEST(NormalizeProjectAssetIdentityKeyTest, OneKeyPerFile) {
  struct Case {
    std::string in, want;
  } cases[] = {{" Refs\\Hero.PNG ", "refs/hero.png"},
               {"./refs/hero.png", "refs/hero.png"},
               {"refs//x/../hero.png", "refs/hero.png"},
               {".", ""},
               {"  ", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeProjectAssetIdentityKey(c.in), c.want);
  }
}

TEST_P(ProjectAssetWritesTest, RegisteringOneFileTwiceMergesIntoTheFirstRow) {
  ProjectAssetRepository repo(db_);
  // This path and the later "./refs/hero.png" and "refs/hero.png" share the key "refs/hero.png";
  // that key, not the ids, decides that all three are one file.
  ProjectReferenceAssetModel first = Incoming("r1", "a1", "Refs\\Hero.PNG", "upload");
  first.sort_order = 4;
  first.asset.url = "https://cdn/a.png";
  first.asset.width = 640;
  first.asset.palette_color = "#FFAA00";
  first.asset.palette_version = 2;
  auto created = repo.RegisterProjectAsset(ctx_, first);
  PLUVO_ASSERT_OK(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->row.identity_key, "refs/hero.png");
  EXPECT_EQ(created->row.asset.project_id, "p1");

  // Brings new ids, a source that isn't an upload, a different URL and no width or palette, so
  // each expectation below tells a merge rule apart from a plain overwrite.
  ProjectReferenceAssetModel again = Incoming("r2", "a2", "./refs/hero.png", "scan");
  again.sort_order = 9;
  again.asset.filename = "hero.png";
  again.asset.url = "https://other/a.png";
  again.folder_id = "f1";
  auto merged = repo.RegisterProjectAsset(ctx_, again);
  PLUVO_ASSERT_OK(merged);
  EXPECT_FALSE(merged->created);
  const ProjectReferenceAssetModel& row = merged->row;
  EXPECT_EQ(row.id, "r1");
  EXPECT_EQ(row.asset_id, "a1");
  EXPECT_EQ(row.asset.filename, "hero.png");      // always taken
  EXPECT_EQ(row.asset.source, "upload");          // an upload stays one
  EXPECT_EQ(row.sort_order, 4);                   // only an upload moves the row
  EXPECT_EQ(row.asset.url, "https://cdn/a.png");  // a URL is never replaced or cleared
  EXPECT_EQ(row.asset.width, 640);                // zero and empty facts are not written
  EXPECT_EQ(row.asset.palette_color, "#FFAA00");
  EXPECT_EQ(row.asset.palette_version, 2);
  EXPECT_EQ(row.folder_id, "f1");
  EXPECT_EQ(Count("project_reference_assets"), 1);

  // "Upload " counts as an upload despite its capital and trailing blank, so the order moves from
  // 4 to 7, yet the source is stored just as it came.
  ProjectReferenceAssetModel upload = Incoming("r3", "a3", "refs/hero.png", "Upload ");
  upload.sort_order = 7;
  auto moved = repo.RegisterProjectAsset(ctx_, upload);
  PLUVO_ASSERT_OK(moved);
  EXPECT_EQ(moved->row.sort_order, 7);
  EXPECT_EQ(moved->row.asset.source, "Upload ");
}

TEST_P(ProjectAssetWritesTest, RegistrationRefusesIncompleteRows) {
  ProjectAssetRepository repo(db_);
  // Each case spoils one thing. " . " isn't blank but normalizes to the empty key, and a missing
  // row id and a missing asset id share one message.
  struct Case {
    std::string project, id, asset, path, want;
  } cases[] = {{" ", "r", "a", "x.png", "project id is required"},
               {"p1", "r", "a", " . ", "project asset identity is required"},
               {"p1", " ", "a", "x.png", "project asset id is required"},
               {"p1", "r", "", "x.png", "project asset id is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + "|" + c.path);
    ProjectReferenceAssetModel row = Incoming(c.id, c.asset, c.path, "");
    row.project_id = c.project;
    auto got = repo.RegisterProjectAsset(ctx_, row);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A failing insert is reported with the registration's context.
  auto orphan = Incoming("r", "a", "x.png", "");
  // Ids and path are valid here, so the call gets past the argument checks and fails at the
  // database. Only the prefix is compared, because the text after it comes from the engine in use.
  orphan.project_id = "no-such-project";
  auto failed = repo.RegisterProjectAsset(ctx_, orphan);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "registering project asset: creating registered project asset file: "))
      << failed.error().Message();
}

// Four threads bring different ids but one path. Whichever insert wins, the others must come back
// as merges, not as errors on a duplicate key.
TEST_P(ProjectAssetWritesTest, ConcurrentRegistrationsOfOneIdentityLeaveOneRow) {
  ProjectAssetRepository repo(db_);
  std::atomic<int> created{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the counters are atomic because all threads share them.
    threads.emplace_back([&, i] {
      auto got = repo.RegisterProjectAsset(
          ctx_, Incoming("r" + std::to_string(i), "a" + std::to_string(i), "same.png", ""));
      if (!got.ok()) {
        ++failed;
        ADD_FAILURE() << got.error().Message();
      } else if (got->created) {
        ++created;
      }
    });
  }
  // The joins come before the counters are read, and before the locals captured by reference go
  // away; destroying a joinable std::thread would end the process.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(Count("project_reference_assets"), 1);
}

TEST_P(ProjectAssetWritesTest, ChangeSetsCreationAndDeletion) {
  ProjectAssetRepository repo(db_);
  PLUVO_ASSERT_OK(repo.CreateProjectAsset(ctx_, Incoming("r1", "a1", "one.png", "")));
  // Carries no asset of its own but names the stored a1, so two references share one file. That is
  // why three creations leave two library assets at the end.
  ProjectReferenceAssetModel bare = Incoming("r2", "", "", "");
  bare.asset_id = "a1";
  PLUVO_ASSERT_OK(repo.CreateProjectAsset(ctx_, bare));
  PLUVO_ASSERT_OK(repo.CreateProjectAsset(ctx_, [] {
    auto other = Incoming("r3", "a3", "three.png", "");
    other.project_id = "p2";
    return other;
  }()));

  // An empty change set on an existing row succeeds, while a row that isn't found gives false and
  // no error.
  EXPECT_THAT(repo.UpdateProjectAsset(ctx_, "p1", "r1", {}), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(repo.UpdateProjectAsset(ctx_, "p1", "missing", {{"filename", sqldb::ToValue("x")}}),
              testsupport::IsOkAndHolds(false));
  // One set mixes fields of the file (path, filename) with one of the reference (sort_order).
  // Changing the path must also renew the identity key: the path keeps its spelling, the key
  // becomes "moved/two.png".
  std::map<std::string, sqldb::Value> changes = {
      {"path", sqldb::ToValue(std::string("Moved\\Two.PNG"))},
      {"filename", sqldb::ToValue(std::string("two.png"))},
      {"updated_at", sqldb::ToValue(std::string("2026-03-01T00:00:00Z"))},
      {"sort_order", sqldb::ToValue(int64_t{3})}};
  EXPECT_THAT(repo.UpdateProjectAsset(ctx_, " p1 ", " r1 ", changes),
              testsupport::IsOkAndHolds(true));
  auto row = repo.GetProjectAsset(ctx_, "p1", "r1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->asset.rel_path, "Moved\\Two.PNG");
  EXPECT_EQ(row->identity_key, "moved/two.png");
  EXPECT_EQ(row->asset.filename, "two.png");
  EXPECT_EQ(row->sort_order, 3);
  // Column names can't be bound as parameters, so a name that isn't known has to be an error and
  // must not reach the statement.
  auto unknown = repo.UpdateProjectAsset(ctx_, "p1", "r1", {{"id = id; --", sqldb::ToValue(1)}});
  ASSERT_FALSE(unknown.ok());

  // Blank ids drop out, so a list of nothing else deletes 0 rows and still succeeds.
  EXPECT_THAT(repo.DeleteProjectAssets(ctx_, "p1", {" ", ""}), testsupport::IsOkAndHolds(0));
  // r3 exists but belongs to p2, so three ids give a count of 2.
  EXPECT_THAT(repo.DeleteProjectAssets(ctx_, "p1", {" r1 ", "r2", "r3"}),
              testsupport::IsOkAndHolds(2));
  EXPECT_EQ(Count("project_reference_assets"), 1);  // p2's row stays
  EXPECT_EQ(Count("library_assets"), 2);            // and so do the assets
}

// Runs each TEST_P above once per engine; the key test is a plain TEST, since it needs no
// database.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectAssetWritesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::media
