/*
 * Exercises Service against a real directory, with a recording importer and lambda hooks in place
 * of the media library and the project checks. A transfer has two halves under one id, the
 * destination given to Prepare and the bytes sent through a Reception, and ImportNext has work
 * once both are stored. The fixture drives these calls and reads results back from List, the
 * importer's record and the store directory. Its hooks read fixture fields when they run, so a
 * test can change an outcome between two calls without reopening the service. The last test prunes
 * journal records without a service.
 */
#include "services/server/internal/service/browserdownload/service.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/browserdownload/testing_support.h"

namespace pluvo::service::browserdownload {
namespace {

constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The explicit length 8 and the counted NUL fill give 32 bytes in all, which Send splits into
// pieces of 7, 7, 7, 7 and 4.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

struct SavedCall {
  std::string kind;
  std::string mime;
  std::string source_url;
  media::MediaAssetSaveOptions options;
  std::string body;
};

// Drains each body and keeps what it was given, so tests can check the bytes as well as the
// metadata. The save method is const, hence the mutable record, and the mutex lets the test thread
// read it while Run imports on another thread.
class RecordingImporter final : public Importer {
 public:
  Result<media::MediaAsset> SaveReaderWithOptions(
      const Context&, assetstorage::Reader& body, std::string_view kind, std::string_view mime_type,
      std::string_view source_url, const media::MediaAssetSaveOptions& options) const override {
    SavedCall call{std::string(kind), std::string(mime_type), std::string(source_url), options, ""};
    char buffer[4096];
    for (;;) {
      Result<size_t> n = body.Read(buffer, sizeof buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      call.body.append(buffer, *n);
    }
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a refused save counts too and uses up a number: after
    // one refusal the next asset is asset-2.
    calls_.push_back(call);
    if (fail_) return fail_;
    return media::MediaAsset{.id = "asset-" + std::to_string(calls_.size()),
                             .kind = std::string(kind),
                             .filename = options.filename};
  }
  std::vector<SavedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<SavedCall> calls_;
  // A default Error means success; a set one is returned by every later save until
  // FailWith(Error()) clears it.
  Error fail_;
};

class BrowserDownloadServiceTest : public testing::Test {
 protected:
  void SetUp() override { OpenService(); }

  // Opens a service on the given subdirectory of dir_. A new name gives an empty store, while the
  // same name reopens what the earlier service left on disk; the importer's record and attached_
  // carry over in both cases. The old service is reset first, because plain assignment would
  // destroy it only after the new one had opened the same files.
  void OpenService(const std::string& sub = "desktop-transfers") {
    service_.reset();
    store_dir_ = dir_.Join(sub);
    BROWSER_ASSERT_OK_AND_ASSIGN(
        service_,
        Service::Open(store_dir_, importer_, [this](const Context&, std::string_view project) {
          // trashed_ is compared at each call, so setting it after Prepare makes a later check of
          // the same project fail.
          return project == trashed_ ? ErrBrowserTransferNotFound : Error();
        }));
    service_->SetTargetHooks(
        [this](const Context&, std::string_view, const BrowserImportTarget& t) {
          return t.section_id == "gone" ? Errorf("%w: 关联文档或分镜已不存在，请重新选择有效目标。",
                                                 ErrInvalidBrowserTransfer)
                                        : Error();
        },
        [this](const Context&, std::string_view, const BrowserImportTarget&,
               const media::MediaAsset& asset) {
          attached_.push_back(asset.id);
          return attach_error_;
        });
  }

  // The bytes in pieces, as a socket gives them, then the rest of the form.
  Result<DesktopTransfer> Send(std::string_view id, std::string_view name, std::string_view type,
                               std::string_view body, std::string_view source = "") {
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Reception> reception, service_->BeginReceive(id));
    // An empty body makes no Write call at all, which leaves the refusal to CommitReceive. On an
    // early return the unique_ptr drops the reception and with it the hold on the id.
    for (size_t at = 0; at < body.size(); at += 7) PLUVO_TRY(reception->Write(body.substr(at, 7)));
    return service_->CommitReceive(*reception, name, type, source);
  }

  BrowserDownload Download(std::string_view id) {
    for (const BrowserDownload& d : service_->List().downloads) {
      if (d.id == id) return d;
    }
    ADD_FAILURE() << "no download " << id;
    return {};
  }

  bool BlobExists(std::string_view id) {
    return std::ifstream(store_dir_ + "/" + std::string(id) + ".blob").good();
  }

  Context ctx_;
  testsupport::TempDir dir_;
  std::shared_ptr<RecordingImporter> importer_ = std::make_shared<RecordingImporter>();
  std::unique_ptr<Service> service_;
  std::string store_dir_;
  std::string trashed_ = "trashed";
  std::vector<std::string> attached_;
  Error attach_error_;
};

TEST_F(BrowserDownloadServiceTest, EitherHalfFirstLeadsToOneImport) {
  // Destination first.
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserDownload prepared, service_->Prepare(ctx_, kID, "p1", {}));
  EXPECT_EQ(prepared.status, "pending");
  EXPECT_FALSE(service_->ImportNext(ctx_)) << "nothing to import without the bytes";
  BROWSER_ASSERT_OK_AND_ASSIGN(
      DesktopTransfer transfer,
      Send(kID, "dir/shot:1.png", "image/png; charset=x", kPNG, "https://example.com/a.png"));
  // The directory part is dropped and the colon becomes a dash: dir/shot:1.png is stored as
  // shot-1.png. The MIME type likewise loses its parameter, image/png; charset=x becoming
  // image/png.
  EXPECT_EQ(transfer.filename, "shot-1.png");
  EXPECT_EQ(transfer.mime_type, "image/png");
  EXPECT_EQ(transfer.size, static_cast<int64_t>(kPNG.size()));
  EXPECT_EQ(Download(kID).filename, "shot-1.png");
  EXPECT_TRUE(service_->ImportNext(ctx_));

  // Bytes first: the download takes the received name at once.
  PLUVO_ASSERT_OK(
      Send(kOtherID, "clip.MOV", "application/octet-stream", std::string("\x00\x01\x02\x03", 4)));
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserDownload second, service_->Prepare(ctx_, kOtherID, "", {}));
  EXPECT_EQ(second.filename, "clip.MOV");
  EXPECT_TRUE(service_->ImportNext(ctx_));
  EXPECT_FALSE(service_->ImportNext(ctx_));

  std::vector<SavedCall> calls = importer_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "image");
  EXPECT_EQ(calls[0].body, kPNG);
  EXPECT_EQ(calls[0].source_url, "https://example.com/a.png");
  EXPECT_EQ(calls[0].options.operation_id, "browser-transfer-" + std::string(kID));
  EXPECT_EQ(calls[0].options.policy, "reuse-existing");
  EXPECT_EQ(calls[0].options.project_id, "p1");
  EXPECT_EQ(calls[0].options.source, "browser-download");
  EXPECT_EQ(calls[0].options.filename, "shot-1.png");
  // The sender declared only application/octet-stream and the four bytes identify nothing, so the
  // type has to come from the name, whose extension is in upper case.
  EXPECT_EQ(calls[1].mime, "video/quicktime");
  EXPECT_EQ(calls[1].kind, "video");

  BrowserDownload done = Download(kID);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.asset_id, "asset-1");
  EXPECT_FALSE(BlobExists(kID)) << "a completed import releases its blob";
  BrowserDownloads list = service_->List();
  EXPECT_EQ(list.last_project_id, "") << "the newest preparation had no project";
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserDownload retried, service_->Retry(kID));
  EXPECT_EQ(retried, done) << "a completed download is answered unchanged";
}

// A repeat of either half must get the stored answer, while a differing one is refused with
// ErrBrowserTransferActive. Deletion ends both: the id keeps a tombstone and takes no further
// half.
TEST_F(BrowserDownloadServiceTest, RepeatsAnswerTheStoredHalfAndConflictsAreRefused) {
  BROWSER_ASSERT_OK_AND_ASSIGN(DesktopTransfer first, Send(kID, "a.png", "image/png", kPNG));
  EXPECT_THAT(Send(kID, "a.png", "image/png", kPNG), testsupport::IsOkAndHolds(first));
  Result<DesktopTransfer> other = Send(kID, "a.png", "image/png", kPNG + "x");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(Is(other.error(), ErrBrowserTransferActive));

  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserDownload prepared, service_->Prepare(ctx_, kID, "p1", {}));
  EXPECT_THAT(service_->Prepare(ctx_, kID, "p1", {}), testsupport::IsOkAndHolds(prepared));
  Result<BrowserDownload> moved = service_->Prepare(ctx_, kID, "p2", {});
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(Is(moved.error(), ErrBrowserTransferActive));

  PLUVO_ASSERT_OK(service_->Delete(kID));
  EXPECT_FALSE(BlobExists(kID));
  PLUVO_ASSERT_OK(service_->Delete(kOtherID)) << "an id never seen gets a tombstone";
  for (std::string_view id : {kID, kOtherID}) {
    SCOPED_TRACE(id);
    Result<BrowserDownload> again = service_->Prepare(ctx_, id, "p1", {});
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(Is(again.error(), ErrBrowserTransferNotFound));
    Result<DesktopTransfer> resent = Send(id, "a.png", "image/png", kPNG);
    ASSERT_FALSE(resent.ok());
    EXPECT_TRUE(Is(resent.error(), ErrBrowserTransferNotFound));
  }
  EXPECT_TRUE(service_->List().downloads.empty());
  Result<BrowserDownload> unknown = service_->Retry("11111111-2222-3333-4444-555555555555");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), ErrBrowserTransferNotFound));
}

TEST_F(BrowserDownloadServiceTest, AReceptionHoldsItsIdAndLeavesNothingUnlessCommitted) {
  // Lists everything but the journal, hidden temporaries included. Directory order is unspecified,
  // so ElementsAre fits here only because a single name is expected.
  auto store_files = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store_dir_)) {
      if (e.path().filename() != "journal.json") names.push_back(e.path().filename());
    }
    return names;
  };
  BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Reception> cut, service_->BeginReceive(kID));
  PLUVO_ASSERT_OK(cut->Write(std::string_view(kPNG).substr(0, 10)));
  // While its bytes arrive the id is busy for every other half.
  Result<DesktopTransfer> second = Send(kID, "a.png", "image/png", kPNG);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrBrowserTransferActive)) << second.error().Message();
  EXPECT_TRUE(Is(service_->Delete(kID), ErrBrowserTransferActive));
  // This needs a nameless staging file; the named fallback in BrowserTransfers::NewStaging would
  // appear in the listing.
  EXPECT_TRUE(store_files().empty()) << "staged bytes have no name before the commit";

  // A body cut short never commits: its bytes go, and so does its hold on the id.
  cut.reset();
  EXPECT_TRUE(store_files().empty());
  BROWSER_ASSERT_OK_AND_ASSIGN(DesktopTransfer sent, Send(kID, "a.png", "image/png", kPNG));
  EXPECT_EQ(sent.size, static_cast<int64_t>(kPNG.size()));
  EXPECT_THAT(store_files(), testing::ElementsAre(std::string(kID) + ".blob"));

  // Staged bytes whose commit is refused (here: for their name) leave nothing either.
  Result<DesktopTransfer> refused = Send(kOtherID, ".", "image/png", kPNG);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidBrowserTransfer));
  EXPECT_THAT(store_files(), testing::ElementsAre(std::string(kID) + ".blob"));
}

// Each case breaks a single rule and keeps the rest of the call valid, and must answer
// ErrInvalidBrowserTransfer. The lambdas run only inside the loop, so a failure is traced to its
// case.
TEST_F(BrowserDownloadServiceTest, MalformedHalvesAreInvalid) {
  const BrowserImportTarget target{.document_id = "d", .section_id = "s"};
  struct Case {
    std::string name;
    std::function<Error()> call;
  };
  std::vector<Case> cases = {
      {"upper-case id",
       [&] { return Send("0F8FAD5B-D9CB-469F-A165-70867728950E", "a.png", "", kPNG).error(); }},
      {"name of a dot", [&] { return Send(kID, ".", "", kPNG).error(); }},
      {"name of a slash", [&] { return Send(kID, "/", "", kPNG).error(); }},
      {"name of 256 bytes", [&] { return Send(kID, std::string(256, 'a'), "", kPNG).error(); }},
      {"user info", [&] { return Send(kID, "a.png", "", kPNG, "https://u:p@h/x").error(); }},
      {"relative source", [&] { return Send(kID, "a.png", "", kPNG, "/x").error(); }},
      {"ftp source", [&] { return Send(kID, "a.png", "", kPNG, "ftp://h/x").error(); }},
      {"long source",
       [&] { return Send(kID, "a.png", "", kPNG, "https://h/" + std::string(4096, 'a')).error(); }},
      {"empty body", [&] { return Send(kID, "a.png", "", "").error(); }},
      {"padded project", [&] { return service_->Prepare(ctx_, kID, " p1", {}).error(); }},
      {"target without project", [&] { return service_->Prepare(ctx_, kID, "", target).error(); }},
      {"section with trailing blank",
       [&] {
         return service_->Prepare(ctx_, kID, "p1", BrowserImportTarget{"d", "s "}).error();
       }},
      {"inactive section",
       [&] {
         return service_->Prepare(ctx_, kID, "p1", BrowserImportTarget{"d", "gone"}).error();
       }},
      {"bad delete id", [&] { return service_->Delete("x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_TRUE(Is(err, ErrInvalidBrowserTransfer)) << err.Message();
  }
  EXPECT_EQ(Send(kID, "a.png", "", "").error().Message(),
            "invalid browser transfer: 文件不能为空且不能超过 2 GiB。");
  Error trashed = service_->Prepare(ctx_, kID, "trashed", {}).error();
  EXPECT_TRUE(Is(trashed, ErrBrowserTransferNotFound)) << trashed.Message();
  // kID was used by refused calls throughout, so this success also shows that none of them left
  // the id occupied.
  PLUVO_EXPECT_OK(Send(kID, "a.png", "", kPNG)) << "an empty source address is accepted";
}

// Each outcome must be stored with its exact text. Refusals for file type or target come at import
// time: Send and Prepare succeed in every case.
TEST_F(BrowserDownloadServiceTest, ImportOutcomesRecordTheirMessages) {
  const BrowserImportTarget target{.document_id = "d", .section_id = "s"};
  struct Case {
    std::string name;
    std::string filename;
    std::string type;
    std::string body;
    std::optional<BrowserImportTarget> target;
    std::string status;
    std::string error;
  };
  // The two SVG cases get different texts: text/xml with an .svg name falls under the general list
  // of kinds, while the declared type image/svg+xml gets the SVG message.
  std::vector<Case> cases = {
      {"svg by name",
       "x.svg",
       "text/xml",
       "<svg/>",
       {},
       "failed",
       "invalid browser transfer: 仅支持图片、视频、音频或文本文件。"},
      {"svg by type",
       "x.svg",
       "image/svg+xml",
       "<svg/>",
       {},
       "failed",
       "invalid browser transfer: 不支持导入 SVG 文件。"},
      {"audio with a target", "a.mp3", "audio/mpeg", "ID3", target, "failed",
       "invalid browser transfer: 只有图片和视频可关联到文档或分镜，其他文件请仅导入素材库。"},
      {"unknown binary",
       "a.bin",
       "application/zip",
       "PK",
       {},
       "failed",
       "invalid browser transfer: 仅支持图片、视频、音频或文本文件。"},
      {"image with a target", "a.png", "image/png", kPNG, target, "completed", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    OpenService("case-" + std::to_string(i));
    PLUVO_ASSERT_OK(Send(kID, c.filename, c.type, c.body));
    PLUVO_ASSERT_OK(service_->Prepare(ctx_, kID, "p1", c.target));
    // True means that a record was taken up, whether or not its import succeeded.
    EXPECT_TRUE(service_->ImportNext(ctx_));
    BrowserDownload d = Download(kID);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.error, c.error);
    // A failed import keeps its blob so that Retry still has bytes to work on.
    EXPECT_EQ(BlobExists(kID), c.status != "completed");
  }
  // The importer is shared by all cases and numbers its calls, so asset-1 for the last one shows
  // that the four refused files never reached it.
  EXPECT_THAT(attached_, testing::ElementsAre("asset-1"));
}

TEST_F(BrowserDownloadServiceTest, LaterFailuresAndRetry) {
  // The project went to the trash after preparation.
  PLUVO_ASSERT_OK(Send(kID, "a.png", "image/png", kPNG));
  PLUVO_ASSERT_OK(service_->Prepare(ctx_, kID, "p1", {}));
  trashed_ = "p1";
  EXPECT_TRUE(service_->ImportNext(ctx_));
  EXPECT_EQ(Download(kID).error, kImportFailedMessage);
  trashed_ = "";
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserDownload retried, service_->Retry(kID));
  EXPECT_EQ(retried.status, "pending");
  EXPECT_EQ(retried.error, "");

  // The blob was altered on disk after reception.
  std::ofstream(dir_.Join("desktop-transfers/" + std::string(kID) + ".blob"), std::ios::app) << "x";
  // The stream above is a temporary and closes at the end of its statement, so the 33rd byte is on
  // disk before the import checks the file.
  EXPECT_TRUE(service_->ImportNext(ctx_));
  EXPECT_EQ(Download(kID).error, "invalid browser transfer: 暂存文件校验失败。");

  // Saved but not attached.
  PLUVO_ASSERT_OK(Send(kOtherID, "b.png", "image/png", kPNG));
  PLUVO_ASSERT_OK(service_->Prepare(ctx_, kOtherID, "p1", BrowserImportTarget{"d", "s"}));
  attach_error_ = Error("list full");
  EXPECT_TRUE(service_->ImportNext(ctx_));
  BrowserDownload unattached = Download(kOtherID);
  EXPECT_EQ(unattached.status, "failed");
  // The saved asset stays on the failed record. Its number is 1 because neither attempt on kID got
  // as far as the importer.
  EXPECT_EQ(unattached.asset_id, "asset-1");
  EXPECT_EQ(unattached.error, kAttachFailedMessage);
  EXPECT_EQ(service_->Retry(kOtherID)->status, "pending");

  // A library refusal is not the user's to read.
  importer_->FailWith(Error("file too large"));
  // attach_error_ is still set, so the import message below shows that a retry saves again and
  // does not resume at the attachment.
  EXPECT_TRUE(service_->ImportNext(ctx_));
  EXPECT_EQ(Download(kOtherID).error, kImportFailedMessage);
}

// An interrupted import must not end as failed: cancellation puts the record back to pending, and
// a record found as importing on opening is run again.
TEST_F(BrowserDownloadServiceTest, ImportsLeftInProgressResumeAfterReopen) {
  PLUVO_ASSERT_OK(Send(kID, "a.png", "image/png", kPNG));
  PLUVO_ASSERT_OK(service_->Prepare(ctx_, kID, "p1", {}));
  // A stop in the middle of an import: the outcome comes after the context ended.
  auto [stopped, cancel] = WithCancel(ctx_);
  cancel();
  importer_->FailWith(ErrCanceled());
  EXPECT_TRUE(service_->ImportNext(stopped));
  EXPECT_EQ(Download(kID).status, "pending");

  // A process killed right after the start of an import was recorded.
  std::string journal;
  {
    std::ifstream in(dir_.Join("desktop-transfers/journal.json"));
    journal.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = journal.find("\"status\":\"pending\"");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of the text searched for: 8 for the quoted key, 1 for the colon and 9 for the
  // quoted value.
  journal.replace(at, 18, "\"status\":\"importing\"");
  std::ofstream(dir_.Join("desktop-transfers/journal.json"), std::ios::trunc) << journal;
  importer_->FailWith(Error());
  OpenService();
  EXPECT_EQ(Download(kID).status, "importing");
  EXPECT_TRUE(service_->ImportNext(ctx_));
  EXPECT_EQ(Download(kID).status, "completed");
  EXPECT_FALSE(service_->ImportNext(ctx_));
}

// Covers the background loop: the halves may arrive before or after the thread has entered Run,
// and the import must happen either way.
TEST_F(BrowserDownloadServiceTest, RunImportsOnWakeAndEndsWithItsContext) {
  auto [run_ctx, stop] = WithCancel(ctx_);
  std::thread loop([&, run_ctx = run_ctx] { service_->Run(run_ctx); });
  PLUVO_ASSERT_OK(service_->Prepare(ctx_, kID, "p1", {}));
  PLUVO_ASSERT_OK(Send(kID, "a.png", "image/png", kPNG));
  PLUVO_EXPECT_EVENTUALLY(Download(kID).status == "completed");
  stop();
  loop.join();
}

// Pruning takes the records, a given now and a size cap. Only tombstones and old completed records
// may go, oldest first, and only until the encoded journal fits.
TEST(BrowserJournalPruning, DropsOnlyOldFinishedRecordsOldestFirst) {
  const Time now = Time::FromUnix(1'800'000'000);
  const std::string old_time = FormatRFC3339Nano(now.Add(-std::chrono::hours(48)));
  const std::string older_time = FormatRFC3339Nano(now.Add(-std::chrono::hours(72)));
  const std::string recent = FormatRFC3339Nano(now.Add(-std::chrono::hours(1)));
  auto id = [](int i) {
    return std::string(7, '0') + std::to_string(i) + "-0000-0000-0000-000000000000";
  };
  auto download = [&](int i, std::string_view status, const std::string& at) {
    return BrowserDownload{
        .id = id(i), .status = std::string(status), .created_at = at, .updated_at = at};
  };
  BrowserTransferJournal journal;
  journal.entries[id(1)].download = download(1, "completed", old_time);
  journal.entries[id(2)].download = download(2, "completed", older_time);
  journal.entries[id(3)].download = download(3, "completed", recent);
  journal.entries[id(4)].download = download(4, "failed", older_time);
  journal.entries[id(5)].deleted = true;
  // The exact encoded size serves as the cap, so a journal just at the limit counts as fitting.
  BROWSER_ASSERT_OK_AND_ASSIGN(std::string full, EncodeJournal(journal));
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserTransferJournal same,
                               PruneJournal(journal, now, static_cast<int64_t>(full.size())));
  EXPECT_EQ(same.entries.size(), 5u) << "a journal within the cap is kept whole";

  // Room for all but the two oldest finished records: the tombstone, then id 2.
  BrowserTransferJournal smaller = journal;
  smaller.entries.erase(id(5));
  smaller.entries.erase(id(2));
  // Dropping the tombstone alone still leaves the journal too large, and dropping id 2 as well
  // meets the cap exactly, so id 1 survives although it is old enough to go. Id 4 is as old as id
  // 2 but failed, and id 3 is recent.
  BROWSER_ASSERT_OK_AND_ASSIGN(std::string fits, EncodeJournal(smaller));
  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserTransferJournal pruned,
                               PruneJournal(journal, now, static_cast<int64_t>(fits.size())));
  std::vector<std::string> kept;
  for (const auto& [key, entry] : pruned.entries) kept.push_back(key);
  EXPECT_THAT(kept, testing::ElementsAre(id(1), id(3), id(4)));

  // Ten bytes cannot hold the records that must stay, so the call fails with
  // ErrTransferHistoryFull and does not drop them.
  Result<BrowserTransferJournal> full_up = PruneJournal(journal, now, 10);
  ASSERT_FALSE(full_up.ok());
  EXPECT_TRUE(Is(full_up.error(), ErrTransferHistoryFull));
}

}  // namespace
}  // namespace pluvo::service::browserdownload
