/*
 * Drives the library's writes against a real database and real files, once per database engine.
 * The outcome of a write is checked in up to three places: the record or error returned, the rows
 * counted in the database, and the files left below the workspace. The fixture also points TMPDIR
 * at a directory of its own and expects it to be empty after each test. Small readers stand in for
 * request bodies that are huge, cut into pieces, failing, cancelled or stalled. The tests share no
 * data, but several build on earlier steps of their own, where the exact revision numbers matter.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"
#include "services/server/internal/service/catalogfiles/import_source.h"

namespace pluvo::service::assetcatalog {
namespace {

using testing::kLibraryScope;

// Says that documents or generation tasks still use the asset, so it can be neither deleted nor
// unlinked. Trashing and unlinking are both expected to answer exactly this text.
constexpr std::string_view kInUse = "素材仍被文档或生成任务使用，不能删除或移除关联";

// A stream of size bytes made on the fly, so a 200 MiB body costs no memory.
class PatternReader final : public assetstorage::Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // The minimum is taken in 64 bits signed, the type of left_. Once left_ is 0 the read returns
    // 0, which ends the stream.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    std::memset(buffer, 'x', n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

// size bytes that differ from position to position, handed out piece bytes per read at
// most; with fail_at set, the read that would pass that offset fails with fail_with, or
// ends the context when cancel is given.
class PiecesReader final : public assetstorage::Reader {
 public:
  PiecesReader(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  void FailAt(size_t offset, Error err, std::function<void()> cancel = {}) {
    fail_at_ = offset;
    fail_with_ = std::move(err);
    cancel_ = std::move(cancel);
  }
  // Hands out the smallest of the buffer's size, the piece size and what is left, so no read
  // exceeds any of them and the end of the bytes gives 0.
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, piece_, bytes_.size() - pos_});
    // A read that ends exactly at the offset still succeeds. With 3 MiB in pieces of 1 MiB and the
    // failure at 1.5 MiB, the first read delivers 1 MiB and the second fails.
    if (pos_ + n > fail_at_) {
      // With cancel given the read still delivers its bytes, so the upload fails only if the
      // receiving side notices by itself that the context has ended.
      if (cancel_) {
        cancel_();
      } else {
        return fail_with_;
      }
    }
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t pos_ = 0;
  // The largest size_t, which no position can pass, so a reader without FailAt does not fail.
  size_t fail_at_ = std::string::npos;
  Error fail_with_;
  std::function<void()> cancel_;
};

// A body that hands out its first bytes and then waits until it is let go, as a client
// that stopped sending halfway; it counts the reads that wait.
class HeldBody final : public assetstorage::Reader {
 public:
  // The counter belongs to the test and is shared by several bodies, hence atomic; it must outlive
  // them.
  explicit HeldBody(std::atomic<int>* waiting) : waiting_(waiting) {}
  void Let() {
    std::lock_guard lock(mu_);
    let_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(char* buffer, size_t size) override {
    // Needs no lock because only the uploading thread touches sent_, whereas let_ is also set from
    // the test's thread.
    if (!sent_) {
      sent_ = true;
      const size_t n = std::min<size_t>(size, 64);
      std::memset(buffer, 'h', n);
      return n;
    }
    // Counted before the wait, so the test knows that this upload has delivered its first bytes
    // and asked for more. The predicate on let_ makes the wait return at once if Let came earlier.
    ++*waiting_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return let_; });
    // Ends the stream, so a held upload completes normally with the bytes of its first read.
    return size_t{0};
  }

 private:
  std::atomic<int>* waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_ = false;
  bool sent_ = false;
};

// A file that cannot be opened reads as an empty string, so comparing the result with expected
// bytes fails rather than crashes.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing directory counts as holding no files. Only regular files are listed, so empty
// directories left behind go unnoticed. The order is whatever the file system yields; sort before
// comparing lists of several files.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

class LibraryWritesTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again before its directory is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Uploads stage their bytes here, so a test can see that nothing is left behind.
    tmp_ = dir_.path() + "/tmp";
    std::filesystem::create_directories(tmp_);
    // The value is copied because setenv may invalidate the pointer getenv returned. An unset
    // variable is remembered as an empty string and unset again in TearDown. The environment is
    // changed only here and there, before a test starts its threads and after it has joined them.
    const char* old = getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An empty tmp_ means that SetUp stopped early and the environment was not touched.
    if (!tmp_.empty()) {
      EXPECT_EQ(FilesBelow(tmp_), std::vector<std::string>()) << "temporary files left";
      if (old_tmpdir_.empty()) {
        unsetenv("TMPDIR");
      } else {
        setenv("TMPDIR", old_tmpdir_.c_str(), 1);
      }
    }
    LibraryTest::TearDown();
  }

  // Uploads a string in one call. An empty project means the library's own view, and an empty mime
  // leaves the type to the name and the bytes.
  Result<domain::CatalogRecord> Upload(const std::string& project, const std::string& op,
                                       const std::string& name, const std::string& bytes,
                                       const std::string& mime = "",
                                       const std::string& folder = "") {
    assetstorage::StringReader body(bytes);
    return library_->Upload(
        ctx_, project, body,
        {.operation_id = op, .filename = name, .mime_type = mime, .folder_id = folder});
  }

  // Derives the name and the bytes from op, so different operations give different content. A
  // failure is recorded and an empty record returned, because the fatal assertions work only in
  // functions that return void.
  domain::CatalogRecord MustUpload(const std::string& op, const std::string& project = "") {
    auto record = Upload(project, op, op + ".png", "bytes of " + op, "image/png");
    EXPECT_TRUE(record.ok()) << record.error().Message();
    return record.ok() ? *record : domain::CatalogRecord{};
  }

  std::string tmp_;
  std::string old_tmpdir_;
};

// The room for uploads is taken only while bytes go into storage: uploads whose clients
// are still sending (more of them than there ever were slots) keep no other upload waiting.
TEST_P(LibraryWritesTest, UploadsStillReceivingTheirBodiesKeepNoOtherWaiting) {
  constexpr int kHeld = 6;
  std::atomic<int> waiting{0};
  // Held by pointer, so a body keeps its address while the vector grows; the threads use the raw
  // pointers.
  std::vector<std::unique_ptr<HeldBody>> bodies;
  std::vector<std::thread> held;
  for (int i = 0; i < kHeld; ++i) {
    bodies.push_back(std::make_unique<HeldBody>(&waiting));
    held.emplace_back([this, body = bodies.back().get(), i] {
      auto record = library_->Upload(
          ctx_, "", *body, {.operation_id = "held-" + std::to_string(i), .filename = "h.bin"});
      EXPECT_TRUE(record.ok()) << record.error().Message();
    });
  }
  // From here on all six uploads are known to be stuck in their second read at the same time.
  ASSERT_TRUE(testsupport::Eventually([&] { return waiting.load() == kHeld; }));
  // The async policy matters: a deferred task would not start by itself, and the wait below would
  // not see it become ready.
  std::future<Result<domain::CatalogRecord>> quick = std::async(std::launch::async, [this] {
    return Upload("", "quick", "quick.png", "bytes of quick", "image/png");
  });
  // The wait is bounded and its outcome only noted. The bodies are let go and the threads joined
  // before it is asserted, since a failing assertion would return while the threads still run.
  const bool done = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  for (auto& body : bodies) body->Let();
  for (std::thread& t : held) t.join();
  ASSERT_TRUE(done) << "an upload waited for others still receiving";
  PLUVO_EXPECT_OK(quick.get());
}

TEST_P(LibraryWritesTest, BodiesAboveTwoHundredMiBAreRefusedAndStoreNothing) {
  // The smallest size that is refused; the same test then stores a body of exactly the limit.
  PatternReader over(kMaxUploadBytes + 1);
  auto refused = library_->Upload(ctx_, "", over, {.operation_id = "big", .filename = "big.mp4"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), domain::ErrInvalidCatalogData));
  // The text after the colon says that the file exceeds 200 MiB.
  EXPECT_EQ(refused.error().Message(), "invalid catalog data: 文件超过 200 MiB");
  EXPECT_EQ(FilesBelow(root_ + "/library"), std::vector<std::string>());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_imports"), 0);

  PatternReader exact(kMaxUploadBytes);
  auto stored =
      library_->Upload(ctx_, "", exact, {.operation_id = "exact", .filename = "exact.mp4"});
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->size_bytes, kMaxUploadBytes);
  // The location's path is relative to the library directory, so that directory is put in front to
  // reach the file.
  EXPECT_EQ(std::filesystem::file_size(root_ + "/library/" + stored->location->path),
            static_cast<uintmax_t>(kMaxUploadBytes));
}

TEST_P(LibraryWritesTest, StoredKeyAndTypeFollowTheName) {
  struct Case {
    std::string name;
    std::string mime;
    std::string bytes;
    std::string want_filename;
    std::string want_ext;
    std::string want_mime;
  };
  // The cases walk through the sources of the type. "clip.mp4" is declared as octet-stream and
  // falls back to its extension; "scan", "readme" and the archive have no usable extension and are
  // told by their bytes; "Text/Plain; charset=utf-8" loses its capitals and its parameter;
  // "image/jpg" is recorded as "image/jpeg". The archive's bytes are given with a length because
  // they contain a NUL.
  const std::vector<Case> cases = {
      {"photo.JPEG", "", "jpeg bytes", "photo.JPEG", ".jpeg", "image/jpeg"},
      {"C:\\shots\\day one\\cat.PNG", "", "png", "cat.PNG", ".png", "image/png"},
      {"clip.mp4", "application/octet-stream", "mp4", "clip.mp4", ".mp4", "video/mp4"},
      {"notes.abcdefghijk", "Text/Plain; charset=utf-8", "n", "notes.abcdefghijk", ".bin",
       "text/plain"},
      {"archive.tar-gz", "", std::string("\x1f\x8b\x08\x00", 4), "archive.tar-gz", ".bin",
       "application/x-gzip"},
      {"scan", "", "\x89PNG\r\n\x1a\n....", "scan", ".bin", "image/png"},
      {"readme", "", "plain words", "readme", ".bin", "text/plain"},
      {"pic.jpg", "image/jpg", "j", "pic.jpg", ".jpg", "image/jpeg"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Upload("", "op-" + std::to_string(i++), c.name, c.bytes, c.mime);
    PLUVO_ASSERT_OK(record);
    const std::string& id = record->id;
    // Sixteen random bytes in hex; the stored path repeats the first two characters as a
    // directory.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(record->storage_kind, "local");
    ASSERT_TRUE(record->location.has_value());
    EXPECT_EQ(record->location->root, "library");
    EXPECT_EQ(record->location->path, id.substr(0, 2) + "/" + id + "/source" + c.want_ext);
    EXPECT_EQ(record->filename, c.want_filename);
    EXPECT_EQ(record->mime_type, c.want_mime);
    EXPECT_EQ(record->url, "/api/v1/asset-catalog/assets/" + id + "/content");
    EXPECT_EQ(record->origins, std::vector<domain::CatalogOrigin>{{.source = "upload"}});
    EXPECT_EQ(record->scope, kLibraryScope);
    EXPECT_TRUE(record->database_managed);

    auto lease = library_->AcquireFile(ctx_, "", id, false);
    PLUVO_ASSERT_OK(lease);
    EXPECT_EQ(lease->Path(), root_ + "/library/" + record->location->path);
    auto read = library_->Read(ctx_, "", id);
    PLUVO_ASSERT_OK(read);
    EXPECT_EQ(read->content_hash, record->content_hash);
    auto detail = library_->Detail(ctx_, "", id);
    PLUVO_ASSERT_OK(detail);
    EXPECT_EQ(detail->metadata_status, "pending");
  }
  // Each upload raises the library's revision by one, and the reads in between do not.
  EXPECT_EQ(library_->Revision(ctx_).value(), static_cast<int64_t>(cases.size()));
}

TEST_P(LibraryWritesTest, OneAssetPerOperationID) {
  auto first = Upload("", "op-1", "a.png", "same bytes", "image/png");
  PLUVO_ASSERT_OK(first);
  // The repeat must match in name, bytes and type to be answered with the first asset. Its
  // revision is still 1, so the repeat has not touched the record.
  auto again = Upload("", "op-1", "a.png", "same bytes", "image/png");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->revision, 1);

  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  // Each case changes one part of the first request and keeps the operation id: the bytes, then
  // the name, then the type. Any one of them alters the digest.
  for (const Case& c : std::vector<Case>{{"a.png", "other bytes", "image/png"},
                                         {"b.png", "same bytes", "image/png"},
                                         {"a.png", "same bytes", "image/webp"}}) {
    SCOPED_TRACE(c.name + " " + c.bytes + " " + c.mime);
    auto conflict = Upload("", "op-1", c.name, c.bytes, c.mime);
    ASSERT_FALSE(conflict.ok());
    EXPECT_TRUE(Is(conflict.error(), domain::ErrCatalogConflict)) << conflict.error().Message();
  }
  // Another operation with the same bytes is another asset.
  auto second = Upload("", "op-2", "a.png", "same bytes", "image/png");
  PLUVO_ASSERT_OK(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->content_hash, first->content_hash);

  // Two assets and two files for six uploads: neither the repeat nor the three conflicts left
  // anything behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 2);
  EXPECT_EQ(FilesBelow(root_ + "/library").size(), 2u);
  EXPECT_THAT(library_->UploadedRecord(ctx_, "", "op-1"),
              testsupport::IsOkAndHolds(::testing::Field(&domain::CatalogRecord::id, first->id)));
  // The operation was made through the library view, so asking for it as a project finds nothing.
  EXPECT_TRUE(Is(library_->UploadedRecord(ctx_, "active-db", "op-1").error(),
                 domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryWritesTest, RacingRepeatsOfOneUploadAnswerOneAsset) {
  // However the attempts interleave, one publishes and the others answer its asset and
  // leave no object of their own behind.
  constexpr int kAttempts = 4;
  // Filled beforehand so that each thread assigns only its own element and the vector is not
  // resized meanwhile, which makes a lock unnecessary.
  std::vector<Result<domain::CatalogRecord>> results(kAttempts, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = Upload("", "op-race", "a.png", "same", "image/png"); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) PLUVO_ASSERT_OK(r);
  for (const auto& r : results) EXPECT_EQ(r->id, results[0]->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 1);
  // The attempts store under different random ids, so a loser that forgot to remove its object
  // would show up here as a second file.
  EXPECT_EQ(FilesBelow(root_ + "/library"),
            std::vector<std::string>{root_ + "/library/" + results[0]->location->path});
}

TEST_P(LibraryWritesTest, UploadRefusals) {
  struct Case {
    std::string name;
    std::string project;
    ImportRequest request;
    Error want;
  };
  // The cases reuse one operation id, which works because a refused upload leaves no row that a
  // later one could clash with. White space as a name is refused since nothing remains after
  // trimming, and a trashed project answers the same error as an older one.
  const std::vector<Case> cases = {
      {"bad operation id",
       "",
       {.operation_id = "-x", .filename = "a.png"},
       domain::ErrInvalidCatalogData},
      {"name with a line feed",
       "",
       {.operation_id = "op", .filename = "a\nb.png"},
       domain::ErrInvalidCatalogData},
      {"no name", "", {.operation_id = "op", .filename = "  "}, domain::ErrInvalidCatalogData},
      {"a role",
       "",
       {.operation_id = "op", .filename = "a.png", .role = "cover"},
       domain::ErrInvalidCatalogData},
      {"missing folder",
       "",
       {.operation_id = "op", .filename = "a.png", .folder_id = "folder-x"},
       domain::ErrCatalogRecordNotFound},
      {"older project",
       "legacy",
       {.operation_id = "op", .filename = "a.png"},
       domain::ErrLegacyProjectReadOnly},
      {"trashed project",
       "gone",
       {.operation_id = "op", .filename = "a.png"},
       domain::ErrLegacyProjectReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assetstorage::StringReader body("bytes");
    auto refused = library_->Upload(ctx_, c.project, body, c.request);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), c.want)) << refused.error().Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 0);
  EXPECT_EQ(FilesBelow(root_ + "/library"), std::vector<std::string>());
}

// The asset belongs to the library whichever view uploads it; the folder is a property of the
// project's link. The same id therefore reads with the folder in "active-db", without one in the
// library view, and not at all in a project that is not linked.
TEST_P(LibraryWritesTest, ProjectUploadPlacesOnlyTheLinkInItsFolder) {
  auto folder = library_->CreateFolder(ctx_, "active-db", {.operation_id = "f1", .name = "Shots"});
  PLUVO_ASSERT_OK(folder);
  EXPECT_EQ(folder->scope, (domain::CatalogScope{"project", "active-db"}));
  auto record = Upload("active-db", "op-1", "a.png", "bytes", "", folder->id);
  PLUVO_ASSERT_OK(record);
  EXPECT_EQ(record->folder_id, folder->id);
  EXPECT_EQ(record->scope, kLibraryScope);

  auto library_view = library_->Read(ctx_, "", record->id);
  PLUVO_ASSERT_OK(library_view);
  EXPECT_EQ(library_view->folder_id, "");
  auto project_view = library_->Read(ctx_, "active-db", record->id);
  PLUVO_ASSERT_OK(project_view);
  EXPECT_EQ(project_view->folder_id, folder->id);
  EXPECT_TRUE(
      Is(library_->Read(ctx_, "other-db", record->id).error(), domain::ErrCatalogRecordNotFound));
}

// One way of using an asset, written into the tables the usage guard reads.
struct Use {
  std::string name;
  std::vector<std::string> statements;  // "$ID" stands for the asset id
  // Whether it is a use within the project "other-db" too, so that unlinking is refused.
  bool in_project = true;
};

// Fills in the asset id, which exists only after the upload, so the statements can be written down
// once with a placeholder.
std::vector<std::string> WithID(const std::vector<std::string>& statements, const std::string& id) {
  std::vector<std::string> out;
  for (const std::string& s : statements) out.push_back(strings::ReplaceAll(s, "$ID", id));
  return out;
}

// Belongs to "other-db", the project in which the uses are set up. The statements that refer to
// doc-1 come after this one in their lists.
const std::string kDocument =
    "INSERT INTO documents (project_id, id, relative_path, content_hash, observation_status, "
    "observed_at) VALUES ('other-db', 'doc-1', 'doc-1.md', 'h', 'present', "
    "'2024-05-01 08:00:00+00')";
// Written with no source section version, so it also serves the cases without a document; the one
// case that needs the connection sets it afterwards with an UPDATE.
const std::string kTask =
    "INSERT INTO generation_tasks (id, project_id, source_section_version_id, kind, route_id, "
    "family_id, version_id, provider, model, prompt, params_json, status, message, created_at, "
    "updated_at) VALUES ('task-1', 'other-db', NULL, 'image', 'r', 'f', 'v', 'p', 'm', '', '{}', "
    "'done', '', '2024-05-01 08:00:00+00', '2024-05-01 08:00:00+00')";

// Section versions count within a project only through the tasks made from them.
const std::string kSectionVersion =
    "INSERT INTO document_section_versions (id, project_id, document_id, section_id, "
    "section_markdown, content_hash, created_at) VALUES ('v1', 'other-db', 'doc-1', 's1', "
    "'![a](/api/v1/media-assets/$ID/content)', 'h', '2024-05-01 08:00:00+00')";

// Builds the statement that stores a document's content. asset_ids is inserted as JSON, such as
// ["$ID"] or [], and text goes between JSON quotes inside an SQL literal without escaping, so it
// must contain no quotes or backslashes.
std::string Snapshot(const std::string& asset_ids, const std::string& text) {
  return "INSERT INTO document_contents (project_id, document_id, version, sort_order, "
         "snapshot_json, created_at, updated_at) VALUES ('other-db', 'doc-1', 1, 0, "
         "'{\"format\":\"quorvel-document\",\"schemaVersion\":1,\"document\":{\"id\":\"doc-1\","
         "\"version\":1,\"assetIds\":" +
         asset_ids + "},\"text\":\"" + text +
         "\"}', '2024-05-01 08:00:00+00', '2024-05-01 08:00:00+00')";
}

const std::vector<Use>& Uses() {
  static const std::vector<Use> uses = {
      {"listed by a document", {kDocument, Snapshot("[\"$ID\"]", "")}},
      {"cited by a document's text",
       {kDocument, Snapshot("[]", "![a](/api/v1/asset-catalog/assets/$ID/content)")}},
      {"cited by a section version",
       {kDocument, kSectionVersion},
       /*in_project=*/false},
      {"cited by a section version a task of the project was made from",
       {kDocument, kSectionVersion, kTask,
        "UPDATE generation_tasks SET source_section_version_id = 'v1'"}},
      {"a task reference",
       {kTask,
        "INSERT INTO generation_task_references (task_id, ref_index, asset_id, url, created_at) "
        "VALUES ('task-1', 0, '$ID', NULL, '2024-05-01 08:00:00+00')"}},
      {"a task result",
       {kTask,
        "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
        "updated_at) VALUES ('task-1', 0, '$ID', '2024-05-01 08:00:00+00', "
        "'2024-05-01 08:00:00+00')"}},
      {"a selection",
       {"INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
        "source_slot_index, created_at, updated_at) VALUES ('sel-1', 'other-db', 'character', "
        "'$ID', 0, '2024-05-01 08:00:00+00', '2024-05-01 08:00:00+00')"}},
      {"a generation list",
       {"INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, created_at) "
        "VALUES ('other-db', 'scope-1', 'image', '$ID', '2024-05-01 08:00:00+00')"}},
      {"a project reference",
       {"INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
        "VALUES ('ref-1', 'other-db', '$ID', '2024-05-01 08:00:00+00', "
        "'2024-05-01 08:00:00+00')"}},
      {"a catalog link",
       {"INSERT INTO library_references (removed, id, scope, kind, owner_id, revision, asset_id, "
        "payload) VALUES (0, 'link-1', 'project:other-db', 'project-reference', 'o', 1, '$ID', "
        "'{}')"}},
  };
  return uses;
}

TEST_P(LibraryWritesTest, AssetsInUseCannotBeTrashedOrUnlinked) {
  int i = 0;
  for (const Use& use : Uses()) {
    SCOPED_TRACE(use.name);
    domain::CatalogRecord record = MustUpload("use-" + std::to_string(i++));
    // Linked to two projects: "other-db" is where the use is written, and "active-db" is the
    // control that must stay free to unlink.
    PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "active-db", {record.id}, false));
    PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "other-db", {record.id}, false));
    ExecAll(WithID(use.statements, record.id));

    // Sends the current revision, so only the use can be the reason for the refusal.
    auto trashed = library_->SetTrashed(ctx_, "", record.id, 1, true);
    ASSERT_FALSE(trashed.ok());
    EXPECT_EQ(trashed.error().Message(), kInUse);
    EXPECT_TRUE(Is(trashed.error(), domain::ErrAssetInUse));
    if (use.in_project) {
      Error unlinked = library_->SetProjects(ctx_, "", "other-db", {record.id}, true);
      EXPECT_EQ(unlinked.Message(), kInUse);
    }
    // Nothing in the other project uses it.
    PLUVO_EXPECT_OK(library_->SetProjects(ctx_, "", "active-db", {record.id}, true));
    // The refused trashing has changed neither status nor revision, and linking and unlinking do
    // not count as edits of the record.
    EXPECT_EQ(library_->Read(ctx_, "", record.id).value().status, "ready");
    EXPECT_EQ(library_->Read(ctx_, "", record.id).value().revision, 1);

    // Frees the asset and clears the tables for the next case, which inserts rows with the same
    // ids such as doc-1 and task-1. Contents, section versions and task rows are not deleted by
    // name; the trashing below succeeds only if they no longer count once their document or task
    // is gone.
    ExecAll({"DELETE FROM generation_tasks", "DELETE FROM documents",
             "DELETE FROM project_selected_assets", "DELETE FROM generation_list_assets",
             "DELETE FROM project_reference_assets", "DELETE FROM library_references"});
    // The same call with the same revision as before now succeeds, which shows that the use was
    // what blocked it.
    auto freed = library_->SetTrashed(ctx_, "", record.id, 1, true);
    PLUVO_ASSERT_OK(freed);
    EXPECT_EQ(freed->status, "trashed");
    EXPECT_EQ(freed->revision, 2);
  }
}

TEST_P(LibraryWritesTest, DeletedSelectionsAndOtherAssetsDoNotCount) {
  domain::CatalogRecord record = MustUpload("op-1");
  domain::CatalogRecord other = MustUpload("op-2");
  PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "other-db", {record.id}, false));
  // Sets up three things that resemble a use of the first asset: a selection with deleted_at set,
  // a document that lists the second asset, and a text that mentions the second asset's id.
  ExecAll(
      {"INSERT INTO project_selected_assets (id, project_id, resource_type, asset_id, "
       "source_slot_index, created_at, updated_at, deleted_at) VALUES ('sel-1', 'other-db', "
       "'character', '" +
           record.id +
           "', 0, '2024-05-01 08:00:00+00', '2024-05-01 08:00:00+00', "
           "'2024-05-02 08:00:00+00')",
       kDocument, Snapshot("[\"" + other.id + "\"]", "/media-assets/" + other.id + "x/")});
  auto trashed = library_->SetTrashed(ctx_, "", record.id, 1, true);
  PLUVO_ASSERT_OK(trashed);
  // Restoring is always allowed, and a trashed asset's content is gone from reach.
  EXPECT_TRUE(Is(library_->Open(ctx_, "", record.id).error(), domain::ErrCatalogRecordNotFound));
  EXPECT_TRUE(Is(library_->AcquireFile(ctx_, "", record.id, false).error(),
                 domain::ErrCatalogRecordNotFound));
  // Unlike Open and AcquireFile, AccessURL reports a trashed asset as a success with an empty URL,
  // not as an error.
  EXPECT_THAT(library_->AccessURL(ctx_, "", record.id, false, "image/png", ""),
              testsupport::IsOkAndHolds(""));
  // Trashing raised the revision to 2, so that is the one to send; restoring counts as an edit as
  // well and gives 3.
  auto restored = library_->SetTrashed(ctx_, "", record.id, 2, false);
  PLUVO_ASSERT_OK(restored);
  EXPECT_EQ(restored->status, "ready");
  EXPECT_EQ(restored->revision, 3);
}

TEST_P(LibraryWritesTest, EditsApplyAtTheSeenRevisionOnly) {
  domain::CatalogRecord record = MustUpload("op-1", "active-db");
  auto folder = library_->CreateFolder(ctx_, "active-db", {.operation_id = "f1", .name = "Shots"});
  PLUVO_ASSERT_OK(folder);

  // Each accepted edit raises the revision by one, so the rename at 1 is followed by a move at 2,
  // and the refusals below start from 3.
  auto renamed = library_->Update(ctx_, "active-db", record.id,
                                  {.expected_revision = 1, .filename = std::string("b.png")});
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->filename, "b.png");
  EXPECT_EQ(renamed->revision, 2);
  auto moved = library_->Update(ctx_, "active-db", record.id,
                                {.expected_revision = 2, .folder_id = folder->id});
  PLUVO_ASSERT_OK(moved);
  EXPECT_EQ(moved->folder_id, folder->id);
  // The move was made in the project's view and changed only its link, while the new name belongs
  // to the asset and shows in both views.
  EXPECT_EQ(library_->Read(ctx_, "", record.id).value().folder_id, "");
  EXPECT_EQ(library_->Read(ctx_, "", record.id).value().filename, "b.png");

  struct Case {
    std::string name;
    std::string project;
    UpdateRequest request;
    Error want;
  };
  // The first two cases are refused for their revision, 2 being stale and a missing one being 0.
  // The others send the current 3, so that the refusal comes from the part they name. The folder
  // exists, but only in the view of "active-db", hence "not found" from the library view.
  const std::vector<Case> cases = {
      {"stale revision",
       "",
       {.expected_revision = 2, .filename = std::string("c.png")},
       domain::ErrCatalogConflict},
      {"no revision", "", {.filename = std::string("c.png")}, domain::ErrCatalogConflict},
      {"nothing to change", "", {.expected_revision = 3}, domain::ErrInvalidCatalogData},
      {"a reference",
       "",
       {.expected_revision = 3, .reference = ReferenceUpdate{"o"}},
       domain::ErrInvalidCatalogData},
      {"a name with a slash",
       "",
       {.expected_revision = 3, .filename = std::string("a/b.png")},
       domain::ErrInvalidCatalogData},
      {"a name with white space around",
       "",
       {.expected_revision = 3, .filename = std::string(" b.png")},
       domain::ErrInvalidCatalogData},
      {"a folder of another view",
       "",
       {.expected_revision = 3, .folder_id = folder->id},
       domain::ErrCatalogRecordNotFound},
      {"a project that does not see it",
       "other-db",
       {.expected_revision = 3, .filename = std::string("c.png")},
       domain::ErrCatalogRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = library_->Update(ctx_, c.project, record.id, c.request);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), c.want)) << refused.error().Message();
  }
  // None of the refused edits has raised the revision.
  EXPECT_EQ(library_->Read(ctx_, "", record.id).value().revision, 3);
}

TEST_P(LibraryWritesTest, OnlyTheLibrarysOwnAssetsCanBeEdited) {
  // A record in the library's scope that did not come from an upload and does not have
  // database_managed set. Its scope makes it visible, so the refusals are about who manages it and
  // not about finding it.
  domain::CatalogRecord foreign;
  foreign.schema_version = 1;
  foreign.revision = 1;
  foreign.id = "legacy-asset";
  foreign.scope = kLibraryScope;
  foreign.storage_kind = "local";
  foreign.location = domain::CatalogLocation{"library", "old/a.png"};
  foreign.kind = "image";
  foreign.filename = "a.png";
  foreign.status = "ready";
  // Written through the repository directly, since the library's own methods have no way to create
  // such a record.
  PLUVO_ASSERT_OK(repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
    return library_->repo().ProjectCatalogRecord(ctx_, tx, foreign);
  }));
  EXPECT_TRUE(Is(library_
                     ->Update(ctx_, "", "legacy-asset",
                              {.expected_revision = 1, .filename = std::string("b.png")})
                     .error(),
                 domain::ErrAssetLibraryReadOnly));
  EXPECT_TRUE(Is(library_->SetTrashed(ctx_, "", "legacy-asset", 1, true).error(),
                 domain::ErrAssetLibraryReadOnly));
  EXPECT_TRUE(Is(library_->SetProjects(ctx_, "", "active-db", {"legacy-asset"}, false),
                 domain::ErrAssetLibraryReadOnly));
}

TEST_P(LibraryWritesTest, ProjectLinks) {
  domain::CatalogRecord record = MustUpload("op-1");
  // The limit of 200 counts the ids as sent, repeats included: 200 times the same id is accepted
  // and makes one link, and one more is refused.
  std::vector<std::string> many(200, record.id);
  PLUVO_EXPECT_OK(library_->SetProjects(ctx_, "", "active-db", many, false));
  many.push_back(record.id);
  EXPECT_TRUE(
      Is(library_->SetProjects(ctx_, "", "active-db", many, false), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(
      Is(library_->SetProjects(ctx_, "", "", {record.id}, false), domain::ErrInvalidCatalogData));
  EXPECT_TRUE(Is(library_->SetProjects(ctx_, "", "legacy", {record.id}, false),
                 domain::ErrLegacyProjectReadOnly));
  // Linking again keeps the link's folder.
  auto folder = library_->CreateFolder(ctx_, "active-db", {.operation_id = "f1", .name = "Shots"});
  PLUVO_ASSERT_OK(folder);
  PLUVO_ASSERT_OK(
      library_
          ->Update(ctx_, "active-db", record.id, {.expected_revision = 1, .folder_id = folder->id})
          .error());
  // Links an asset that is already linked; the folder set on the link by the update above has to
  // survive.
  PLUVO_ASSERT_OK(library_->SetProjects(ctx_, "", "active-db", {record.id}, false));
  EXPECT_EQ(library_->Read(ctx_, "active-db", record.id).value().folder_id, folder->id);
  // Copying from a source project needs the asset linked there.
  EXPECT_TRUE(Is(library_->SetProjects(ctx_, "other-db", "active-db", {record.id}, false),
                 domain::ErrAssetLibraryReadOnly));
  PLUVO_EXPECT_OK(library_->SetProjects(ctx_, "active-db", "other-db", {record.id}, false));
  // One row for each project, however often the asset was linked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_project_assets"), 2);
}

TEST_P(LibraryWritesTest, FolderCreateIsIdempotentPerOperationID) {
  // Taken first because the test compares revisions before and after, to see that the repeated
  // create is not counted as a change.
  const int64_t before = library_->Revision(ctx_).value();
  auto first = library_->CreateFolder(ctx_, "", {.operation_id = "op-f", .name = "Cats"});
  PLUVO_ASSERT_OK(first);
  auto again = library_->CreateFolder(ctx_, "", {.operation_id = "op-f", .name = "Cats"});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->revision, 1);
  // "folder-" is 7 characters long and is followed by 32 more.
  EXPECT_EQ(first->id.size(), 39u);
  EXPECT_TRUE(first->id.starts_with("folder-"));
  EXPECT_TRUE(first->is_virtual);
  EXPECT_EQ(first->location, (domain::CatalogLocation{"library", "virtual/" + first->id}));
  // Two calls, one change: the repeat was answered from the folder that was already there.
  EXPECT_EQ(library_->Revision(ctx_).value(), before + 1);
  EXPECT_TRUE(Is(library_->CreateFolder(ctx_, "", {.operation_id = "op-f", .name = "Dogs"}).error(),
                 domain::ErrCatalogConflict));
  // The project view derives its ids apart from the library view's.
  auto in_project =
      library_->CreateFolder(ctx_, "active-db", {.operation_id = "op-f", .name = "Cats"});
  PLUVO_ASSERT_OK(in_project);
  EXPECT_NE(in_project->id, first->id);
}

TEST_P(LibraryWritesTest, SiblingNamesDifferingOnlyInCaseConflict) {
  // The pairs go beyond ASCII on purpose. "Σίσυφος" ends in the final form of sigma, which
  // lower-casing "ΣΊΣΥΦΟΣ" letter by letter would not produce, so the comparison has to treat both
  // forms as the same letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photos", "PHOTOS"}, {"été", "ÉTÉ"}, {"Σίσυφος", "ΣΊΣΥΦΟΣ"}};
  int i = 0;
  for (const auto& [name, clash] : cases) {
    SCOPED_TRACE(name);
    const std::string n = std::to_string(i++);
    PLUVO_ASSERT_OK(library_->CreateFolder(ctx_, "", {.operation_id = "a" + n, .name = name}));
    auto refused = library_->CreateFolder(ctx_, "", {.operation_id = "b" + n, .name = clash});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), domain::ErrCatalogConflict)) << refused.error().Message();
  }
  // One folder per pair: the first name is stored and the clashing one is not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_folders"), static_cast<int64_t>(cases.size()));
}

TEST_P(LibraryWritesTest, FolderMovesRenumberDescendantsAndRefuseCycles) {
  auto a = library_->CreateFolder(ctx_, "", {.operation_id = "a", .name = "A"});
  auto b = library_->CreateFolder(ctx_, "", {.operation_id = "b", .name = "B"});
  PLUVO_ASSERT_OK(a);
  PLUVO_ASSERT_OK(b);
  auto child =
      library_->CreateFolder(ctx_, "", {.operation_id = "c", .parent_id = a->id, .name = "C"});
  PLUVO_ASSERT_OK(child);
  EXPECT_EQ(child->location.path, "virtual/" + a->id + "/" + child->id);

  // C lies below A, so moving A into C would cut both off from the top level.
  auto cycle = library_->RenameFolder(
      ctx_, "", a->id, {.expected_revision = 1, .name = "A", .parent_id = child->id});
  ASSERT_FALSE(cycle.ok());
  EXPECT_TRUE(Is(cycle.error(), domain::ErrInvalidCatalogData)) << cycle.error().Message();

  // Renames and moves in one call, which counts as one change and gives revision 2. The refused
  // cycle before it left revision 1 in place.
  auto moved = library_->RenameFolder(ctx_, "", a->id,
                                      {.expected_revision = 1, .name = "A2", .parent_id = b->id});
  PLUVO_ASSERT_OK(moved);
  EXPECT_EQ(moved->revision, 2);
  EXPECT_EQ(moved->location.path, "virtual/" + b->id + "/" + a->id);
  auto folders = library_->repo().LibraryFolders(ctx_, *db_, kLibraryScope);
  PLUVO_ASSERT_OK(folders);
  // The move reaches further than the folder itself. C keeps its parent, but its path contains
  // A's, so it is rewritten and its revision rises as well. B only gains a child and stays at 1.
  for (const domain::CatalogFolder& f : *folders) {
    SCOPED_TRACE(f.name);
    if (f.id == child->id) {
      EXPECT_EQ(f.revision, 2);
      EXPECT_EQ(f.location.path, "virtual/" + b->id + "/" + a->id + "/" + child->id);
    }
    if (f.id == b->id) {
      EXPECT_EQ(f.revision, 1);
    }
  }
  // Revision 1 is stale after the move.
  EXPECT_TRUE(
      Is(library_->RenameFolder(ctx_, "", a->id, {.expected_revision = 1, .name = "A3"}).error(),
         domain::ErrCatalogConflict));
  // Sends the current revision, so it is the missing parent that is refused.
  EXPECT_TRUE(
      Is(library_
             ->RenameFolder(
                 ctx_, "", a->id,
                 {.expected_revision = 2, .name = "A3", .parent_id = std::string("folder-missing")})
             .error(),
         domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryWritesTest, FoldersNestAtMostSixtyThreeDeep) {
  std::string parent;
  // Creates a chain of 64 folders, the first at the top level at depth 0 and the last at depth 63.
  // They can share a name because each has a different parent.
  for (int depth = 0; depth <= 63; ++depth) {
    auto folder = library_->CreateFolder(
        ctx_, "", {.operation_id = "d" + std::to_string(depth), .parent_id = parent, .name = "n"});
    PLUVO_ASSERT_OK(folder) << "depth " << depth;
    parent = folder->id;
  }
  // The 65th folder would lie at depth 64.
  auto too_deep =
      library_->CreateFolder(ctx_, "", {.operation_id = "d64", .parent_id = parent, .name = "n"});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_TRUE(Is(too_deep.error(), domain::ErrInvalidCatalogData)) << too_deep.error().Message();
}

TEST_P(LibraryWritesTest, DeletingAFolderLiftsItsChildrenAndAssets) {
  auto top = library_->CreateFolder(ctx_, "", {.operation_id = "top", .name = "Top"});
  PLUVO_ASSERT_OK(top);
  auto mid = library_->CreateFolder(ctx_, "",
                                    {.operation_id = "mid", .parent_id = top->id, .name = "Mid"});
  PLUVO_ASSERT_OK(mid);
  std::vector<std::string> subs;
  for (const std::string name : {"S1", "S2"}) {
    auto sub = library_->CreateFolder(ctx_, "",
                                      {.operation_id = name, .parent_id = mid->id, .name = name});
    PLUVO_ASSERT_OK(sub);
    subs.push_back(sub->id);
  }
  // Three assets directly in the middle folder, beside its two subfolders, so the deletion has to
  // move both kinds of content.
  std::vector<std::string> assets;
  for (int i = 0; i < 3; ++i) {
    auto record = Upload("", "asset-" + std::to_string(i), "a.png", "x" + std::to_string(i),
                         "image/png", mid->id);
    PLUVO_ASSERT_OK(record);
    assets.push_back(record->id);
  }
  // The folder is still at revision 1; a deletion at any other revision is refused and changes
  // nothing, as the next call shows.
  EXPECT_TRUE(Is(library_->DeleteFolder(ctx_, "", mid->id, 7), domain::ErrCatalogConflict));
  PLUVO_ASSERT_OK(library_->DeleteFolder(ctx_, "", mid->id, 1));

  auto folders = library_->repo().LibraryFolders(ctx_, *db_, kLibraryScope);
  PLUVO_ASSERT_OK(folders);
  // The top folder and the two subfolders remain.
  EXPECT_EQ(folders->size(), 3u);
  // The children take the deleted folder's parent and lose its part of the path, and each counts
  // as changed once.
  for (const domain::CatalogFolder& f : *folders) {
    if (f.id == top->id) continue;
    EXPECT_EQ(f.parent_id, top->id);
    EXPECT_EQ(f.location.path, "virtual/" + top->id + "/" + f.id);
    EXPECT_EQ(f.revision, 2);
  }
  for (const std::string& id : assets) {
    auto record = library_->Read(ctx_, "", id);
    PLUVO_ASSERT_OK(record);
    EXPECT_EQ(record->folder_id, top->id);
    // Here the folder is a field of the asset's own record, so lifting the asset raises its
    // revision too.
    EXPECT_EQ(record->revision, 2);
  }
}

TEST_P(LibraryWritesTest, ProjectFolderRemovalMovesOnlyTheLinks) {
  auto folder = library_->CreateFolder(ctx_, "active-db", {.operation_id = "f", .name = "F"});
  PLUVO_ASSERT_OK(folder);
  auto record = Upload("active-db", "op-1", "a.png", "x", "image/png", folder->id);
  PLUVO_ASSERT_OK(record);
  // Deletes a folder of the project's view, which holds the link and not the asset itself.
  PLUVO_ASSERT_OK(library_->DeleteFolder(ctx_, "active-db", folder->id, 1));
  auto project_view = library_->Read(ctx_, "active-db", record->id);
  PLUVO_ASSERT_OK(project_view);
  EXPECT_EQ(project_view->folder_id, "");
  // The asset's revision rises although only its placement in the project changed, so an editor
  // that still holds revision 1 has to read again.
  EXPECT_EQ(project_view->revision, 2);
  // A later edit at the raised revision goes through.
  PLUVO_EXPECT_OK(
      library_
          ->Update(ctx_, "", record->id, {.expected_revision = 2, .filename = std::string("b.png")})
          .error());
}

TEST_P(LibraryWritesTest, LocalBatchImportsAuthorisedFilesOnly) {
  auto base = ConfinedRoot::Open(dir_.path());
  PLUVO_ASSERT_OK(base);
  PLUVO_ASSERT_OK(base->MkdirAll("home/Pictures", 0755));
  PLUVO_ASSERT_OK(base->MkdirAll("home/Private", 0755));
  PLUVO_ASSERT_OK(base->WriteFile("home/Pictures/a.png", "a"));
  PLUVO_ASSERT_OK(base->WriteFile("home/Pictures/b.png", "b"));
  PLUVO_ASSERT_OK(base->WriteFile("home/Private/c.png", "c"));
  const std::string home = dir_.path() + "/home";
  // Only Pictures is listed, so the file in Private is out of bounds although it lies below the
  // same base directory and authorize lets everything pass.
  LocalImportSource source{.base_dir = home,
                           .directories = {"Pictures"},
                           .authorize = [](const Context&) { return Error(); }};
  // The unauthorised file is placed between two good ones, to show that a failure does not stop
  // the files after it. The last one is given a display name with spaces around it, which are
  // trimmed.
  LocalImportRequest request{.operation_id = "batch",
                             .files = {{home + "/Pictures/a.png", ""},
                                       {home + "/Private/c.png", ""},
                                       {home + "/Pictures/b.png", " named.png "}}};
  auto first = library_->ImportLocalBatch(ctx_, "", request, source);
  PLUVO_ASSERT_OK(first);
  // One result per requested file, in the order of the request; the batch itself succeeds even
  // when a file fails.
  ASSERT_EQ(first->size(), 3u);
  PLUVO_EXPECT_OK((*first)[0].err);
  EXPECT_EQ((*first)[0].record.filename, "a.png");
  EXPECT_TRUE(Is((*first)[1].err, catalogfiles::ErrImportSourceNotAuthorized))
      << (*first)[1].err.Message();
  EXPECT_EQ((*first)[2].record.filename, "named.png");

  // Repeating the batch answers the assets stored the first time, and the refused file is refused
  // again.
  auto again = library_->ImportLocalBatch(ctx_, "", request, source);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ((*again)[0].record.id, (*first)[0].record.id);
  EXPECT_EQ((*again)[2].record.id, (*first)[2].record.id);
  EXPECT_TRUE(Is((*again)[1].err, catalogfiles::ErrImportSourceNotAuthorized));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 2);

  LocalImportRequest too_many{.operation_id = "many"};
  // One file more than the limit. This refuses the batch as a whole, so no result per file is
  // returned.
  too_many.files.assign(21, {home + "/Pictures/a.png", ""});
  auto refused = library_->ImportLocalBatch(ctx_, "", too_many, source);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid catalog data: use 1–20 files and keep-both policy");

  // A file that is not there, in an authorised directory, is missing rather than refused.
  auto gone = library_->ImportLocalBatch(
      ctx_, "", {.operation_id = "gone", .files = {{home + "/Pictures/gone.png", ""}}}, source);
  PLUVO_ASSERT_OK(gone);
  EXPECT_TRUE(IsNotExist((*gone)[0].err)) << (*gone)[0].err.Message();
  EXPECT_FALSE(Is((*gone)[0].err, catalogfiles::ErrImportSourceNotAuthorized));

  // A limit below the file's size, and a grant that is withdrawn, fail per file.
  source.max_bytes = 1;
  // Three bytes against a limit of one.
  PLUVO_ASSERT_OK(base->WriteFile("home/Pictures/big.png", "big"));
  auto limited = library_->ImportLocalBatch(
      ctx_, "", {.operation_id = "limited", .files = {{home + "/Pictures/big.png", ""}}}, source);
  PLUVO_ASSERT_OK(limited);
  EXPECT_TRUE(Is((*limited)[0].err, ErrImportFileTooLarge));
  int reads = 0;
  // Zero stands for the default limit, so the size of the file can no longer be the cause of the
  // failure.
  source.max_bytes = 0;
  // Grants the first call and denies those after it. The first comes before the file is opened, so
  // the grant disappears between opening and reading.
  source.authorize = [&](const Context&) {
    return ++reads > 1 ? Error("grant withdrawn", ErrorKind::kDenied) : Error();
  };
  auto withdrawn = library_->ImportLocalBatch(
      ctx_, "", {.operation_id = "withdrawn", .files = {{home + "/Pictures/big.png", ""}}}, source);
  PLUVO_ASSERT_OK(withdrawn);
  EXPECT_EQ((*withdrawn)[0].err.Message(), "grant withdrawn");
  // Still the two files of the first batch; the missing, oversized and withdrawn ones stored
  // nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 2);
}

TEST_P(LibraryWritesTest, StoredBytesAndHashAreTheStreamsWhateverItsPieces) {
  // Reads smaller than, across and as large as the receiving writes, and no bytes at all.
  struct Case {
    std::string name;
    size_t size;
    size_t piece;
  };
  // The sizes are chosen so that pieces and body do not line up: 3 MiB and 5 bytes ends in a short
  // read, 100003 bytes does not divide evenly into the usual buffer sizes, and a piece of 8 MiB
  // exceeds the whole 5 MiB body, so the receiving buffer sets the size of the reads. The empty
  // body ends at its first read and is still stored as an asset.
  const std::vector<Case> cases = {
      {"empty", 0, 1},
      {"socket-sized reads", (3u << 20) + 5, 16u << 10},
      {"odd reads", (2u << 20) + 17, 100003},
      {"large reads", 5u << 20, 8u << 20},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::VaryingBytes(c.size);
    PiecesReader body(bytes, c.piece);
    auto record = library_->Upload(
        ctx_, "", body, {.operation_id = "op-" + std::to_string(i++), .filename = "v.bin"});
    PLUVO_ASSERT_OK(record);
    EXPECT_EQ(record->size_bytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(record->content_hash, crypto::Sha256Hex(bytes));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(Slurp(root_ + "/library/" + record->location->path) == bytes);
  }
}

TEST_P(LibraryWritesTest, UploadsOfAStreamWriteItsBytesOnce) {
  // The counter covers the whole process since it started, so only the difference across the
  // upload says something.
  const int64_t before = testing::ProcessWrittenBytes();
  if (before < 0) GTEST_SKIP() << "the kernel does not count written bytes";
  const std::string bytes = testing::VaryingBytes(8u << 20);
  PiecesReader body(bytes, 1u << 20);
  auto record = library_->Upload(ctx_, "", body, {.operation_id = "once", .filename = "o.mp4"});
  PLUVO_ASSERT_OK(record);
  // The database's own writes are small beside the bytes; another copy of them is not.
  const int64_t written = testing::ProcessWrittenBytes() - before;
  EXPECT_GE(written, static_cast<int64_t>(bytes.size()));
  // For 8 MiB the ceiling is 10 MiB. That leaves 2 MiB for the database, while a second copy of
  // the body would bring the total to at least 16 MiB.
  EXPECT_LT(written, static_cast<int64_t>(bytes.size()) * 5 / 4);
  EXPECT_TRUE(Slurp(root_ + "/library/" + record->location->path) == bytes);
}

TEST_P(LibraryWritesTest, ASpooledUploadIsStoredAsTheSpoolsOwnFile) {
  // Directory listings come in no fixed order, so both sides are sorted before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = sorted(FilesBelow(root_));
  const std::string bytes = testing::VaryingBytes((3u << 20) + 11);
  // Fills a new spool in pieces of 16 KiB and uploads it. The spool is destroyed when the lambda
  // returns, so whatever a refused or repeated upload left staged should be gone by the time the
  // files are listed.
  auto spooled = [&](const std::string& op, const std::string& role,
                     struct stat* staged) -> Result<domain::CatalogRecord> {
    Result<std::unique_ptr<UploadSpool>> spool = library_->NewUploadSpool();
    if (!spool.ok()) return spool.error();
    for (size_t at = 0; at < bytes.size(); at += 16u << 10) {
      PLUVO_TRY((*spool)->Write(std::string_view(bytes).substr(at, 16u << 10)));
    }
    // Taken from the open descriptor before the upload, while the file is still the spool's, and
    // therefore without needing a path.
    if (staged != nullptr) ::fstat((*spool)->file().fd(), staged);
    return library_->UploadSpooled(
        ctx_, "", **spool,
        {.operation_id = op, .filename = "s.mp4", .mime_type = "video/mp4", .role = role});
  };

  struct stat staged {};
  auto record = spooled("spooled", "", &staged);
  PLUVO_ASSERT_OK(record);
  EXPECT_EQ(record->size_bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(record->content_hash, crypto::Sha256Hex(bytes));
  EXPECT_EQ(record->mime_type, "video/mp4");
  const std::string path = root_ + "/library/" + record->location->path;
  struct stat stored {};
  ASSERT_EQ(::stat(path.c_str(), &stored), 0);
  // The same inode number means that the staged file itself was put in place and not copied. The
  // check relies on both being on one file system.
  EXPECT_EQ(stored.st_ino, staged.st_ino);
  EXPECT_TRUE(Slurp(path) == bytes);
  std::vector<std::string> want = before;
  // The stored file is the single addition to the workspace; a leftover staging file would make
  // the lists differ.
  want.push_back(path);
  EXPECT_EQ(sorted(FilesBelow(root_)), sorted(want));

  // The same operation again answers the first asset; a refused one stores nothing; a spool
  // dropped before its upload leaves nothing either.
  auto again = spooled("spooled", "", nullptr);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, record->id);
  // The role is refused before the spool is even finished, so this covers a filled spool that is
  // never stored.
  auto refused = spooled("refused", "cover", nullptr);
  EXPECT_TRUE(Is(refused.error(), domain::ErrInvalidCatalogData)) << refused.error().Message();
  {
    // In a block of its own, so that the spool is destroyed before the files are listed again.
    auto dropped = library_->NewUploadSpool();
    PLUVO_ASSERT_OK(dropped);
    PLUVO_ASSERT_OK((*dropped)->Write(bytes));
  }
  EXPECT_EQ(sorted(FilesBelow(root_)), sorted(want));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 1);
}

TEST_P(LibraryWritesTest, FailedUploadsLeaveNoFileBelowTheWorkspace) {
  const std::vector<std::string> before = FilesBelow(root_);
  const std::string bytes = testing::VaryingBytes(3u << 20);
  struct Case {
    std::string name;
    std::function<Result<domain::CatalogRecord>()> upload;
    Error want;
  };
  const Error reset = Sentinel("connection reset", ErrorKind::kUnavailable);
  // Derived from ctx_, so cancelling it ends that one upload and leaves the context of the other
  // cases and of the final count usable.
  auto [cancelled_ctx, cancel] = WithCancel(ctx_);
  const std::vector<Case> cases = {
      {"the stream fails half way",
       [&] {
         PiecesReader body(bytes, 1u << 20);
         // Half of 3 MiB lies inside the second piece, so 1 MiB has already been received when the
         // stream breaks and there is something to clean up.
         body.FailAt(bytes.size() / 2, reset);
         return library_->Upload(ctx_, "", body, {.operation_id = "broken", .filename = "b.mp4"});
       },
       reset},
      {"the request ends half way",
       [&] {
         PiecesReader body(bytes, 1u << 20);
         // The error is left empty because a reader with a cancel function does not return it; the
         // expected cancellation has to come from the upload itself.
         body.FailAt(bytes.size() / 2, Error(), cancel);
         return library_->Upload(cancelled_ctx, "", body,
                                 {.operation_id = "cancelled", .filename = "c.mp4"});
       },
       ErrCanceled()},
      {"the stream is over the limit",
       [&] {
         PatternReader over(kMaxUploadBytes + 1);
         return library_->Upload(ctx_, "", over, {.operation_id = "over", .filename = "o.mp4"});
       },
       domain::ErrInvalidCatalogData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<domain::CatalogRecord> failed = c.upload();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(Is(failed.error(), c.want)) << failed.error().Message();
    // Compared after each case, so that a leftover file is reported under the case that caused it.
    EXPECT_EQ(FilesBelow(root_), before);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryWritesTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::assetcatalog
