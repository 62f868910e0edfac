/*
 * Drives the inventory through Inspect and ScanInventory on a temporary workspace and checks the
 * figures, flags and category list that come back. Most tests call ScanInventory themselves in
 * place of the maintenance loop, so a scan happens exactly between two inspections and no waiting
 * is needed. Age is tested by moving the fixture's clock. Only the last test runs the real loop on
 * a thread, and there the result has to be polled for.
 */
#include <thread>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/service/storage/storage_test_support.h"

namespace pluvo::service::storage {
namespace {

class InventoryTest : public testing::StorageTest {
 protected:
  Inventory MustInspect(Service& s, bool refresh = false) {
    Result<Inventory> got = s.Inspect(ctx_, refresh);
    PLUVO_EXPECT_OK(got);
    // A failed Inspect is recorded as a test failure and yields an empty Inventory, because a
    // function that returns a value cannot use a fatal assertion.
    return got.ok() ? *got : Inventory{};
  }
  static std::vector<std::string> IDs(const Inventory& inv) {
    std::vector<std::string> out;
    for (const Category& c : inv.categories) out.push_back(c.id);
    return out;
  }
};

TEST_F(InventoryTest, TheFirstInspectAnswersPendingCategoriesAndAScanSizesThem) {
  Options options = BaseOptions();
  std::vector<std::string> projects = {root_ + "/projects/a"};
  options.project_roots = [&] { return Result<std::vector<std::string>>(projects); };
  auto service = NewService(options);

  // Ten thumbnails with palettes and markers, and the cache's lock file.
  const std::string thumbs = paths_.ImageThumbnailCacheDir();
  for (int i = 0; i < 10; ++i) {
    const std::string t = thumbs + "/" + testing::ThumbnailName(i);
    WriteFile(t, 100);
    WriteFile(t + ".palette.json", 10);
    WriteFile(t + ".used", 0);
  }
  // The lock file matches no managed name, so its 7 bytes must show up in the total but not in the
  // reclaimable part.
  WriteFile(thumbs + "/.use.lock", 7);
  WriteFile(root_ + "/notes.md", 11);
  WriteFile(paths_.DatabaseDir() + "/app.db", 1000);
  WriteFile(root_ + "/projects/a/doc.md", 20);

  Inventory first = MustInspect(*service);
  // Inspect has only requested the scan so far; nothing has walked the disk, hence the zero sizes
  // and empty times below.
  EXPECT_TRUE(first.refreshing);
  EXPECT_TRUE(first.scanned_at.empty());
  EXPECT_EQ(first.workspace_root, root_);
  EXPECT_EQ(first.scope, paths_.StorageScope());
  EXPECT_EQ(first.cache_max_bytes, kDefaultCacheMaxBytes);
  EXPECT_EQ(IDs(first),
            (std::vector<std::string>{"workspace", "database", "browser", "diagnostics",
                                      "image-thumbnails", "media-posters", "projects"}));
  for (const Category& c : first.categories) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(c.pending);
    EXPECT_EQ(c.bytes, 0);
    EXPECT_TRUE(c.scanned_at.empty());
  }

  service->ScanInventory(ctx_);
  Inventory sized = MustInspect(*service);
  EXPECT_FALSE(sized.refreshing);
  EXPECT_FALSE(sized.scanned_at.empty());
  PLUVO_EXPECT_OK(ParseRFC3339(sized.scanned_at).error());
  const Category* t = Find(sized, "image-thumbnails");
  ASSERT_NE(t, nullptr);
  // Three files for each of ten thumbnails plus the lock file: 10 * 3 + 1 = 31. Each thumbnail
  // brings 100 + 10 + 0 bytes, giving 1107 in total and 1100 reclaimable.
  EXPECT_EQ(t->files, 31);
  EXPECT_EQ(t->bytes, 10 * 110 + 7);
  EXPECT_EQ(t->reclaimable_bytes, 10 * 110);
  EXPECT_FALSE(t->pending);
  EXPECT_FALSE(t->partial);
  // Each directory is counted once, by the category that names it.
  EXPECT_EQ(Find(sized, "workspace")->bytes, 11);
  EXPECT_EQ(Find(sized, "database")->bytes, 1000);
  EXPECT_EQ(Find(sized, "database")->reclaimable_bytes, 0);
  EXPECT_EQ(Find(sized, "projects")->bytes, 20);
  // Missing roots are empty, not partial.
  EXPECT_EQ(Find(sized, "media-posters")->files, 0);
  EXPECT_FALSE(Find(sized, "media-posters")->partial);
}

TEST_F(InventoryTest, CategoriesFollowTheConfiguration) {
  Options all = BaseOptions();
  all.runtime_root = [this] { return root_ + "/../runtime"; };
  // A failing project lookup must not fail the inventory: the category stays in the list, partial
  // and without paths.
  all.project_roots = [] { return Result<std::vector<std::string>>(Error("database closed")); };
  all.shell_updates_root = root_ + "/../updates";
  auto service = NewService(all);
  Inventory inv = MustInspect(*service);
  // Six fixed categories, then runtime at index 6, projects at 7 and application-updates at 8.
  ASSERT_EQ(inv.categories.size(), 9u);
  EXPECT_EQ(inv.categories[6].id, "runtime");
  EXPECT_EQ(inv.categories[8].id, "application-updates");
  const Category* projects = Find(inv, "projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_TRUE(projects->partial);
  EXPECT_TRUE(projects->paths.empty());

  Options none = BaseOptions();
  // An empty runtime path drops its category just as an absent callback does, which leaves the six
  // fixed ones.
  none.runtime_root = [] { return std::string(); };
  EXPECT_EQ(MustInspect(*NewService(none)).categories.size(), 6u);
}

TEST_F(InventoryTest, ScansAreScheduledByAgeAndByRefresh) {
  auto service = NewService(BaseOptions());
  MustInspect(*service);
  service->ScanInventory(ctx_);
  EXPECT_FALSE(MustInspect(*service).refreshing);

  // The limit is 60 seconds and inclusive: at an age of 30 the snapshot is still fresh, and after
  // the second step, at exactly 60, a scan is scheduled.
  now_ = now_.Add(std::chrono::seconds(30));
  EXPECT_FALSE(MustInspect(*service).refreshing);
  now_ = now_.Add(std::chrono::seconds(30));
  EXPECT_TRUE(MustInspect(*service).refreshing);
  service->ScanInventory(ctx_);

  WriteFile(root_ + "/new.bin", 50);
  // The file was written after the last scan, so the cached answer still says 0; the snapshot is
  // too young to be rescanned by age, and only the explicit refresh below requests it.
  EXPECT_EQ(Find(MustInspect(*service), "workspace")->bytes, 0);
  Inventory refreshing = MustInspect(*service, true);
  EXPECT_TRUE(refreshing.refreshing);
  service->ScanInventory(ctx_);
  EXPECT_EQ(Find(MustInspect(*service), "workspace")->bytes, 50);
}

TEST_F(InventoryTest, NewProjectRootsKeepTheOtherFiguresAndRescan) {
  Options options = BaseOptions();
  std::vector<std::string> projects;
  options.project_roots = [&] { return Result<std::vector<std::string>>(projects); };
  auto service = NewService(options);
  WriteFile(paths_.DatabaseDir() + "/app.db", 10);
  MustInspect(*service);
  service->ScanInventory(ctx_);

  // The callback reads this vector by reference, so the next Inspect sees roots that differ from
  // the cached ones. Only projects turns pending; database matches its old entry and keeps its 10
  // bytes.
  projects.push_back(root_ + "/projects/p");
  WriteFile(root_ + "/projects/p/a.md", 5);
  Inventory changed = MustInspect(*service);
  EXPECT_TRUE(changed.refreshing);
  EXPECT_TRUE(Find(changed, "projects")->pending);
  EXPECT_FALSE(Find(changed, "database")->pending);
  EXPECT_EQ(Find(changed, "database")->bytes, 10);
  service->ScanInventory(ctx_);
  EXPECT_EQ(Find(MustInspect(*service), "projects")->bytes, 5);
}

TEST_F(InventoryTest, TheMaintenanceLoopScansWhenAskedAndClosesTheInventoryAtItsEnd) {
  auto service = NewService(BaseOptions());
  WriteFile(root_ + "/a.bin", 9);
  auto [loop_ctx, stop] = WithCancel(ctx_);
  // The thread gets its own copy of the context, while the service is used by reference and
  // therefore has to outlive the join below.
  std::thread loop([&, c = loop_ctx] { service->Run(c); });

  MustInspect(*service);
  PLUVO_EXPECT_EVENTUALLY(!MustInspect(*service).refreshing);
  EXPECT_EQ(Find(MustInspect(*service), "workspace")->bytes, 9);

  stop();
  // The inventory is closed by the time Run returns, so without the join Inspect could still
  // succeed. It is called with ctx_, which was not cancelled, so the error comes from the closed
  // inventory.
  loop.join();
  Result<Inventory> closed = service->Inspect(ctx_);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), ErrCanceled()));
  // Sources are known by now, so this reaches the scheduler, which must return quietly once
  // closed.
  service->InvalidateInventory();
}

}  // namespace
}  // namespace pluvo::service::storage
