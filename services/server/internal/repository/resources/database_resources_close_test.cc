/*
 * Checks that closing the database resources happens once and lets go of everything. The fixture
 * opens a workspace and a settings file for real, and the tests then close them from several
 * threads, again later, or by dropping the last reference. Release is judged from outside, by open
 * descriptors and by whether the use locks can be taken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/repository/resources/resources_test_support.h"

namespace pluvo::repository::resources {
namespace {

using testing::LockFree;
using testing::OpenDescriptorsOn;

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() + "/db/app.db";
    settings_ = dir_.path() + "/db/settings.db";
    Result<std::shared_ptr<DatabaseResources>> opened =
        OpenDatabaseResourcesWithOptions(Context::Background(), app_, settings_, {});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
  }

  void ExpectReleased() {
    for (const std::string& path : {app_, settings_}) {
      EXPECT_EQ(OpenDescriptorsOn(path), 0) << path;
      // A successful open has already given up its start-up lock, so the use lock is the one left
      // for Close to release.
      EXPECT_TRUE(LockFree(path + ".use.lock")) << path;
    }
  }

  // Members are destroyed in reverse order, so resources_ closes its databases before dir_ goes.
  sqldb::testing::TempDir dir_;
  std::string app_, settings_;
  std::shared_ptr<DatabaseResources> resources_;
};

TEST_F(CloseTest, ConcurrentAndRepeatedClosesRunTheBodyOnceAndAgree) {
  std::vector<Error> results(8);
  {
    // Each thread writes only its own element, and the jthreads join at the end of this block,
    // before results is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = resources_->Close(); });
    }
  }
  for (const Error& err : results) PLUVO_EXPECT_OK(err);
  ExpectReleased();
  // Once the locks are taken by someone else, a later close must not touch them.
  Result<platform::filelock::Lock> other = platform::filelock::Try(app_ + ".use.lock");
  PLUVO_ASSERT_OK(other);
  PLUVO_EXPECT_OK(resources_->Close());
  PLUVO_EXPECT_OK(CloseDatabaseResources(resources_));
  EXPECT_FALSE(LockFree(app_ + ".use.lock"));
  PLUVO_EXPECT_OK(other->Close());

  // The handles are closed for good: no use after close reaches the files.
  Result<int64_t> after = resources_->workspace_db->Get<int64_t>(Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), sqldb::ErrClosed())) << after.error().Message();
}

TEST_F(CloseTest, DroppingTheLastReferenceCloses) {
  // SetUp's local result is gone by now, so this was the sole reference and the destructor runs
  // Close.
  resources_.reset();
  ExpectReleased();
}

TEST(CloseAbsentTest, AbsentResourcesCloseWithoutError) {
  PLUVO_EXPECT_OK(CloseDatabaseResources(nullptr));
  // With no pools and no lease, Close joins an empty list of errors.
  DatabaseResources never_opened;
  PLUVO_EXPECT_OK(never_opened.Close());
  PLUVO_EXPECT_OK(never_opened.Close());
}

}  // namespace
}  // namespace pluvo::repository::resources
