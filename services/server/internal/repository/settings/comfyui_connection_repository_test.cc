/*
 * Checks ComfyUIConnectionRepository on a real settings database for each engine in kEngines. The
 * fixture opens db_ in its base and builds repo_ over it; tests then write with the upsert and
 * read back through Get or List, or with Count() where the stored form itself matters. Together
 * they pin down what an update may change, how rows are ordered, and which failures are errors and
 * which are plain answers.
 */
#include "services/server/internal/repository/settings/comfyui_connection_repository.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::repository::settings {
namespace {

// Dereferences the parse result, so the text has to be valid RFC 3339.
Time AtTime(const char* text) { return *ParseRFC3339(text); }

// max_concurrency is 2 rather than the default 1, so a comparison of whole rows notices if the
// value was not stored.
ComfyUIConnectionModel Connection(std::string id, std::string base_url,
                                  const char* created = "2024-01-01T00:00:00Z") {
  return ComfyUIConnectionModel{.id = id,
                                .name = "ComfyUI " + id,
                                .base_url = base_url,
                                .enabled = true,
                                .max_concurrency = 2,
                                .created_at = AtTime(created),
                                .updated_at = AtTime(created)};
}

class ComfyUIConnectionRepositoryTest : public testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SettingsDatabaseTest::SetUp());
    // After a skip the base leaves db_ null, so no repository is built.
    if (IsSkipped()) return;
    repo_ = std::make_unique<ComfyUIConnectionRepository>(db_);
  }

  std::unique_ptr<ComfyUIConnectionRepository> repo_;
};

TEST_P(ComfyUIConnectionRepositoryTest, UpsertInsertsThenUpdatesKeepingCreation) {
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(Connection("local", "http://127.0.0.1:8188")));
  auto got = repo_->GetComfyUIConnection(" local ");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(*got, Connection("local", "http://127.0.0.1:8188"));

  // Same id, everything else changed. The 2030 creation time must be ignored in favour of the
  // stored 2024-01-01, while updated_at is taken over; the count of 1 shows that the row was
  // replaced and not added.
  ComfyUIConnectionModel renamed = Connection("local", "http://127.0.0.1:9000");
  renamed.name = "Renamed";
  renamed.enabled = false;
  renamed.max_concurrency = 5;
  renamed.created_at = AtTime("2030-01-01T00:00:00Z");
  renamed.updated_at = AtTime("2024-05-01T00:00:00Z");
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(renamed));
  got = repo_->GetComfyUIConnection("local");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_EQ(got->base_url, "http://127.0.0.1:9000");
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->max_concurrency, 5);
  EXPECT_EQ(got->created_at, AtTime("2024-01-01T00:00:00Z"));
  EXPECT_EQ(got->updated_at, AtTime("2024-05-01T00:00:00Z"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM comfyui_connections"), 1);
}

TEST_P(ComfyUIConnectionRepositoryTest, DisabledIsStoredAsFalse) {
  ComfyUIConnectionModel off = Connection("off", "http://off");
  off.enabled = false;
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(off));
  // Looks at the column itself, past the model's conversion. Its default is 1, so a false that was
  // left out of the insert would be stored as enabled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM comfyui_connections WHERE enabled = 0"), 1);
  auto got = repo_->GetComfyUIConnection("off");
  PLUVO_ASSERT_OK(got);
  EXPECT_FALSE(got->enabled);
}

TEST_P(ComfyUIConnectionRepositoryTest, SecondConnectionWithSameBaseURLIsRefused) {
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(Connection("a", "http://same")));
  // The new id keeps the ON CONFLICT (id) branch out of play, so the unique index on base_url
  // refuses the row.
  Error err = repo_->UpsertComfyUIConnection(Connection("b", "http://same"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("upserting ComfyUI connection: ", 0), 0u) << err.Message();
}

TEST_P(ComfyUIConnectionRepositoryTest, ListGetDelete) {
  PLUVO_ASSERT_OK(
      repo_->UpsertComfyUIConnection(Connection("b", "http://b", "2024-01-01T00:00:00Z")));
  PLUVO_ASSERT_OK(
      repo_->UpsertComfyUIConnection(Connection("a", "http://a", "2024-01-01T00:00:00Z")));
  PLUVO_ASSERT_OK(
      repo_->UpsertComfyUIConnection(Connection("0", "http://0", "2025-01-01T00:00:00Z")));
  // "0" has the smallest id but was created a year later, so it comes last; "a" and "b" share a
  // time and are ordered by id, against their insertion order.
  auto rows = repo_->ListComfyUIConnections();
  PLUVO_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_EQ((*rows)[2].id, "0");

  auto missing = repo_->GetComfyUIConnection("ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().SameAs(sqldb::ErrRecordNotFound()));

  // The padded id removes the row and gives true; the repeat finds nothing and gives false, still
  // without an error.
  auto deleted = repo_->DeleteComfyUIConnection(" a ");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_TRUE(*deleted);
  deleted = repo_->DeleteComfyUIConnection("a");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_P(ComfyUIConnectionRepositoryTest, ZeroTimesBecomeNow) {
  ComfyUIConnectionModel c = Connection("new", "http://new");
  c.created_at = Time();
  c.updated_at = Time();
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(c));
  auto got = repo_->GetComfyUIConnection("new");
  PLUVO_ASSERT_OK(got);
  // The exact time of the write is unknown, so a fixed past date serves as the lower bound; a
  // stored zero time would fall below it.
  EXPECT_GT(got->created_at.Unix(), AtTime("2024-06-01T00:00:00Z").Unix());
}

INSTANTIATE_TEST_SUITE_P(Engines, ComfyUIConnectionRepositoryTest, testing::kEngines,
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::settings
