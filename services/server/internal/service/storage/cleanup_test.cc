/*
 * Runs cleanup plans against real files and checks both the reported counts and what is left on
 * disk. The usual path is to write files of a given size and age, ask Preview for a plan, then
 * hand its id to Clean or let EnforceCacheBudget do both. Between the two calls a test may borrow
 * a cache, rewrite a file, replace a root or move the fixture's clock now_, which is how skips and
 * expiry are brought about. Skipped files are part of a successful result, so those tests look at
 * the reasons and not at an error.
 */
#include <set>

#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/service/storage/storage_test_support.h"

namespace pluvo::service::storage {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class CleanupTest : public testing::StorageTest {
 protected:
  std::string Thumb(int n) const {
    return paths_.ImageThumbnailCacheDir() + "/" + testing::ThumbnailName(n);
  }
  std::string Poster(const std::string& id) const {
    return paths_.MediaPosterCacheDir() + "/" + id + ".poster.jpg";
  }
  // Names of the regular files below dir, relative to it, including lock files and anything else a
  // cleanup must leave. The early return matters because the iterator throws on a missing
  // directory.
  std::set<std::string> Remaining(const std::string& dir) const {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
  }
};

TEST_F(CleanupTest, OnlyCleanableCategoriesCanBePlanned) {
  auto service = NewService(BaseOptions());
  // The third row starts with a valid category, which shows that one bad id refuses the whole
  // request.
  const struct {
    std::vector<std::string> ids;
    const char* message;
  } cases[] = {
      {{}, "select a cache or diagnostic category"},
      {{"workspace"}, "category cannot be cleaned: workspace"},
      {{"image-thumbnails", "database"}, "category cannot be cleaned: database"},
      {{"runtime"}, "category cannot be cleaned: runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Result<Preview> got = service->Preview(ctx_, c.ids);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST_F(CleanupTest, APlanCoversManagedFilesAndIsUsedOnce) {
  auto service = NewService(BaseOptions());
  // Three groups of 100 + 10 + 0 bytes make the 9 files and 330 bytes expected below.
  for (int i = 0; i < 3; ++i) {
    WriteFile(Thumb(i), 100);
    WriteFile(Thumb(i) + ".palette.json", 10);
    WriteFile(Thumb(i) + ".used", 0);
  }
  // Neither this lock file nor the stray one is a managed file, so they appear in no count and
  // outlive the cleanup.
  WriteFile(paths_.ImageThumbnailCacheDir() + "/.use.lock", 0);
  WriteFile(paths_.ImageThumbnailCacheDir() + "/stray.txt", 5);

  // The category is named twice on purpose: it must be planned once, or the counts would double.
  Result<Preview> plan = service->Preview(ctx_, {"image-thumbnails", "image-thumbnails"});
  PLUVO_ASSERT_OK(plan);
  EXPECT_EQ(plan->id.rfind("cleanup-", 0), 0u);
  // The prefix is followed by 16 random characters.
  EXPECT_EQ(plan->id.size(), std::string("cleanup-").size() + 16);
  EXPECT_EQ(plan->files, 9);
  EXPECT_EQ(plan->bytes, 330);
  EXPECT_EQ(plan->categories, std::vector<std::string>{"image-thumbnails"});
  EXPECT_FALSE(plan->partial);
  Result<Time> expires = ParseRFC3339(plan->expires_at);
  PLUVO_ASSERT_OK(expires);
  // Exact equality works because the service takes its time from now_, which stands still unless a
  // test moves it.
  EXPECT_EQ(expires->Sub(now_), minutes(10));

  Result<CleanupResult> done = service->Clean(ctx_, plan->id);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->removed_files, 9);
  EXPECT_EQ(done->removed_bytes, 330);
  EXPECT_EQ(done->skipped_files, 0);
  EXPECT_TRUE(done->reasons.empty());
  EXPECT_EQ(Remaining(paths_.ImageThumbnailCacheDir()),
            (std::set<std::string>{".use.lock", "stray.txt"}));

  // The first Clean removed the plan from the service, so the same id now counts as expired.
  Result<CleanupResult> again = service->Clean(ctx_, plan->id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().SameAs(ErrCleanupPreviewExpired));
}

TEST_F(CleanupTest, ABudgetOfTwoEntriesOverFiveKeepsTheTwoMostRecentlyUsed) {
  Options options = BaseOptions();
  options.cache_max_bytes = 100;
  auto service = NewService(options);
  // The ages interleave the two caches, so keeping the right files depends on one common order and
  // not on a limit for each cache.
  WriteFile(Thumb(1), 50, hours(5));
  WriteFile(Poster("a"), 50, hours(4));
  WriteFile(Thumb(2), 50, hours(3));
  WriteFile(Poster("b"), 50, hours(2));
  WriteFile(Thumb(3), 50, hours(1));

  Result<CleanupResult> pass = service->EnforceCacheBudget(ctx_);
  PLUVO_ASSERT_OK(pass);
  // 250 bytes against 100 means that the uses of 5, 4 and 3 hours ago go.
  EXPECT_EQ(pass->removed_files, 3);
  EXPECT_EQ(pass->removed_bytes, 150);
  // The test never wrote .use.lock: taking the cache's use lock leaves it behind.
  EXPECT_EQ(Remaining(paths_.ImageThumbnailCacheDir()),
            (std::set<std::string>{testing::ThumbnailName(3), ".use.lock"}));
  EXPECT_EQ(Remaining(paths_.MediaPosterCacheDir()),
            (std::set<std::string>{"b.poster.jpg", ".use.lock"}));
}

TEST_F(CleanupTest, TheBudgetPassDeletesTheLeastRecentlyUsedFirst) {
  Options options = BaseOptions();
  options.cache_max_bytes = 100;
  auto service = NewService(options);
  // Five 50-byte entries over both caches; the marker of one old thumbnail says it was
  // used yesterday, so it outlives one made last week and never used since.
  WriteFile(Thumb(1), 50, hours(24 * 30));
  // The marker makes the last use of this thumbnail one day ago, although the file itself is 30
  // days old.
  WriteFile(Thumb(1) + ".used", 0, hours(24));
  WriteFile(Thumb(2), 50, hours(24 * 7));
  WriteFile(Poster("a"), 50, hours(24 * 5));
  WriteFile(Poster("b"), 50, hours(3));
  WriteFile(Thumb(3), 50, hours(1));

  Result<CleanupResult> pass = service->EnforceCacheBudget(ctx_);
  PLUVO_ASSERT_OK(pass);
  // The empty marker shares its thumbnail's last use, so it may go with it or stay.
  EXPECT_EQ(pass->removed_bytes, 150);
  // By last use the order is Thumb(2) at 7 days, Poster("a") at 5, Thumb(1) at 1 day; removing
  // these three brings 250 bytes down to 100.
  EXPECT_FALSE(fs::exists(Thumb(2)));
  EXPECT_FALSE(fs::exists(Poster("a")));
  EXPECT_FALSE(fs::exists(Thumb(1)));
  EXPECT_TRUE(fs::exists(Poster("b")));
  EXPECT_TRUE(fs::exists(Thumb(3)));

  // Within the budget the plan is empty.
  Result<CleanupResult> quiet = service->EnforceCacheBudget(ctx_);
  PLUVO_ASSERT_OK(quiet);
  // The 100 bytes left equal the budget, and only a total above it leads to deletions.
  EXPECT_EQ(quiet->removed_files, 0);
}

TEST_F(CleanupTest, PlansExpireAndAtMostEightAreOutstanding) {
  auto service = NewService(BaseOptions());
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    Result<Preview> plan = service->Preview(ctx_, {"media-posters"});
    PLUVO_ASSERT_OK(plan);
    ids.push_back(plan->id);
  }
  // Nothing has been executed or has expired yet, so all eight places are taken.
  Result<Preview> ninth = service->Preview(ctx_, {"media-posters"});
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().Message(), "too many outstanding cleanup previews");

  // Executing a plan frees its place even when it had no files, so the next preview is accepted
  // and eight are outstanding again.
  PLUVO_ASSERT_OK(service->Clean(ctx_, ids[0]));
  PLUVO_ASSERT_OK(service->Preview(ctx_, {"media-posters"}));

  // One minute past the validity of ten, so every plan made so far is out of date.
  now_ = now_.Add(minutes(11));
  Result<CleanupResult> late = service->Clean(ctx_, ids[1]);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().SameAs(ErrCleanupPreviewExpired));
  PLUVO_EXPECT_OK(service->Preview(ctx_, {"media-posters"}));
  // An id that was never issued cannot be told apart from an expired one.
  EXPECT_TRUE(service->Clean(ctx_, "cleanup-unknown").error().SameAs(ErrCleanupPreviewExpired));
}

TEST_F(CleanupTest, FilesInUseOrChangedSinceThePlanStay) {
  auto service = NewService(BaseOptions());
  WriteFile(Thumb(1), 10, hours(3));
  WriteFile(Thumb(2), 10, hours(2));
  WriteFile(Poster("kept"), 10, hours(3));
  WriteFile(Poster("gone"), 10, hours(2));
  WriteFile(Poster("fine"), 10, hours(1));

  Result<Preview> plan = service->Preview(ctx_, {"image-thumbnails", "media-posters"});
  PLUVO_ASSERT_OK(plan);
  ASSERT_EQ(plan->files, 5);
  // A thumbnail is being made: the whole thumbnail cache is borrowed.
  Result<platform::filecache::Release> borrowed =
      platform::filecache::Borrow(ctx_, paths_.ImageThumbnailCacheDir());
  PLUVO_ASSERT_OK(borrowed);
  // The size stays at 10 bytes, so the count of bytes alone would not reveal the change.
  WriteFile(Poster("kept"), 10, hours(1));  // rewritten: another modification time
  fs::remove(Poster("gone"));

  // The borrow is held throughout the cleanup and given back only afterwards.
  Result<CleanupResult> done = service->Clean(ctx_, plan->id);
  (*borrowed)();
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(done->removed_files, 1);
  // Two thumbnails under the borrowed cache, one rewritten poster and one missing poster; the lock
  // on one cache does not stop work in the other.
  EXPECT_EQ(done->skipped_files, 4);
  // Four skips but two reasons: a rewritten and a missing file share one, and the list is sorted.
  EXPECT_EQ(done->reasons,
            (std::vector<std::string>{"changed-or-missing", "in-use-or-unavailable"}));
  EXPECT_TRUE(fs::exists(Thumb(1)));
  EXPECT_TRUE(fs::exists(Poster("kept")));
  EXPECT_FALSE(fs::exists(Poster("fine")));
}

TEST_F(CleanupTest, ALiveInstanceKeepsItsLogsAndAnEndedOnesGo) {
  auto service = NewService(BaseOptions());
  const std::string diag = paths_.DiagnosticsDir();
  WriteFile(diag + "/instance-live/server-2026-12-27.log", 40);
  WriteFile(diag + "/instance-ended/server-2026-12-20.log", 30);
  WriteFile(diag + "/instance-ended/server-2026-12-21-000001.log", 20);
  WriteFile(diag + "/instance-ended/notes.txt", 5);
  // Holding this lock is what marks the instance as live; the variable keeps it until the end of
  // the test.
  Result<platform::filelock::Lock> live =
      platform::filelock::Try(diag + "/instance-live/.active.lock");
  PLUVO_ASSERT_OK(live);

  // The inventory was looked at before, so the cleanup asks for a fresh scan.
  PLUVO_ASSERT_OK(service->Inspect(ctx_));
  // Scans directly, so that the inventory is filled before the cleanup and the last check has
  // something to invalidate.
  service->ScanInventory(ctx_);
  Result<Preview> plan = service->Preview(ctx_, {"diagnostics"});
  PLUVO_ASSERT_OK(plan);
  // Planning does not look at locks, so the live instance's log is counted; only notes.txt, which
  // is not a managed file, is left out.
  EXPECT_EQ(plan->files, 3);
  Result<CleanupResult> done = service->Clean(ctx_, plan->id);
  PLUVO_ASSERT_OK(done);
  // The two logs of the ended instance go, while the live one's is skipped, because each instance
  // has its own lock.
  EXPECT_EQ(done->removed_files, 2);
  EXPECT_EQ(done->reasons, std::vector<std::string>{"in-use-or-unavailable"});
  EXPECT_TRUE(fs::exists(diag + "/instance-live/server-2026-12-27.log"));
  EXPECT_TRUE(fs::exists(diag + "/instance-ended/notes.txt"));
  EXPECT_FALSE(fs::exists(diag + "/instance-ended/server-2026-12-20.log"));
  Result<Inventory> after = service->Inspect(ctx_);
  PLUVO_ASSERT_OK(after);
  // The cleanup marked the earlier scan as out of date, so the inventory reports that a new one is
  // due.
  EXPECT_TRUE(after->refreshing);
}

TEST_F(CleanupTest, AReplacedCategoryRootIsRefusedAndACancelledCleanupDeletesNothing) {
  auto service = NewService(BaseOptions());
  WriteFile(Poster("p"), 10);
  const std::string posters = paths_.MediaPosterCacheDir();
  Result<Preview> plan = service->Preview(ctx_, {"media-posters"});
  PLUVO_ASSERT_OK(plan);

  // The root becomes a link to another directory holding the same names.
  fs::rename(posters, root_ + "/moved");
  // The rename keeps the file's inode, size and modification time, so the comparison with the plan
  // would still match; it is the check of the root's path that stops the deletion.
  fs::create_directory_symlink(root_ + "/moved", posters);
  Result<Preview> refused = service->Preview(ctx_, {"media-posters"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "storage directory was replaced; reopen the workspace");
  Result<CleanupResult> changed = service->Clean(ctx_, plan->id);
  PLUVO_ASSERT_OK(changed);
  EXPECT_EQ(changed->reasons, std::vector<std::string>{"directory-changed"});
  EXPECT_TRUE(fs::exists(root_ + "/moved/p.poster.jpg"));

  // Removes only the link, not the directory behind it, which is then moved back into place.
  fs::remove(posters);
  fs::rename(root_ + "/moved", posters);
  // A new plan is needed, as the refused cleanup above used up the first one.
  Result<Preview> again = service->Preview(ctx_, {"media-posters"});
  PLUVO_ASSERT_OK(again);
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  Result<CleanupResult> cancelled = service->Clean(ended, again->id);
  // Cancelling is not an error for Clean: it returns a result in which the files it did not reach
  // are counted as skipped.
  PLUVO_ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->reasons, std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(fs::exists(Poster("p")));
}

}  // namespace
}  // namespace pluvo::service::storage
