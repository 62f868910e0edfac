/*
 * Checks that the paged library listing returns the right rows in the right order, by comparing it
 * with a plain in-memory model. SetUp writes 900 mixed rows both to the database and to rows_,
 * plus two decoy rows that only the database gets. The tests then follow next_id from page to page
 * until it comes back empty, and compare the collected ids with Expected, which filters and sorts
 * rows_. Because whole sequences are compared, a row skipped, repeated or misplaced at a page edge
 * fails the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::assetcatalog {
namespace {

const domain::CatalogScope kBrowseLibrary{"workspace", "default"};

struct BrowseRow {
  std::string id;
  std::string sort;
  std::string status;
  std::string owner;
};

class LibraryBrowseTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    catalog_ = std::make_unique<AssetCatalogRepository>(db_);
    // Owners, statuses and sort keys mixed, with runs of equal sort keys that only the id
    // orders, and rows of another scope and archived rows that are never listed.
    const std::vector<std::string> owners = {"", "acct-a", "acct-b"};
    const std::vector<std::string> statuses = {"ready", "ready", "missing", "trashed", "ready"};
    for (int i = 0; i < 900; ++i) {
      // 7919 shares no factor with 900, so each id from as-0000 to as-0899 comes up once, out of
      // insertion order: i = 0, 1, 2 give 0000, 0719, 0538. The sort key moves on every 20 rows,
      // 16 of them untrashed, so a first page of 50 ends two rows into the fourth run of equal
      // keys.
      BrowseRow row{.id = Sprintf("as-%04d", (i * 7919) % 900),
                    .sort = Sprintf("2026-01-01T00:00:%02d.000000000Z", i / 20),
                    .status = statuses[i % statuses.size()],
                    .owner = owners[i % owners.size()]};
      Insert(row, kBrowseLibrary.Key(), false);
      rows_.push_back(row);
    }
    // Both decoys carry a later sort key than the other rows, so a leak would put them at the head
    // of the listing.
    Insert({"other-1", "2026-02-01T00:00:00.000000000Z", "ready", ""}, "project:p9", false);
    Insert({"archived-1", "2026-02-01T00:00:00.000000000Z", "ready", ""}, kBrowseLibrary.Key(),
           true);
  }

  void Insert(const BrowseRow& row, const std::string& scope, bool archived) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_assets (id, kind, filename, mime_type, "
                              "size_bytes, created_at, updated_at, scope, status, payload, "
                              "created_at_sort, owner_account_id, archived) VALUES (?, 'image', "
                              "?, 'image/png', 1, ?, ?, ?, ?, ?, ?, ?, ?)",
                              row.id, row.id + ".png", db_->Now(), db_->Now(), scope, row.status,
                              R"({"id":")" + row.id + R"("})", row.sort, row.owner,
                              archived ? 1 : 0)
                        .error());
  }

  // The ids of every page in turn, pages of the given size.
  std::vector<std::string> Walk(domain::CatalogQuery query, int* pages) {
    std::vector<std::string> ids;
    *pages = 0;
    for (;;) {
      auto page = catalog_->Query(ctx_, query);
      EXPECT_TRUE(page.ok()) << page.error().Message();
      // The ASSERT macros need a void function, so the failure is recorded with EXPECT and the
      // loop is left by hand before page is dereferenced.
      if (!page.ok()) break;
      ++*pages;
      EXPECT_LE(static_cast<int>(page->items.size()), query.limit);
      for (const domain::CatalogRecord& r : page->items) ids.push_back(r.id);
      if (page->next_id.empty()) break;
      query.after_id = page->next_id;
    }
    return ids;
  }

  // The listed order: newest sort key first, then ids in byte order.
  std::vector<std::string> Expected(bool (*keep)(const BrowseRow&)) const {
    std::vector<BrowseRow> kept;
    for (const BrowseRow& r : rows_) {
      if (keep(r)) kept.push_back(r);
    }
    // Only the sort keys are swapped between the two sides, which makes them descend while ids
    // ascend: second 44 comes before 43, and within one second as-0001 comes before as-0002.
    std::sort(kept.begin(), kept.end(), [](const BrowseRow& a, const BrowseRow& b) {
      return std::tie(b.sort, a.id) < std::tie(a.sort, b.id);
    });
    std::vector<std::string> ids;
    for (const BrowseRow& r : kept) ids.push_back(r.id);
    return ids;
  }

  std::unique_ptr<AssetCatalogRepository> catalog_;
  std::vector<BrowseRow> rows_;
};

TEST_P(LibraryBrowseTest, PagesFollowTheSortKeyThenTheIdAcrossOwnersAndStatuses) {
  struct Case {
    std::string name;
    domain::CatalogQuery query;
    bool (*keep)(const BrowseRow&);
    int pages;
  };
  // One row in five is trashed, leaving 720: 14 full pages of 50 and one of 20. Three in five are
  // ready, which is 540: two full pages of 200 and one of 140.
  const std::vector<Case> cases = {
      {"every untrashed row",
       {.scope = kBrowseLibrary, .limit = 50},
       [](const BrowseRow& r) { return r.status != "trashed"; },
       15},
      {"ready rows of a selection",
       {.scope = kBrowseLibrary, .selection = domain::CatalogSelection{}, .limit = 200},
       [](const BrowseRow& r) { return r.status == "ready"; },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pages = 0;
    EXPECT_EQ(Walk(c.query, &pages), Expected(c.keep));
    EXPECT_EQ(pages, c.pages);
  }
}

TEST_P(LibraryBrowseTest, ABoundLibraryPagesOnlyItsAccountsRows) {
  // The account owns 300 rows, 60 of them trashed, so 240 remain and fill pages of 40 without a
  // remainder. This covers a listing whose last row also fills its page.
  AssetCatalogRepository bound = catalog_->ForAccount("acct-b");
  domain::CatalogQuery query{.scope = kBrowseLibrary, .limit = 40};
  std::vector<std::string> ids;
  for (;;) {
    auto page = bound.Query(ctx_, query);
    PLUVO_ASSERT_OK(page);
    for (const domain::CatalogRecord& r : page->items) ids.push_back(r.id);
    if (page->next_id.empty()) break;
    query.after_id = page->next_id;
  }
  EXPECT_EQ(ids, Expected([](const BrowseRow& r) {
              return r.owner == "acct-b" && r.status != "trashed";
            }));
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryBrowseTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::assetcatalog
