// Single-object reads and snapshots of an open older catalog over real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/legacy/legacy_catalog_fixture.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

namespace fs = std::filesystem;
using testing::LegacyCatalogFixture;

// The size of 3 matches the "png" text that SetUp writes. The hash is just 64 letters and not that
// of the file, which works because the reads tested here do not compare it.
std::string LocalRecordJson(const std::string& id, const std::string& status) {
  return R"({"schemaVersion":1,"revision":1,"id":")" + id +
         R"(","scope":{"kind":"project","id":"p1"},"storageKind":"local",)"
         R"("location":{"root":"library","path":"images/)" +
         id + R"(.png"},"kind":"image","filename":")" + id +
         R"(.png","mimeType":"image/png","sizeBytes":3,"contentHash":")" + std::string(64, 'a') +
         R"(","status":")" + status + R"("})";
}

// Each record isolates one case: "ready" has both status and file, "trashed" has a file but the
// wrong status, and "gone" has the right status but no file.
class CatalogReadsTest : public LegacyCatalogFixture {
 protected:
  void SetUp() override {
    LegacyCatalogFixture::SetUp();
    WriteFile("assets/records/ready.json", LocalRecordJson("ready", "ready"));
    WriteFile("assets/records/trashed.json", LocalRecordJson("trashed", "trashed"));
    WriteFile("assets/records/gone.json", LocalRecordJson("gone", "ready"));
    fs::create_directories(ProjectDir() + "/library/images");
    std::ofstream(ProjectDir() + "/library/images/ready.png") << "png";
    std::ofstream(ProjectDir() + "/library/images/trashed.png") << "png";
    // The records are in place before opening. A fake projection is enough because these reads are
    // answered from files.
    auto svc =
        Service::Open(ctx_, ProjectDir(), Scope(), std::make_shared<testing::FakeProjection>());
    PLUVO_ASSERT_OK(svc.error());
    svc_ = *svc;
  }
  void TearDown() override { svc_->Close().Ignore(); }

  Context ctx_;
  std::shared_ptr<Service> svc_;
};

// The two failures differ: a trashed record is reported as not found although its file exists, and
// a ready record without a file gives a not-exist error.
TEST_F(CatalogReadsTest, ContentPathsOnlyForReadyFilesThatExist) {
  auto path = svc_->ContentPath(ctx_, "ready");
  PLUVO_ASSERT_OK(path.error());
  EXPECT_EQ(*path, ProjectDir() + "/library/images/ready.png");
  EXPECT_TRUE(Is(svc_->ContentPath(ctx_, "trashed").error(), domain::ErrCatalogRecordNotFound));
  EXPECT_TRUE(IsNotExist(svc_->ContentPath(ctx_, "gone").error()));

  // Detail succeeds for the same two records and leaves the path empty. The revision 3 is the
  // catalog's, as the records themselves are at 1.
  for (const char* id : {"trashed", "gone"}) {
    SCOPED_TRACE(id);
    auto detail = svc_->Detail(ctx_, id);
    PLUVO_ASSERT_OK(detail.error());
    EXPECT_EQ(detail->content_path, "");
    EXPECT_EQ(detail->revision, 3);
  }
  EXPECT_EQ(svc_->Detail(ctx_, "ready").value().content_path, *path);
}

// The service's open handles follow the renamed directory, so its metadata can still be read. The
// new directory has the same path and the same image, which leaves the directory's identity as the
// only difference.
TEST_F(CatalogReadsTest, MovedProjectDirectoryIsAConflict) {
  fs::rename(ProjectDir(), ProjectDir() + "-moved");
  fs::create_directories(ProjectDir() + "/library/images");
  std::ofstream(ProjectDir() + "/library/images/ready.png") << "png";
  EXPECT_TRUE(Is(svc_->ContentPath(ctx_, "ready").error(), domain::ErrCatalogConflict));
  EXPECT_TRUE(Is(svc_->WithSnapshot(ctx_, [](auto&, auto&) { return Error(); }),
                 domain::ErrCatalogConflict));
}

// The state names op1 as active, so each read that calls RecoverLocked gives the same message.
// Operation must still work, because it is the way to look at what is pending.
TEST_F(CatalogReadsTest, PendingOperationBlocksEveryReadButTheJournal) {
  WriteFile("asset-operations/op1.json",
            R"({"schemaVersion":1,"revision":1,"id":"op1","scope":{"kind":"project","id":"p1"},)"
            R"("requestDigest":")" +
                std::string(64, 'b') + R"(","stage":"indexed","nextFile":0,"changes":[]})");
  WriteFile("asset-catalog-state.json", StateJson("p1", R"("activeOperationId":"op1")"));
  const std::string want = "素材库当前为只读: pending catalog operation requires recovery";
  EXPECT_EQ(svc_->Read(ctx_, "ready").error().Message(), want);
  EXPECT_EQ(svc_->ContentPath(ctx_, "ready").error().Message(), want);
  EXPECT_EQ(svc_->Detail(ctx_, "ready").error().Message(), want);
  EXPECT_EQ(svc_->Snapshot(ctx_).error().Message(), want);
  EXPECT_EQ(svc_->WithSnapshot(ctx_, [](auto&, auto&) { return Error(); }).Message(), want);
  auto op = svc_->Operation(ctx_, "op1");
  PLUVO_EXPECT_OK(op.error());
  // Both ids are refused by the id rule before a file is looked up, so the error is invalid data
  // and not a missing file.
  EXPECT_TRUE(Is(svc_->Operation(ctx_, ".op1").error(), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(Is(svc_->Operation(ctx_, "a/b").error(), domain::ErrInvalidCatalogData));
}

TEST_F(CatalogReadsTest, SnapshotWithAnIssueNeverReachesTheCallback) {
  // A lone brace is not valid JSON. Snapshot turns the file into one issue and still loads the
  // other three records.
  WriteFile("assets/records/bad.json", "{");
  auto snap = svc_->Snapshot(ctx_);
  PLUVO_ASSERT_OK(snap.error());
  EXPECT_EQ(snap->records.size(), 3u);
  EXPECT_EQ(snap->issues.size(), 1u);
  // The flag proves that the callback was not entered, which the error alone would not show.
  bool called = false;
  EXPECT_TRUE(Is(svc_->WithSnapshot(ctx_,
                                    [&](auto&, auto&) {
                                      called = true;
                                      return Error();
                                    }),
                 domain::ErrCatalogConflict));
  EXPECT_FALSE(called);

  // Removing the bad file is enough. The snapshot is loaded anew on each call, so the service need
  // not be reopened.
  fs::remove(MetadataDir() + "/assets/records/bad.json");
  size_t seen = 0;
  PLUVO_EXPECT_OK(svc_->WithSnapshot(ctx_, [&](const ConfinedRoot&, const metadata::Snapshot& s) {
    seen = s.records.size();
    return Error();
  }));
  EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace pluvo::service::assetcatalog::legacy
