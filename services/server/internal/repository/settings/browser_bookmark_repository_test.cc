/*
 * Exercises BrowserBookmarkRepository against a real settings database, once per engine in
 * kEngines. The fixture first lets its base open db_ and then builds repo_ over the same handle,
 * so a test can write through the repository and look at raw tables with Count(). Results are
 * mostly read back through List(), with Ids() and Orders() reducing the rows to the one property
 * under test. The main concerns are sort order, trimmed ids, the exact shape of errors, and that
 * Reorder and SeedDefaults leave no partial work behind.
 */
#include "services/server/internal/repository/settings/browser_bookmark_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::repository::settings {
namespace {

// The same text is spelled out in the SQL of SeedDefaultsOnlyOnce, so the two have to change
// together.
constexpr char kSeedKey[] = "browser_bookmarks.defaults.v1";

// The parse result is dereferenced directly, so the text must be valid RFC 3339.
Time At(const char* text) { return *ParseRFC3339(text); }

// Nothing is normalised here: normalized_url is a plain copy of url, and a test that needs the two
// to differ sets it afterwards. Both times get the same value.
BrowserBookmarkModel Bookmark(std::string id, std::string url, int64_t order,
                              const char* created = "2024-01-01T00:00:00Z") {
  return BrowserBookmarkModel{.id = id,
                              .title = "Title " + id,
                              .url = url,
                              .normalized_url = url,
                              .favicon_url = "",
                              .sort_order = order,
                              .created_at = At(created),
                              .updated_at = At(created)};
}

class BrowserBookmarkRepositoryTest : public testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only leaves the base's SetUp, so this macro is what stops here
    // before a db_ that may not be open is used.
    ASSERT_NO_FATAL_FAILURE(SettingsDatabaseTest::SetUp());
    // A skip also returns normally from the base, with db_ still null.
    if (IsSkipped()) return;
    repo_ = std::make_unique<BrowserBookmarkRepository>(db_);
  }

  // A failed List marks the test as failed but does not stop it; the empty vector lets the caller
  // carry on without touching a missing value.
  std::vector<BrowserBookmarkModel> MustList() {
    auto rows = repo_->List(ctx_);
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<BrowserBookmarkModel>{};
  }

  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const auto& b : MustList()) ids.push_back(b.id);
    return ids;
  }

  std::vector<int64_t> Orders() {
    std::vector<int64_t> orders;
    for (const auto& b : MustList()) orders.push_back(b.sort_order);
    return orders;
  }

  // Six defaults as the bookmark service seeds them.
  static std::vector<BrowserBookmarkModel> Defaults() {
    std::vector<BrowserBookmarkModel> out;
    for (int i = 1; i <= 6; ++i) {
      BrowserBookmarkModel b = Bookmark("default-" + std::to_string(i),
                                        "https://d" + std::to_string(i) + ".example/", 0);
      // Zero times make the repository fill in the current time; SeedDefaultsOnlyOnce checks that
      // none stays zero.
      b.created_at = Time();
      b.updated_at = Time();
      out.push_back(b);
    }
    return out;
  }

  std::unique_ptr<BrowserBookmarkRepository> repo_;
};

// Each sort key is decisive once. z comes first by sort_order 0 although it was created last; b
// and c tie on order and time, so the id decides; a has the smallest id but a later creation time,
// so it ends the list.
TEST_P(BrowserBookmarkRepositoryTest, ListOrdersBySortOrderThenCreatedThenID) {
  EXPECT_TRUE(MustList().empty());
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("c", "https://c/", 1, "2024-01-01T00:00:00Z")));
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("b", "https://b/", 1, "2024-01-01T00:00:00Z")));
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("a", "https://a/", 1, "2024-02-01T00:00:00Z")));
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("z", "https://z/", 0, "2025-01-01T00:00:00Z")));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"z", "b", "c", "a"}));
  BrowserBookmarkModel want = Bookmark("z", "https://z/", 0, "2025-01-01T00:00:00Z");
  // Compares whole rows, so a column lost or swapped on the way in or out shows up here.
  EXPECT_EQ(MustList()[0], want);
}

TEST_P(BrowserBookmarkRepositoryTest, SameNormalizedURLIsRefused) {
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("a", "https://a/", 0)));
  // The raw url differs from the first row's in case, and the id differs too, which leaves the
  // unique index on normalized_url as the reason for the refusal.
  BrowserBookmarkModel dup = Bookmark("b", "https://A/", 1);
  dup.normalized_url = "https://a/";
  Error err = repo_->Create(ctx_, dup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("creating browser bookmark: ", 0), 0u) << err.Message();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a"}));
}

TEST_P(BrowserBookmarkRepositoryTest, UpdateChangesContentButKeepsOrderAndCreation) {
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("a", "https://a/", 7, "2024-01-01T00:00:00Z")));
  // The padded id must find row "a". The sort_order 99 and the 2030 creation time are bait: the
  // stored 7 and 2024-01-01 have to survive.
  BrowserBookmarkModel change{.id = " a ",
                              .title = "New",
                              .url = "HTTPS://new/",
                              .normalized_url = "https://new/",
                              .favicon_url = "https://new/favicon.ico",
                              .sort_order = 99,
                              .created_at = At("2030-01-01T00:00:00Z"),
                              .updated_at = At("2024-06-01T00:00:00Z")};
  PLUVO_ASSERT_OK(repo_->Update(ctx_, change));
  BrowserBookmarkModel got = MustList().at(0);
  EXPECT_EQ(got.title, "New");
  EXPECT_EQ(got.url, "HTTPS://new/");
  EXPECT_EQ(got.normalized_url, "https://new/");
  EXPECT_EQ(got.favicon_url, "https://new/favicon.ico");
  EXPECT_EQ(got.sort_order, 7);
  EXPECT_EQ(got.created_at, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(got.updated_at, At("2024-06-01T00:00:00Z"));
}

TEST_P(BrowserBookmarkRepositoryTest, UpdateAndDeleteOfUnknownIDAreNotFoundUnwrapped) {
  Error updated = repo_->Update(ctx_, Bookmark("ghost", "https://g/", 0));
  // SameAs is stricter than the IsRecordNotFound used for Reorder: the error must be the sentinel
  // itself, without a "updating browser bookmark" prefix around it.
  EXPECT_TRUE(updated.SameAs(sqldb::ErrRecordNotFound())) << updated.Message();
  Error deleted = repo_->Delete(ctx_, "ghost");
  EXPECT_TRUE(deleted.SameAs(sqldb::ErrRecordNotFound())) << deleted.Message();

  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("a", "https://a/", 0)));
  PLUVO_EXPECT_OK(repo_->Delete(ctx_, "  a "));
  EXPECT_TRUE(MustList().empty());
}

TEST_P(BrowserBookmarkRepositoryTest, ReorderIsAllOrNothing) {
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("a", "https://a/", 0)));
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("b", "https://b/", 1)));
  PLUVO_ASSERT_OK(repo_->Create(ctx_, Bookmark("c", "https://c/", 2)));

  // The unknown id stands in the middle, so "c" may already have been given 0 when the failure
  // comes. The unchanged 0, 1, 2 afterwards shows that this was rolled back.
  Error err = repo_->Reorder(ctx_, {"c", "ghost", "a"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsRecordNotFound(err));
  EXPECT_EQ(err.Message().rfind("reordering browser bookmarks: ", 0), 0u) << err.Message();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Orders(), (std::vector<int64_t>{0, 1, 2}));

  // Listed ids get 0, 1, ...; an id left out keeps its value.
  PLUVO_ASSERT_OK(repo_->Reorder(ctx_, {" c", "a "}));
  // c gets 0 and a gets 1, while b keeps its old 1. The tie between a and b is settled by id,
  // since both were created at the same time.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Orders(), (std::vector<int64_t>{0, 1, 1}));
  auto changed = MustList();
  // Rows moved by one call share one updated_at, and it is no longer the time they were created
  // with.
  EXPECT_EQ(changed[0].updated_at, changed[1].updated_at);
  EXPECT_NE(changed[0].updated_at, At("2024-01-01T00:00:00Z"));
}

TEST_P(BrowserBookmarkRepositoryTest, SeedDefaultsOnlyOnce) {
  PLUVO_ASSERT_OK(repo_->SeedDefaults(ctx_, kSeedKey, Defaults()));
  // The defaults arrive with sort_order 0 throughout; the repository numbers them itself, from 0
  // in an empty table.
  EXPECT_EQ(Orders(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  for (const auto& b : MustList()) EXPECT_FALSE(b.created_at.IsZero());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings WHERE setting_key = "
                  "'browser_bookmarks.defaults.v1' AND setting_value = '1'"),
            1);

  // MustList returns its own vector, so deleting rows does not disturb the loop. The padded key in
  // the next call must match the stored marker, otherwise the six defaults would come back.
  for (const auto& b : MustList()) PLUVO_ASSERT_OK(repo_->Delete(ctx_, b.id));
  PLUVO_ASSERT_OK(repo_->SeedDefaults(ctx_, std::string(" ") + kSeedKey + " ", Defaults()));
  EXPECT_TRUE(MustList().empty());
}

TEST_P(BrowserBookmarkRepositoryTest, SeedDefaultsAppendsAfterExistingAndSkipsKnownURLs) {
  // This row holds the URL of default-2 under another id, at position 4. Numbering therefore
  // starts at 5, and the skipped default leaves no gap: default-1 gets 5 and default-3 gets 6.
  BrowserBookmarkModel mine = Bookmark("mine", "https://d2.example/", 4);
  PLUVO_ASSERT_OK(repo_->Create(ctx_, mine));
  PLUVO_ASSERT_OK(repo_->SeedDefaults(ctx_, kSeedKey, Defaults()));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"mine", "default-1", "default-3", "default-4",
                                             "default-5", "default-6"}));
  EXPECT_EQ(Orders(), (std::vector<int64_t>{4, 5, 6, 7, 8, 9}));
}

TEST_P(BrowserBookmarkRepositoryTest, SeedDefaultsFailureLeavesNothingBehind) {
  Error empty = repo_->SeedDefaults(ctx_, "  ", Defaults());
  EXPECT_EQ(empty.Message(), "seeding default browser bookmarks: seed key is empty");

  // The duplicate id keeps its own URL, so the check for known URLs lets it through and the
  // failure happens in the insert, after three rows have gone in.
  std::vector<BrowserBookmarkModel> broken = Defaults();
  broken[3].id = broken[0].id;  // the fourth insert fails on the primary key
  Error err = repo_->SeedDefaults(ctx_, kSeedKey, broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("seeding default browser bookmarks: ", 0), 0u) << err.Message();
  EXPECT_TRUE(MustList().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings"), 0);

  // The marker went with the rollback, so a later seeding still happens.
  PLUVO_ASSERT_OK(repo_->SeedDefaults(ctx_, kSeedKey, Defaults()));
  EXPECT_EQ(MustList().size(), 6u);
}

// Runs each TEST_P above once per engine, with EngineName supplying the readable suffix.
INSTANTIATE_TEST_SUITE_P(Engines, BrowserBookmarkRepositoryTest, testing::kEngines,
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::settings
