// The metadata store over real catalog files written by the tests in the older layout.
#include "services/server/internal/service/assetcatalog/legacy/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/legacy_catalog_fixture.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

using ::testing::ElementsAre;
using testing::LegacyCatalogFixture;

class MetadataTest : public LegacyCatalogFixture {
 protected:
  Result<std::unique_ptr<Metadata>> OpenIt() {
    return Metadata::Open(Context::Background(), MetadataDir(), Scope());
  }
};

// Of the five files in the records directory beside a good a1, a2.json loads, ".partial" is
// skipped, and the other three each show a different fault: wrong suffix, wrong id and broken
// JSON.
TEST_F(MetadataTest, SnapshotLoadsGoodFilesAndListsTheRestAsIssues) {
  WriteRecord("a1");
  WriteRecord("a2");
  WriteFile("assets/records/notes.txt", "x");
  WriteFile("assets/records/.partial", "x");
  WriteFile("assets/records/a3.json", RecordJson("other"));
  WriteFile("assets/records/bad.json", "{");
  WriteFolder("f1");
  auto md = OpenIt();
  PLUVO_ASSERT_OK(md.error());
  auto snap = (*md)->Snapshot(Context::Background());
  PLUVO_ASSERT_OK(snap.error());
  ASSERT_EQ(snap->records.size(), 2u);
  EXPECT_EQ(snap->records[0].id, "a1");
  EXPECT_EQ(snap->folders.size(), 1u);
  EXPECT_TRUE(snap->links.empty()) << "no links directory is no issue";
  // The indexes expect directory entries in name order: a3.json, bad.json, notes.txt, although
  // notes.txt was written first.
  ASSERT_EQ(snap->issues.size(), 3u);
  EXPECT_EQ(snap->issues[0].path, "assets/records/a3.json");
  EXPECT_EQ(snap->issues[0].reason, "catalog conflict");
  EXPECT_EQ(snap->issues[1].path, "assets/records/bad.json");
  EXPECT_THAT(snap->issues[1].reason, ::testing::StartsWith("invalid catalog data: "
                                                            "assets/records/bad.json: "));
  EXPECT_EQ(snap->issues[2].reason, "unexpected metadata filename");
}

TEST_F(MetadataTest, StateFilesThatCannotBeOpened) {
  struct Case {
    const char* name;
    std::string state;
    Error want;
  };
  // The schema and revision cases add a second key that overrides the valid one, so the rest of
  // the state stays good and only that value can cause the refusal.
  const Case cases[] = {
      {"another project", StateJson("p2"), domain::ErrCatalogConflict},
      {"schema version 2", StateJson("p1", R"("schemaVersion":2)"),
       domain::ErrUnsupportedCatalogVersion},
      {"revision 0", StateJson("p1", R"("revision":0)"), domain::ErrInvalidCatalogData},
      {"not JSON", "state", domain::ErrInvalidCatalogData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the valid state file from SetUp, and each case replaces the one before it.
    WriteFile("asset-catalog-state.json", c.state);
    auto md = OpenIt();
    EXPECT_TRUE(Is(md.error(), c.want)) << md.error().Message();
  }
  // A missing state file keeps its plain not-exist error, whereas a missing record is translated
  // into a domain error.
  std::filesystem::remove(MetadataDir() + "/asset-catalog-state.json");
  EXPECT_TRUE(IsNotExist(OpenIt().error()));
}

TEST_F(MetadataTest, RecordReadsCheckIdBeforeFilesAndRefuseAfterClose) {
  WriteRecord("a1");
  // The file is named a2 but holds the id a3, so asking for "a2" finds a readable record and must
  // still refuse it.
  WriteFile("assets/records/a2.json", RecordJson("a3"));
  auto md = OpenIt();
  PLUVO_ASSERT_OK(md.error());
  Context ctx;
  EXPECT_THAT((*md)->Record(ctx, "a1").value().filename, "a1.png");
  EXPECT_TRUE(Is((*md)->Record(ctx, "a/b").error(), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(Is((*md)->Record(ctx, "missing").error(), domain::ErrCatalogRecordNotFound));
  EXPECT_TRUE(Is((*md)->Record(ctx, "a2").error(), domain::ErrCatalogConflict));
  // Put refuses while the catalog is still open, so this is the read-only rule and not the effect
  // of closing.
  EXPECT_TRUE(Is((*md)->Put(ctx, {}), domain::ErrAssetLibraryReadOnly));
  PLUVO_EXPECT_OK((*md)->Close());
  // The Metadata object outlives its Close, so calling it is still valid and gives an error. The
  // text is compared because the sentinel is local to metadata.cc.
  EXPECT_EQ((*md)->Record(ctx, "a1").error().Message(), "file already closed");
}

}  // namespace
}  // namespace pluvo::service::assetcatalog::legacy
