/*
 * Drives the library's metadata pass over uploaded assets, with the media decoding replaced by a
 * fake that writes a marker cover and returns constant facts. An upload leaves its asset pending;
 * QueueIncompleteMetadata rebuilds the queue, ProcessMetadata works through it, and the tests then
 * check status, facts, cover files and the library revision. The worker tests leave those calls to
 * RunMetadataWorker on a second thread and poll until the status changes. The fake is shared with
 * that thread, so its record of calls sits behind a mutex, and each worker is cancelled and joined
 * before its test returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetcatalog/metadata_worker.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace pluvo::service::assetcatalog {
namespace {

namespace fs = std::filesystem;

// A cover preparation that writes a marker cover and answers fixed facts; kinds named in
// fail_kinds fail, and on_prepare runs first (to change the row meanwhile).
struct FakePreparation {
  // Guards sources, and inside the hook also the reads of fail_kinds and on_prepare. Tests set
  // those two without the lock, which works because they do it before processing or a worker
  // thread starts.
  std::mutex mu;
  std::vector<std::string> sources;  // the kinds prepared, in order
  std::set<std::string> fail_kinds;
  std::function<void()> on_prepare;

  // The returned callable captures this, so the FakePreparation must still exist and stay at its
  // address whenever the library calls it.
  CoverPreparation Hook() {
    return [this](const Context&, const std::string& source, const std::string& kind,
                  const std::string& cover) -> Result<domain::CatalogMediaInfo> {
      std::function<void()> before;
      {
        // The lock covers only the bookkeeping. The callback is copied out and run after the
        // release, since std::mutex is not recursive and a callback that reached Count would
        // otherwise block on it.
        std::lock_guard lock(mu);
        // Recorded before the failure check, so Count includes refused attempts. The retry test
        // depends on this when it expects exactly one attempt at the video.
        sources.push_back(kind);
        if (fail_kinds.count(kind) > 0) return Error("decoder refused the file");
        before = on_prepare;
      }
      if (before) before();
      // The temporary stream closes at the end of this statement, so the cover is complete on disk
      // before the facts are returned.
      std::ofstream(cover, std::ios::binary) << "cover of " << fs::path(source).filename().string();
      domain::CatalogMediaInfo info{.width = 64, .height = 48};
      // Facts depend on the kind: a video gets palette and duration, an image only the palette,
      // audio only the duration, and a text file just the 64 by 48 size.
      if (kind == "image" || kind == "video") {
        info.palette_color = "#102030";
        info.palette_version = 2;
      }
      if (kind == "video" || kind == "audio") info.duration_seconds = 4;
      return info;
    };
  }
  // Takes the lock because a worker thread may be appending at the same moment. It counts hook
  // calls, unlike the fixture's Count, which runs an SQL query.
  int Count(const std::string& kind) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(sources.begin(), sources.end(), kind));
  }
};

// "cover-", 24 lowercase hexadecimal digits, ".jpg".
bool CoverName(const std::string& name) {
  // The length is 6 for the prefix, 24 for the digits and 4 for the suffix, which makes 34.
  if (name.size() != 34 || !strings::HasPrefix(name, "cover-") ||
      !strings::HasSuffix(name, ".jpg")) {
    return false;
  }
  // The search starts behind the prefix, so the first character that is no lowercase hex digit
  // must be the dot at 6 + 24 = 30. An uppercase digit at position 10 would give 10 and fail.
  return name.find_first_not_of("0123456789abcdef", 6) == 30;
}

// Swaps the fixture's library for one that prepares covers through the fake, and adds helpers that
// turn results into values that are easy to compare.
class LibraryMetadataTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything is built on its results.
    if (IsSkipped() || HasFatalFailure()) return;
    LibraryOptions options = Options();
    // The hook has to be in place before the options are moved into the Library.
    options.cover = prepare_.Hook();
    library_ = std::make_unique<Library>(std::move(options));
  }

  // The body is built from the operation id, so different operations upload different bytes. A
  // failed upload is reported without ending the test and yields an empty record, whose empty id
  // then makes the later checks fail too.
  domain::CatalogRecord Upload(const std::string& op, const std::string& name,
                               const std::string& mime) {
    assetstorage::StringReader body("bytes of " + op);
    auto record =
        library_->Upload(ctx_, "", body, {.operation_id = op, .filename = name, .mime_type = mime});
    EXPECT_TRUE(record.ok()) << record.error().Message();
    return record.ok() ? *record : domain::CatalogRecord{};
  }

  // Folds an error into the returned text, so a poll can simply compare again and a failed
  // comparison shows the reason.
  std::string Status(const std::string& id) {
    auto detail = library_->Detail(ctx_, "", id);
    return detail.ok() ? detail->metadata_status : "error: " + detail.error().Message();
  }

  // The cover files beside an asset's content.
  std::vector<std::string> Covers(const domain::CatalogRecord& record) {
    // Needs a record with a local location, because location is dereferenced unchecked; a cloud
    // asset cannot be passed. The directory order is unspecified, so callers compare the count or
    // a list of at most one name.
    std::vector<std::string> out;
    const fs::path dir =
        fs::path(root_) / "library" / fs::path(record.location->path).parent_path();
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (strings::HasPrefix(name, "cover-")) out.push_back(name);
    }
    return out;
  }

  // The hook held by library_ points at this member, so a worker thread has to be joined before
  // the test object goes away.
  FakePreparation prepare_;
};

TEST_P(LibraryMetadataTest, UploadsBecomeReadyWithACoverBesideTheirContent) {
  const domain::CatalogRecord image = Upload("op-image", "a.png", "image/png");
  const domain::CatalogRecord text = Upload("op-text", "notes.txt", "text/plain");
  EXPECT_EQ(Status(image.id), "pending");
  // Read after both uploads, so the later difference of two comes from the metadata alone, one
  // step for each completed asset.
  auto before = library_->Revision(ctx_);
  PLUVO_ASSERT_OK(before);

  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  // One call takes both waiting assets. The second call finds none, which shows that finished
  // assets have left the queue.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(2));
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(0));
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(*before + 2));

  for (const domain::CatalogRecord* uploaded : {&image, &text}) {
    SCOPED_TRACE(uploaded->kind);
    auto detail = library_->Detail(ctx_, "", uploaded->id);
    PLUVO_ASSERT_OK(detail);
    EXPECT_EQ(detail->metadata_status, "ready");
    EXPECT_EQ(detail->asset.thumbnail_url,
              "/api/v1/asset-catalog/assets/" + uploaded->id + "/cover");
    // The record's own revision stays: the facts are not an edit.
    EXPECT_EQ(detail->asset.revision, 1);
    ASSERT_TRUE(detail->asset.cover.has_value());
    const std::string dir = fs::path(detail->content_path).parent_path().string();
    // The cover key is relative to the workspace root. Joined with it, the key gives the same
    // absolute path that File answers for the poster.
    const std::string cover = fs::path(root_) / detail->asset.cover->key;
    EXPECT_EQ(fs::path(cover).parent_path().string(), dir);
    EXPECT_TRUE(CoverName(fs::path(cover).filename().string())) << cover;
    auto served = library_->File(ctx_, "", uploaded->id, /*poster=*/true);
    PLUVO_ASSERT_OK(served);
    EXPECT_EQ(*served, cover);
    EXPECT_EQ(Covers(*uploaded).size(), 1u);
  }
  // These are the values the fake returned for an image, so they show the hook's answer stored and
  // read back unchanged.
  auto facts = library_->Analysis(ctx_, "", image.id);
  PLUVO_ASSERT_OK(facts);
  EXPECT_EQ(facts->width, 64);
  EXPECT_EQ(facts->height, 48);
  EXPECT_EQ(facts->palette_color, "#102030");
  EXPECT_EQ(facts->palette_version, 2);
}

TEST_P(LibraryMetadataTest, APaletteRebuildLeavesExactlyOneCoverPerAsset) {
  const domain::CatalogRecord image = Upload("op-image", "a.png", "image/png");
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  PLUVO_ASSERT_OK(library_->ProcessMetadata(ctx_, kMetadataBatchSize));
  // Kept for comparison: the rebuild below has to give a different cover object.
  auto first = library_->Read(ctx_, "", image.id);
  PLUVO_ASSERT_OK(first);

  // Facts made by an older palette rule are queued again and made anew.
  ExecAll({"UPDATE library_assets SET palette_version = 1"});
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  // The asset was ready a moment ago, so the status shows that the queue rebuild itself turns an
  // outdated row back to pending.
  EXPECT_EQ(Status(image.id), "pending");
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(1));
  auto second = library_->Read(ctx_, "", image.id);
  PLUVO_ASSERT_OK(second);
  ASSERT_TRUE(second->cover.has_value());
  EXPECT_NE(second->cover, first->cover);
  // The directory holds just the file the record names now. The new cover got a new name and the
  // first file is gone, so a rebuild neither overwrites nor piles up covers.
  EXPECT_EQ(Covers(image), std::vector<std::string>{fs::path(second->cover->key).filename()});
  EXPECT_EQ(prepare_.Count("image"), 2);
}

TEST_P(LibraryMetadataTest, AFailedAssetWaitsForTheNextQueueRebuild) {
  prepare_.fail_kinds = {"video"};
  const domain::CatalogRecord video = Upload("op-video", "clip.mp4", "video/mp4");
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  // The result counts the assets handled, not those that succeeded: the refused video still gives
  // 1.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(1));
  EXPECT_EQ(Status(video.id), "failed");
  // The fake refuses before it writes anything, so there is no cover and the facts keep their zero
  // values.
  EXPECT_EQ(Covers(video), std::vector<std::string>());
  auto facts = library_->Analysis(ctx_, "", video.id);
  PLUVO_ASSERT_OK(facts);
  EXPECT_EQ(facts->width, 0);
  EXPECT_EQ(facts->duration_seconds, 0);
  // A failed asset is no longer waiting, so another pass without a queue rebuild handles nothing.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(0));

  // The next start rebuilds the queue, and the asset gets another chance.
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  EXPECT_EQ(Status(video.id), "pending");
}

TEST_P(LibraryMetadataTest, ARowOutsideItsAccountScopeFailsAndTheBatchGoesOn) {
  const domain::CatalogRecord stray = Upload("op-stray", "a.png", "image/png");
  const domain::CatalogRecord after = Upload("op-after", "b.png", "image/png");
  // Owned by an account but kept in the workspace scope: it can never complete there.
  ExecAll(
      {"UPDATE library_assets SET owner_account_id = 'alice', created_at_sort = '0' WHERE "
       "id = '" +
       stray.id + "'"});
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  // Both rows are counted, the stray one as failed and the other as completed, so one bad row does
  // not end the batch.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(2));
  EXPECT_EQ(Status(after.id), "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets WHERE id = '" + stray.id +
                  "' AND metadata_status = 'failed'"),
            1);
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(0));
  // Only b.png reached the hook. The stray row was turned down before any cover preparation was
  // spent on it.
  EXPECT_EQ(prepare_.Count("image"), 1);
}

TEST_P(LibraryMetadataTest, AnAssetTrashedWhileProcessedKeepsNoNewCover) {
  const domain::CatalogRecord image = Upload("op-image", "a.png", "image/png");
  // Runs inside ProcessMetadata, after the asset has been picked and before its cover is written,
  // so the trashing falls between the two.
  prepare_.on_prepare = [&] {
    ExecAll({"UPDATE library_assets SET status = 'trashed' WHERE id = '" + image.id + "'"});
  };
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  auto before = library_->Revision(ctx_);
  // The asset counts as handled even though its result is dropped.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(1));
  // The fake wrote its cover after the row was trashed, so an empty list means that nothing of it
  // stays beside the content.
  EXPECT_EQ(Covers(image), std::vector<std::string>());
  // The row keeps its pending status and the revision does not move: a dropped result leaves no
  // trace in the database.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets WHERE metadata_status = 'pending'"), 1);
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(*before));
  // Trashed, it has left the queue.
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(0));
}

TEST_P(LibraryMetadataTest, PageCursorsOutliveFilledInFactsButNotAChangeOfTheAssets) {
  std::vector<std::string> uploaded;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    uploaded.push_back(Upload("op-" + n, "a" + n + ".png", "image/png").id);
  }
  // The first page of the browse and of the directory listing, each with its cursor.
  struct Cursors {
    std::vector<std::string> ids;  // the browse page's
    std::string browse;
    std::string entries;
  };
  // With three assets and a limit of two, one asset is left over, so both listings must hand out a
  // cursor. EXPECT is used because the ASSERT macros return without a value, which a lambda
  // returning Cursors does not allow.
  auto first_pages = [&]() -> Cursors {
    Cursors c;
    auto browse = library_->Query(ctx_, "", {.limit = 2});
    auto entries = library_->Entries(ctx_, "", {.query = {.limit = 2}});
    EXPECT_TRUE(browse.ok() && entries.ok());
    if (!browse.ok() || !entries.ok()) return c;
    for (const BrowseAsset& a : browse->items) c.ids.push_back(a.record.id);
    c.browse = browse->next_cursor;
    c.entries = entries->next_cursor;
    EXPECT_FALSE(c.browse.empty());
    EXPECT_FALSE(c.entries.empty());
    return c;
  };

  // Taken while all three assets are pending, so the cursors carry a revision from before the
  // metadata pass.
  const Cursors taken = first_pages();
  auto before = library_->Revision(ctx_);
  PLUVO_ASSERT_OK(before);
  PLUVO_ASSERT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
  EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(3));

  // The next pages answer with the facts filled in, under the revision that moved.
  auto browse = library_->Query(ctx_, "", {.cursor = taken.browse, .limit = 2});
  PLUVO_ASSERT_OK(browse);
  // Each of the three completed assets moved the revision by one, and the old cursor is still
  // accepted.
  EXPECT_EQ(browse->revision, *before + 3);
  ASSERT_EQ(browse->items.size(), 1u);
  EXPECT_EQ(browse->items[0].media.metadata_status, "ready");
  EXPECT_TRUE(browse->next_cursor.empty());
  // Two ids from the first page and one from the second make three. Both lists are sorted because
  // only the set of ids matters here, not the listing order.
  std::vector<std::string> seen = taken.ids;
  seen.push_back(browse->items[0].record.id);
  std::sort(seen.begin(), seen.end());
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(seen, uploaded) << "every asset once";
  auto entries = library_->Entries(ctx_, "", {.query = {.cursor = taken.entries, .limit = 2}});
  PLUVO_ASSERT_OK(entries);
  EXPECT_EQ(entries->revision, *before + 3);
  ASSERT_EQ(entries->items.size(), 1u);
  // The library has no folders, so the directory listing consists of assets alone and its cursor
  // continues at the same asset as the browse cursor.
  EXPECT_EQ(entries->items[0].asset->record.id, browse->items[0].record.id);

  // A change of which assets the library holds still makes the client start again, with
  // or without facts filled in after it.
  struct Change {
    std::string name;
    std::function<void()> run;
  };
  // The changes run in this order on one library, so the cursors are taken with three, four and
  // five assets present. That is more than the limit of two each time, and a next page exists.
  const std::vector<Change> changes = {
      {"an import and its facts",
       [&] {
         Upload("op-late", "late.png", "image/png");
         // No queue rebuild comes first: a new upload is already waiting, and one pass completes
         // it. The facts that follow the import must not hide it from the cursor check.
         EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize),
                     testsupport::IsOkAndHolds(1));
       }},
      {"an import", [&] { Upload("op-later", "later.png", "image/png"); }},
      {"a removal",
       [&] {
         // SetTrashed is given the record's current revision, so it is read just before. A failed
         // ASSERT here leaves only the lambda, not the test.
         auto record = library_->Read(ctx_, "", uploaded[0]);
         ASSERT_TRUE(record.ok()) << record.error().Message();
         PLUVO_EXPECT_OK(
             library_->SetTrashed(ctx_, "", uploaded[0], record->revision, true).error());
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Fresh cursors for each change, so a conflict is caused by that change and not by an earlier
    // one.
    const Cursors stale = first_pages();
    change.run();
    EXPECT_TRUE(Is(library_->Query(ctx_, "", {.cursor = stale.browse, .limit = 2}).error(),
                   domain::ErrCatalogConflict));
    EXPECT_TRUE(
        Is(library_->Entries(ctx_, "", {.query = {.cursor = stale.entries, .limit = 2}}).error(),
           domain::ErrCatalogConflict));
  }
}

TEST_P(LibraryMetadataTest, TheWorkerProcessesUploadsAndRetriesNoFailureWithinItsRun) {
  // Set before the thread starts, because the worker reads it from then on.
  prepare_.fail_kinds = {"video"};
  const domain::CatalogRecord video = Upload("op-video", "clip.mp4", "video/mp4");
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread worker(
      [&, ctx = ctx] { RunMetadataWorker(ctx, *library_, std::chrono::milliseconds(5)); });
  PLUVO_EXPECT_EVENTUALLY(Status(video.id) == "failed");
  // A later upload is processed by later ticks, and the failed video is not tried again.
  const domain::CatalogRecord image = Upload("op-image", "a.png", "image/png");
  PLUVO_EXPECT_EVENTUALLY(Status(image.id) == "ready");
  // The cancel has to come before the join, as it is what makes the worker return. The join also
  // has to come before the test ends, since the thread uses library_ by reference.
  cancel();
  worker.join();
  // Ticks every 5 ms went on while the image was uploaded and completed, yet the video was
  // attempted just once.
  EXPECT_EQ(prepare_.Count("video"), 1);
  EXPECT_EQ(Status(video.id), "failed");
}

TEST_P(LibraryMetadataTest, AVideoUploadWakesTheWorkerBeforeItsTick) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // A tick that never comes within the test: only the uploads can start the work.
  std::thread worker([&, ctx = ctx] { RunMetadataWorker(ctx, *library_, std::chrono::hours(1)); });
  // The thread has only just been started, so this upload may also be taken by the worker's
  // opening pass rather than by a wake-up.
  const domain::CatalogRecord first = Upload("op-first", "first.mp4", "video/mp4");
  PLUVO_EXPECT_EVENTUALLY(Status(first.id) == "ready");
  // A wake-up also reaches a worker that has worked once and waits again.
  const domain::CatalogRecord second = Upload("op-second", "second.mp4", "video/mp4");
  PLUVO_EXPECT_EVENTUALLY(Status(second.id) == "ready");
  cancel();
  worker.join();
  // One attempt for each upload: being woken does not process an asset twice.
  EXPECT_EQ(prepare_.Count("video"), 2);
}

TEST_P(LibraryMetadataTest, WhatWaitsAtStartIsProcessedWithoutATick) {
  // An image upload does not wake the worker: only its first pass can take it.
  const domain::CatalogRecord image = Upload("op-left", "left.png", "image/png");
  // The worker starts after the upload, so the asset is already waiting when the first pass looks.
  // With a tick of one hour, nothing later could complete it in time.
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread worker([&, ctx = ctx] { RunMetadataWorker(ctx, *library_, std::chrono::hours(1)); });
  PLUVO_EXPECT_EVENTUALLY(Status(image.id) == "ready");
  cancel();
  worker.join();
}

TEST_P(LibraryMetadataTest, ACloudAssetGetsItsCoverInItsBucketAndTheReplacedOneGoes) {
  // Declared before the peer, so it is destroyed after it and the server's data directory exists
  // for as long as the server does.
  testsupport::TempDir data{"pluvo-s3-metadata"};
  Result<std::unique_ptr<assetstorage::testing::S3rverPeer>> peer =
      assetstorage::testing::S3rverPeer::Start(data.path(), "pluvo");
  PLUVO_ASSERT_OK(peer);
  auto store = std::make_shared<assetstorage::S3Storage>(
      config::assetstorage::Config{.backend = "s3",
                                   .processor = "local",
                                   .endpoint = (*peer)->Endpoint(),
                                   .region = "us-east-1",
                                   .bucket = "pluvo",
                                   .prefix = "assets",
                                   .access_key_id = "S3RVER",
                                   .secret_access_key = "S3RVER"});
  // Has to come before the upload, so that the asset goes to the bucket. The processor is built
  // here and not from the library's options, so it is given the fake's hook itself.
  library_->ConfigureStorage(store, std::make_shared<LocalProcessor>(store, prepare_.Hook()));
  const domain::CatalogRecord image = Upload("op-cloud", "c.png", "image/png");
  // An object on the record shows that the upload went to the store; the key comparison below
  // dereferences it.
  ASSERT_TRUE(image.object.has_value());

  // One full round of queueing and processing. It expects exactly one asset to be waiting, so a
  // second call works only after the row has been made outdated again.
  auto cover_of = [&]() -> std::optional<domain::AssetObject> {
    PLUVO_EXPECT_OK(library_->QueueIncompleteMetadata(ctx_, kCurrentPaletteVersion));
    EXPECT_THAT(library_->ProcessMetadata(ctx_, kMetadataBatchSize), testsupport::IsOkAndHolds(1));
    auto record = library_->Read(ctx_, "", image.id);
    EXPECT_TRUE(record.ok());
    return record.ok() ? record->cover : std::nullopt;
  };
  // Asks the store itself, so it tells whether the object exists and not merely whether a record
  // names it.
  auto stored = [&](const domain::AssetObject& object) { return store->Open(ctx_, object).ok(); };

  const std::optional<domain::AssetObject> first = cover_of();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->backend, "s3");
  EXPECT_EQ(first->bucket, "pluvo");
  // As with local files, the cover lies beside the content, here under the same key prefix.
  EXPECT_EQ(fs::path(first->key).parent_path(), fs::path(image.object->key).parent_path());
  EXPECT_TRUE(stored(*first));
  // A cloud cover has no local path: only the record names it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets WHERE poster_rel_path = ''"), 1);

  ExecAll({"UPDATE library_assets SET palette_version = 1"});
  const std::optional<domain::AssetObject> second = cover_of();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  // The new cover is stored and the old one removed, while the asset's own content in the same
  // place is untouched.
  EXPECT_TRUE(stored(*second));
  EXPECT_FALSE(stored(*first)) << "the replaced cover is still stored";
  EXPECT_TRUE(stored(*image.object));
}

// Runs each test of the suite once for every database engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, LibraryMetadataTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::assetcatalog
