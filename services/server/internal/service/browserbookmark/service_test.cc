/*
 * Runs the service against a real settings database, once per engine, to check seeding, saving,
 * ordering, renaming and deleting together with the repository beneath them. The fixture builds a
 * fresh service for each test with predictable ids. Listing seeds the defaults as a side effect,
 * so whether a test lists before or after it saves is part of what it checks. Readiness is tested
 * apart, without a database.
 */
#include "services/server/internal/service/browserbookmark/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/settings/settings_test_support.h"

namespace pluvo::service::browserbookmark {
namespace {

namespace rs = repository::settings;

// Holds the repository and the service under test; the service's id generator calls back into the
// fixture, which owns it and so outlives it.
class BookmarkServiceTest : public rs::testing::SettingsDatabaseTest {
 protected:
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    // A return from the base SetUp does not stop this one, so a skip or fatal failure there has to
    // be checked before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<rs::BrowserBookmarkRepository>(db());
    service_ = std::make_unique<Service>(
        SettingsRepository(repo_), [this] { return NextID(); }, Error());
  }

  // Gives "bookmark-1", "bookmark-2" and so on, which can't be confused with the
  // "bookmark-default-v1-" prefix the tests look for.
  std::string NextID() { return "bookmark-" + std::to_string(++ids_); }

  // Records a failure but still returns, with an empty list, so callers check the size before
  // indexing where that matters.
  std::vector<Bookmark> MustList() {
    Result<std::vector<Bookmark>> got = service_->List(ctx_);
    PLUVO_EXPECT_OK(got);
    return got.ok() ? *got : std::vector<Bookmark>{};
  }

  static std::vector<std::string> URLs(const std::vector<Bookmark>& list) {
    std::vector<std::string> out;
    for (const Bookmark& b : list) out.push_back(b.url);
    return out;
  }
  static std::vector<std::string> IDs(const std::vector<Bookmark>& list) {
    std::vector<std::string> out;
    for (const Bookmark& b : list) out.push_back(b.id);
    return out;
  }

  std::shared_ptr<rs::BrowserBookmarkRepository> repo_;
  std::unique_ptr<Service> service_;
  std::atomic<int> ids_{0};
};

// The second listing calls SeedDefaults again, which is what proves that the deleted default is
// not put back.
TEST_P(BookmarkServiceTest, FirstListingSeedsTheDefaultsOnceAndADeletedOneStaysGone) {
  std::vector<Bookmark> first = MustList();
  ASSERT_EQ(first.size(), 6u);
  std::vector<Repository::Row> defaults = DefaultBookmarkModels();
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].id);
    EXPECT_EQ(first[i].sort_order, static_cast<int64_t>(i));
    EXPECT_EQ(first[i].id, defaults[i].id);
    EXPECT_EQ(first[i].id.rfind("bookmark-default-v1-", 0), 0u);
    // Every default is already in the form a save would give it.
    EXPECT_THAT(NormalizeHTTPURL(first[i].url, false), testsupport::IsOkAndHolds(first[i].url));
    // The address ends in "/", which is dropped here because "/favicon.ico" brings its own.
    EXPECT_EQ(first[i].favicon_url,
              first[i].url.substr(0, first[i].url.size() - 1) + "/favicon.ico");
  }

  // The spaces check that the id is trimmed before the lookup.
  PLUVO_ASSERT_OK(service_->Delete(ctx_, " " + first[2].id + " "));
  std::vector<Bookmark> after = MustList();
  ASSERT_EQ(after.size(), 5u);
  for (const Bookmark& b : after) EXPECT_NE(b.id, first[2].id);
}

// Saving does not seed, so both saves land in an empty store at positions 0 and 1, and the
// defaults are added behind them by the listing.
TEST_P(BookmarkServiceTest, BookmarksSavedBeforeTheFirstListingKeepTheirPlaces) {
  std::vector<Repository::Row> defaults = DefaultBookmarkModels();
  Result<Bookmark> own = service_->Save(ctx_, {.title = "Mine", .url = "https://mine.example"});
  PLUVO_ASSERT_OK(own);
  // The same site as the second default, written differently: that default is skipped.
  std::string upper = defaults[1].url;
  // Replaces the five letters of "https", leaving an address that differs only in scheme case.
  upper.replace(0, 5, "HTTPS");
  Result<Bookmark> same = service_->Save(ctx_, {.title = "Pins", .url = upper});
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(same->url, defaults[1].url);

  std::vector<Bookmark> list = MustList();
  // Two saved bookmarks plus five of the six defaults, as one default's address is already taken.
  ASSERT_EQ(list.size(), 7u) << ::testing::PrintToString(URLs(list));
  EXPECT_EQ(list[0].url, "https://mine.example/");
  EXPECT_EQ(list[0].sort_order, 0);
  EXPECT_EQ(list[1].id, same->id);
  // Starts at 1 because position 0 was checked above; the seeded rows continue from 2 without
  // gaps.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].sort_order, static_cast<int64_t>(i));
  int seeded = 0;
  for (const Bookmark& b : list) seeded += b.id.rfind("bookmark-default-v1-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(seeded, 5);
}

// The second save differs in scheme, host case and port, yet must keep the id and position of the
// first.
TEST_P(BookmarkServiceTest, SavingOneAddressInAnyFormUpdatesOneBookmark) {
  Result<Bookmark> first = service_->Save(ctx_, {.title = " Example ",
                                                 .url = "HTTPS://Example.COM:443",
                                                 .favicon_url = "https://example.com/i.png"});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->url, "https://example.com/");
  EXPECT_EQ(first->title, "Example");

  Result<Bookmark> again =
      service_->Save(ctx_, {.title = "Renamed", .url = "https://example.com", .favicon_url = " "});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->title, "Renamed");
  EXPECT_EQ(again->favicon_url, "https://example.com/i.png");  // an empty icon keeps the stored one
  EXPECT_EQ(again->sort_order, first->sort_order);

  std::vector<Bookmark> list = MustList();
  // Counts matches rather than the list size, since this listing also seeds the defaults.
  int matches = 0;
  for (const Bookmark& b : list) matches += b.url == "https://example.com/" ? 1 : 0;
  EXPECT_EQ(matches, 1);

  Result<Bookmark> bad = service_->Save(ctx_, {.title = "x", .url = "ftp://example.com"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrInvalidBrowserBookmark));
}

// The three bad lists break one condition each: the length, uniqueness, and that every id is
// known.
TEST_P(BookmarkServiceTest, ReorderNamesEveryBookmarkOnceOrChangesNothing) {
  std::vector<Bookmark> list = MustList();
  std::vector<std::string> ids = IDs(list);
  std::vector<std::string> missing(ids.begin(), ids.end() - 1);
  std::vector<std::string> repeated = ids;
  repeated.back() = repeated.front();
  std::vector<std::string> unknown = ids;
  unknown.back() = "bookmark-nope";
  for (const auto& bad : {missing, repeated, unknown}) {
    Result<std::vector<Bookmark>> got = service_->Reorder(ctx_, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidBrowserBookmarkOrder)) << got.error().Message();
  }
  // Read back from the database, to show that none of the refused orders was written even in part.
  EXPECT_EQ(IDs(MustList()), ids);

  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  // Padding one id checks trimming, and is why want is built from ids again below.
  reversed[0] = "  " + reversed[0];
  Result<std::vector<Bookmark>> done = service_->Reorder(ctx_, reversed);
  PLUVO_ASSERT_OK(done);
  std::vector<std::string> want(ids.rbegin(), ids.rend());
  EXPECT_EQ(IDs(*done), want);
  for (size_t i = 0; i < done->size(); ++i)
    EXPECT_EQ((*done)[i].sort_order, static_cast<int64_t>(i));
  // The returned list is put together in memory, so the stored order needs its own check.
  EXPECT_EQ(IDs(MustList()), want);
}

// Uses the first seeded default as the existing bookmark, and an id that no row has for the
// not-found cases.
TEST_P(BookmarkServiceTest, RenamingAndDeletingNeedAnExistingBookmark) {
  std::vector<Bookmark> list = MustList();
  Result<Bookmark> renamed = service_->UpdateTitle(ctx_, list[0].id, "  New name ");
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->title, "New name");
  EXPECT_EQ(MustList()[0].title, "New name");

  Result<Bookmark> blank = service_->UpdateTitle(ctx_, list[0].id, " ");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(Is(blank.error(), ErrInvalidBrowserBookmark));

  EXPECT_TRUE(
      Is(service_->UpdateTitle(ctx_, "bookmark-nope", "x").error(), ErrBrowserBookmarkNotFound));
  EXPECT_TRUE(Is(service_->Delete(ctx_, "bookmark-nope"), ErrBrowserBookmarkNotFound));
}

// Repeats every TEST_P above for each engine in kEngines, with EngineName labelling the runs.
INSTANTIATE_TEST_SUITE_P(Engines, BookmarkServiceTest, rs::testing::kEngines,
                         rs::testing::EngineName);

// Each service lacks something different: the repository, the id generator, or a successful
// assembly.
TEST(BookmarkServiceReadinessTest, AMissingPartOrAnAssemblyFailureIsUnavailable) {
  Context ctx;
  Service no_repo(
      nullptr, [] { return std::string("b"); }, Error());
  // SameAs fits here because a missing part returns the sentinel itself, with no text added.
  EXPECT_TRUE(no_repo.List(ctx).error().SameAs(ErrBrowserBookmarkUnavailable));

  // The database handle is null, which is enough because Ready refuses each call before the
  // repository is used.
  auto repo = SettingsRepository(
      std::make_shared<rs::BrowserBookmarkRepository>(std::shared_ptr<sqldb::Handle>()));
  Service no_ids(repo, nullptr, Error());
  EXPECT_TRUE(Is(no_ids.Delete(ctx, "x"), ErrBrowserBookmarkUnavailable));

  Service failed(
      repo, [] { return std::string("b"); }, Error("settings database is closed"));
  // The input is valid, so the error can come only from the readiness check.
  Error err = failed.Save(ctx, {.title = "t", .url = "https://example.com"}).error();
  EXPECT_TRUE(Is(err, ErrBrowserBookmarkUnavailable));
  EXPECT_EQ(err.Message(), "browser bookmark service is unavailable: settings database is closed");
}

}  // namespace
}  // namespace pluvo::service::browserbookmark
