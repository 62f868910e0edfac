// The media routes over loopback HTTP on the real library and the media facade (SQLite,
// and the PostgreSQL test server when one is configured), with the real ffmpeg and
// ffprobe over clips made in the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/media_assets.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/http/assets/upload_testing.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"

namespace pluvo::http::assets {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

// Opened in binary and read whole, so the bytes uploaded are the file's own. A file that can't be
// opened gives an empty string, not an error.
std::string ReadMediaFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a library, a preview service and a facade, served on a loopback port. Database
// and library belong to the test and not to the server, so a test may call Serve again with other
// tools and still find the assets it uploaded before.
class MediaRoutesTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a fatal failure in the base's SetUp returns only from that function. Without this
    // check the lines below would run on a database and directories that were not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    library_shared_ = std::make_shared<service::assetcatalog::Library>(Options());
    previews_ = service::imagepreview::NewService(dir_.path() + "/thumbs", 960, 80);
    fixtures_ = dir_.path() + "/fixtures";
    ASSERT_EQ(::mkdir(fixtures_.c_str(), 0755), 0);
    Serve("");
  }

  // (Re)starts the routes over a facade of the test's database and library whose ffmpeg is
  // ffmpeg_path (empty: the one on PATH), or the tools of tool_dir.
  void Serve(const std::string& ffmpeg_path, const std::string& tool_dir = "") {
    // The client is bound to the old server's port, so both are dropped here and made anew below.
    client_.reset();
    server_.reset();
    media_ = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library",
            root_, std::make_shared<repository::projects::WorkspaceRepository>(db_), Error(),
            {.ffmpeg_path = ffmpeg_path, .ffmpeg_dir = tool_dir, .image_previews = previews_}));
    // The facade works on the same library object that the tests hold. So a test can read a record
    // directly, or change the library's storage, without starting the server again.
    media_->SetLibrary(library_shared_);

    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewMediaAssets(media_, media_->ImagePreviews())));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Long enough for the body of 200 MiB and for requests that wait on a run of ffmpeg.
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);
  }

  // The server stops before the base takes down what the handlers read.
  void TearDown() override {
    client_.reset();
    server_.reset();
    LibraryTest::TearDown();
  }

  // Puts the HTTP status and the Cache-Control header beside the body's own keys, so a test checks
  // one object. A body that isn't JSON becomes an empty object, and its status can still be
  // compared.
  static json Envelope(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer";
      return json::object();
    }
    json envelope = json::parse(res->body, nullptr, false);
    if (envelope.is_discarded()) envelope = json::object();
    envelope["status"] = res->status;
    envelope["cacheControl"] = res->get_header_value("Cache-Control");
    return envelope;
  }

  // Compares the message in full, so a change of wording fails too. The whole answer is printed on
  // a mismatch.
  static void ExpectError(const json& answer, int status, const std::string& message) {
    EXPECT_EQ(answer["status"], status) << answer.dump();
    EXPECT_EQ(answer["message"], message) << answer.dump();
  }

  // Items with an empty filename go out as plain values, and those with one as file parts.
  json Upload(const std::string& path, httplib::MultipartFormDataItems items) {
    return Envelope(client_->Post(path, items));
  }

  // The id of a new asset of the project made from the bytes.
  std::string Uploaded(const std::string& name, const std::string& bytes, const std::string& type,
                       const std::string& project = "active-db") {
    json answer =
        Upload("/api/v1/projects/" + project + "/media-assets", {{"file", bytes, name, type}});
    // The dump is cut to 400 characters to keep a failure readable. The expectation isn't fatal,
    // so the caller goes on with whatever id there is.
    EXPECT_EQ(answer["status"], 200) << answer.dump().substr(0, 400);
    return answer["data"].value("id", "");
  }

  // The clip is written to fixtures_ first, then uploaded from memory under the same name, so
  // changing the file later doesn't touch the stored asset.
  std::string UploadedClip(const std::string& name, const service::media::testing::VideoFixture& f,
                           const std::string& project = "active-db") {
    const std::string path = service::media::testing::MakeVideoFixture(fixtures_, name, f);
    EXPECT_FALSE(path.empty());
    return Uploaded(name, ReadMediaFixture(path), "video/mp4", project);
  }

  // The ids and the body go out as given, so tests can send escaped ids such as %24 and bodies
  // that aren't JSON.
  json Frame(const std::string& project, const std::string& id, const std::string& body) {
    return Envelope(client_->Post("/api/v1/projects/" + project + "/media-assets/" + id + "/frames",
                                  body, "application/json"));
  }

  // Shared with the facade that Serve builds, and kept across restarts of the server.
  std::shared_ptr<service::assetcatalog::Library> library_shared_;
  std::shared_ptr<service::imagepreview::Service> previews_;
  std::shared_ptr<service::media::MediaAssets> media_;
  std::string fixtures_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Two assets go to active-db and one to other-db, so each list below shows both what the filter
// leaves out and what the project does.
TEST_P(MediaRoutesTest, ListsReadIncludeGlobalStrictlyAndFilter) {
  Uploaded("a.png", "\x89PNG\r\n\x1a\n pixels", "image/png");
  Uploaded("notes.txt", "words", "text/plain");
  Uploaded("b.txt", "other", "text/plain", "other-db");

  // Other words, a leading space and mixed case are all refused. In the last query a valid second
  // value doesn't make up for the bad first one.
  for (const char* query : {"?includeGlobal=yes", "?includeGlobal=%20true", "?includeGlobal=TRue",
                            "?includeGlobal=yes&includeGlobal=true"}) {
    SCOPED_TRACE(query);
    ExpectError(Envelope(client_->Get(std::string("/api/v1/media-assets") + query)), 400,
                "includeGlobal must be a boolean");
  }
  // The kind drops a.png and the project drops b.txt, which leaves one of the three assets.
  json project = Envelope(
      client_->Get("/api/v1/projects/active-db/media-assets?includeGlobal=false&kind=text"));
  ASSERT_EQ(project["status"], 200) << project.dump();
  ASSERT_EQ(project["data"]["assets"].size(), 1u) << project.dump();
  EXPECT_EQ(project["data"]["assets"][0]["filename"], "notes.txt");
  // An empty includeGlobal is accepted. The search ignores case and matches inside the name: A.P
  // finds a.png, and notes.txt has no such run of letters.
  json all = Envelope(client_->Get("/api/v1/projects/active-db/media-assets?includeGlobal=&q=A.P"));
  ASSERT_EQ(all["status"], 200) << all.dump();
  ASSERT_EQ(all["data"]["assets"].size(), 1u) << all.dump();
  EXPECT_EQ(all["data"]["assets"][0]["filename"], "a.png");
  // The root list sees no project's assets, and answers a list even when empty.
  json root = Envelope(client_->Get("/api/v1/media-assets?kind=video"));
  // Compared with an empty array, since a null or a missing list would be a different answer to
  // the client.
  EXPECT_EQ(root["data"]["assets"], json::array()) << root.dump();
}

TEST_P(MediaRoutesTest, UploadsCheckTheirFileAndSource) {
  const std::string path = "/api/v1/projects/active-db/media-assets";
  // A form without a file part and a body that is no form at all get the same answer.
  ExpectError(Upload(path, {{"source", "", "", ""}}), 400, "file is required");
  ExpectError(Envelope(client_->Post(path, "{}", "application/json")), 400, "file is required");

  // The source is trimmed and put in lower case before it is checked and stored. An empty
  // sourceUrl counts as none, so the key is left out of the answer.
  json browser = Upload(path, {{"file", "words", "n.txt", "text/plain"},
                               {"source", " Browser ", "", ""},
                               {"sourceUrl", "", "", ""}});
  ASSERT_EQ(browser["status"], 200) << browser.dump();
  EXPECT_EQ(browser["data"]["source"], "browser");
  EXPECT_FALSE(browser["data"].contains("sourceUrl")) << browser.dump();

  // Each address breaks one rule: the scheme, the user part, the missing host, and a path with
  // neither scheme nor host.
  for (const char* url :
       {"ftp://example.com/a.txt", "https://user@example.com/a", "https:///a", "/relative"}) {
    SCOPED_TRACE(url);
    ExpectError(Upload(path, {{"file", "x", "n.txt", "text/plain"},
                              {"source", "browser-download", "", ""},
                              {"sourceUrl", url, "", ""}}),
                400, "sourceUrl must be an HTTP(S) URL");
  }
  ExpectError(Upload(path, {{"file", "x", "n.txt", "text/plain"}, {"source", "camera", "", ""}}),
              400, "source is invalid");
  // The part before the letters has 20 bytes, so the address has 4116, over the limit of 4096.
  EXPECT_FALSE(ValidBrowserSourceURL("https://example.com/" + std::string(4096, 'a')));
  // The scheme is matched without regard to case.
  EXPECT_TRUE(ValidBrowserSourceURL("HTTPS://example.com/a?b=c"));
}

// A file of exactly 209715200 bytes passes although the boundaries, part headers and the source
// value make the body longer. One more byte in the file is refused, so the limit is measured on
// the file alone.
TEST_P(MediaRoutesTest, TheUploadLimitIsTheFilesAndNotTheForms) {
  if (GetParam() == TestEngine::kPostgres) GTEST_SKIP() << "the limit is the route's";
  std::string bytes(kMaxMediaUploadBytes, 'a');
  json accepted = Upload("/api/v1/media-assets",
                         {{"file", bytes, "big.txt", "text/plain"}, {"source", "", "", ""}});
  EXPECT_EQ(accepted["status"], 200) << accepted.dump().substr(0, 300);
  EXPECT_EQ(accepted["data"]["sizeBytes"], kMaxMediaUploadBytes);
  // Now 209715201 bytes. An oversized file gets the same message as a missing one.
  bytes.push_back('a');
  ExpectError(Upload("/api/v1/media-assets", {{"file", bytes, "big.txt", "text/plain"}}), 400,
              "file is required");
}

TEST_P(MediaRoutesTest, UploadsAreStagedInTheWorkspaceWrittenOnceAndLeftNowhereWhenCut) {
  // Lists everything under root_ except directories, so a directory made on the way doesn't count
  // as something left behind. The paths are sorted because the iterator promises no order.
  auto files = [this] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // The staging helpers get the path with its symbolic links resolved.
  const std::string root = std::filesystem::canonical(root_).string();
  // Taken before the first upload; each later comparison is against this list.
  std::vector<std::string> want = files();

  // A body cut off halfway: staged in the workspace itself while it arrives, so that the
  // stored file is a link to it, and gone with the connection.
  for (const std::string path :
       {"/api/v1/media-assets", "/api/v1/projects/active-db/media-assets"}) {
    SCOPED_TRACE(path);
    httpserver::testing::RawClient cut(server_->port());
    ASSERT_TRUE(cut.connected());
    // Only 3 MiB of the 8 MiB follow the head, so the request is still open when the staged file
    // is looked for.
    ASSERT_TRUE(
        cut.Send(uploadtest::CutOffUploadHead(path, 8u << 20) + std::string(3u << 20, 'x')));
    // The file must be seen while the connection is open and be gone after it closes. The order
    // matters: a check made only after the close would also pass if nothing had been staged in the
    // workspace.
    EXPECT_TRUE(uploadtest::WaitForStagedFiles(root, 1));
    cut.Close();
    EXPECT_TRUE(uploadtest::WaitForStagedFiles(root, 0));
    EXPECT_EQ(files(), want);
  }

  std::string bytes(8u << 20, '\0');
  // A varied pattern and not a run of zeros, so that lost or swapped pieces change the hash.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // A negative count means that the counter can't be read here, and the check on written bytes is
  // then left out.
  const int64_t before = service::assetcatalog::testing::ProcessWrittenBytes();
  json answer =
      Upload("/api/v1/projects/active-db/media-assets", {{"file", bytes, "clip.mp4", "video/mp4"}});
  ASSERT_EQ(answer["status"], 200) << answer.dump().substr(0, 400);
  EXPECT_EQ(answer["data"]["sizeBytes"], bytes.size());
  if (before >= 0) {
    // The form's file part is the stored file: its bytes reach the disk once.
    const int64_t written = service::assetcatalog::testing::ProcessWrittenBytes() - before;
    // The file has 8388608 bytes and the upper bound is 10485760. That leaves 2 MiB for the
    // database and other small writes, while a second copy of the file would bring the count to at
    // least 16777216.
    EXPECT_GE(written, static_cast<int64_t>(bytes.size()));
    EXPECT_LT(written, static_cast<int64_t>(bytes.size()) * 5 / 4);
  }
  // Read from the library and not from the answer, to check the hash and the place that were
  // recorded.
  Result<domain::CatalogRecord> record =
      library_shared_->Read(Context::Background(), "", answer["data"]["id"].get<std::string>());
  PLUVO_ASSERT_OK(record);
  EXPECT_EQ(record->content_hash, crypto::Sha256Hex(bytes));
  ASSERT_TRUE(record->location.has_value());
  const std::string stored = root_ + "/library/" + record->location->path;
  // The upload may add exactly one file, the stored one. Any leftover beside it makes the lists
  // differ.
  want.push_back(stored);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  EXPECT_EQ(uploadtest::StagedFilesIn(root), 0);
  std::ifstream in(stored, std::ios::binary);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print both strings of 8 MiB.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
}

// Covers the headers that keep uploaded content from running in the browser, byte ranges, and the
// thumbnail's ETag.
TEST_P(MediaRoutesTest, ContentIsSandboxedAndThumbnailsRevalidate) {
  const std::string png_path = fixtures_ + "/pic.png";
  // A real picture, because the thumbnail is made by decoding it; the few bytes that pass for a
  // PNG in the list test wouldn't do.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=200x100 -frames:v 1 '" +
                         png_path + "'")
                            .c_str()),
            0);
  const std::string image = Uploaded("pic.png", ReadMediaFixture(png_path), "image/png");
  // Its bytes read as HTML. It must come back as an attachment, so that opening the address
  // doesn't show it as a page.
  const std::string text = Uploaded("page.txt", "<script>1</script>", "text/plain");
  const std::string video = UploadedClip("clip.mp4", {.seconds = 1});

  httplib::Result content = client_->Get("/api/v1/media-assets/" + image + "/content");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200);
  EXPECT_EQ(content->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(content->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(content->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(content->get_header_value("Content-Disposition"), "inline; filename=pic.png");
  // The asset belongs to active-db but is asked for under project x. It is still served, because
  // this route doesn't look at the project id.
  httplib::Result page = client_->Get("/api/v1/projects/x/media-assets/" + text + "/content");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Disposition"), "attachment; filename=page.txt");
  // Both ends of a range are included, so 0-7 is eight bytes, exactly the opening tag.
  httplib::Result range =
      client_->Get("/api/v1/media-assets/" + text + "/content", {{"Range", "bytes=0-7"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "<script>");
  ExpectError(Envelope(client_->Get("/api/v1/media-assets/" + std::string(32, 'c') + "/content")),
              404, "media asset not found");

  httplib::Result thumb = client_->Get("/api/v1/media-assets/" + image + "/thumbnail");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  const std::string etag = thumb->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  // The tag of the first answer is sent back, and a thumbnail that hasn't changed needs no second
  // body.
  httplib::Result again =
      client_->Get("/api/v1/media-assets/" + image + "/thumbnail", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);

  // The asset exists but is a video, hence 422 and not 404. The answer carries no-store, so a
  // browser doesn't keep the error in place of a picture.
  json not_image = Envelope(client_->Get("/api/v1/media-assets/" + video + "/thumbnail"));
  ExpectError(not_image, 422, "media asset is not an image");
  EXPECT_EQ(not_image["cacheControl"], "no-store");
  // The escaped blank reaches the handler as a space and counts as an empty id.
  ExpectError(Envelope(client_->Get("/api/v1/media-assets/%20/thumbnail")), 400,
              "asset id is required");
}

// Goes from a working ffmpeg to a missing one and then to one that fails, since the last two are
// answered and remembered differently.
TEST_P(MediaRoutesTest, PostersAreJPEGsAndTheirFailuresAreNeverCached) {
  const std::string video = UploadedClip("clip.mp4", {.seconds = 2});
  httplib::Result poster = client_->Get("/api/v1/media-assets/" + video + "/poster");
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->status, 200) << poster->body;
  EXPECT_EQ(poster->get_header_value("Content-Type"), "image/jpeg");
  // Without a version in the query the browser must ask again each time. With v=3, as below, it
  // may keep the poster for 300 seconds.
  EXPECT_EQ(poster->get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  EXPECT_EQ(poster->get_header_value("Content-Disposition"),
            "inline; filename=" + video + "-poster.jpg");
  // The bytes that open a JPEG file, so the check covers the content and not just the header.
  EXPECT_EQ(poster->body.substr(0, 3), "\xFF\xD8\xFF");
  httplib::Result versioned =
      client_->Get("/api/v1/projects/active-db/media-assets/" + video + "/poster?v=3");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->get_header_value("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(versioned->body, poster->body);

  json missing = Envelope(client_->Get("/api/v1/media-assets/" + std::string(32, 'd') + "/poster"));
  ExpectError(missing, 404, "media asset not found");
  EXPECT_EQ(missing["cacheControl"], "no-store");

  // Uploaded while the tools still work, but its poster isn't asked for yet. So no finished poster
  // can hide the failures below.
  const std::string other = UploadedClip("other.mp4", {.seconds = 0.5, .audio = false});
  // Without its tool the server is at fault, and every request tries again.
  Serve(dir_.path() + "/no-ffmpeg");
  // The second attempt must fail in the same way, with 500 and no-store, which blames the server
  // and not the asset.
  for (int attempt = 0; attempt < 2; ++attempt) {
    json unavailable = Envelope(client_->Get("/api/v1/media-assets/" + other + "/poster"));
    ExpectError(unavailable, 500, "media preview failed");
    EXPECT_EQ(unavailable["cacheControl"], "no-store");
  }

  // A file the tool fails on is the asset's fault: answered again without running it.
  const std::string broken = dir_.path() + "/broken-ffmpeg";
  const std::string runs = dir_.path() + "/broken-runs";
  // The script adds a line to the runs file each time it starts, then fails. The number of lines
  // is the number of runs.
  std::ofstream(broken) << "#!/bin/sh\necho run >> '" << runs << "'\necho cannot >&2\nexit 1\n";
  ::chmod(broken.c_str(), 0755);
  Serve(broken);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    json failed = Envelope(client_->Get("/api/v1/media-assets/" + other + "/poster"));
    ExpectError(failed, 422, "asset is not a supported video");
    EXPECT_EQ(failed["cacheControl"], "no-store");
  }
  std::ifstream counted(runs);
  std::string line;
  int count = 0;
  while (std::getline(counted, line)) ++count;
  // Three requests but one run: the second and third got their 422 from the remembered failure.
  EXPECT_EQ(count, 1);
}

// An ffprobe that hangs on a file and then fails: the requests that came meanwhile wait for
// that one probe and answer its failure, and so does every later one, without a run, even
// when the first request's client left after the probe failed, while the frame extracted
// beside the probe was still being stopped.
TEST_P(MediaRoutesTest, RequestsForAPosterShareTheFirstProbesFailure) {
  const std::string video = UploadedClip("clip.mp4", {.seconds = 2});
  const std::string tools = dir_.path() + "/tools";
  const std::string runs = dir_.path() + "/probe-runs";
  const std::string frames = dir_.path() + "/frame-runs";
  const std::string gate = dir_.path() + "/probe-gate";
  std::filesystem::create_directories(tools);
  // The frame beside the probe never ends by itself and outlives its SIGTERM.
  std::ofstream(tools + "/ffmpeg")
      << "#!/bin/sh\necho frame >> '" << frames << "'\ntrap 'echo term >> \"" << frames
      << "\"' TERM\nwhile :; do sleep 0.02; done\n";
  std::ofstream(tools + "/ffprobe")
      << "#!/bin/sh\necho run >> '" << runs << "'\nwhile [ ! -e '" << gate
      << "' ]; do sleep 0.02; done\necho cannot >&2\nexit 1\n";
  ::chmod((tools + "/ffmpeg").c_str(), 0755);
  ::chmod((tools + "/ffprobe").c_str(), 0755);
  // Both tools now come from the test's directory, so the scripts stand in for the probe and for
  // the frame.
  Serve("", tools);
  // Counts the lines equal to the word, since the ffmpeg script writes both frame and term to one
  // file. A file not yet made counts as 0, which lets the waits below start polling at once.
  const auto lines = [](const std::string& file, const std::string& word) {
    std::ifstream in(file);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == word;
    return count;
  };
  const std::string path = "/api/v1/media-assets/" + video + "/poster";
  // Each call has its own client, so the two threads run side by side and don't wait for each
  // other on client_.
  const auto request = [&] {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(120, 0);
    return Envelope(client.Get(path));
  };
  // A raw connection, because it has to be closed in the middle of the request.
  httpserver::testing::RawClient first(server_->port());
  ASSERT_TRUE(first.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Waits until both scripts have started, so the first request surely owns the one probe before
  // any other request is sent.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return lines(runs, "run") == 1 && lines(frames, "frame") == 1; },
      std::chrono::seconds(30)));
  // Starting a thread doesn't prove that its request arrives before the gate opens. The test holds
  // either way: an early request waits for the probe, and a late one finds its failure.
  std::future<json> second = std::async(std::launch::async, request);
  std::future<json> third = std::async(std::launch::async, request);
  // The file's existence is what the ffprobe script waits for. It then exits with 1.
  std::ofstream(gate) << "";
  // The probe failed; the first request now stops its frame, and its client leaves.
  ASSERT_TRUE(testsupport::Eventually([&] { return lines(frames, "term") >= 1; },
                                      std::chrono::seconds(30)));
  // The term line shows that the frame got its signal, and its script goes on looping after it. So
  // the client leaves while the request is still busy stopping it.
  first.Close();
  for (std::future<json>* answer : {&second, &third}) {
    ExpectError(answer->get(), 422, "asset is not a supported video");
  }
  // Comes after everyone has been answered or has left, so it shows that the failure outlives the
  // request that found it.
  ExpectError(request(), 422, "asset is not a supported video");
  EXPECT_EQ(lines(runs, "run"), 1);
}

// Checks the request's body, then the project and the asset, then a capture that works, and last
// that the root group has no such route.
TEST_P(MediaRoutesTest, FramesAreCapturedOnlyInTheProjectGroup) {
  const std::string clip = UploadedClip("clip.mp4", {.seconds = 2});
  const std::string long_clip =
      UploadedClip("long.mp4", {.seconds = 12.5, .width = 64, .height = 48, .audio = false});

  // The clip lasts 12.5 seconds, so 12.6 is just past its end.
  ExpectError(Frame("active-db", long_clip, R"({"position":"timestamp","timestampSeconds":12.6})"),
              400, "invalid video frame request: timestamp is outside the video duration");
  // A timestamp doesn't imply the position, which has to be given.
  ExpectError(Frame("active-db", long_clip, R"({"timestampSeconds":1})"), 400,
              "invalid video frame request");
  ExpectError(Frame("active-db", long_clip, "not json"), 400, "invalid video frame request");
  // An unknown key is refused even when the rest of the body is valid.
  ExpectError(Frame("active-db", long_clip, R"({"position":"first","extra":1})"), 400,
              "invalid video frame request");
  // The clip belongs to active-db. Unlike the content route, the capture looks at the project, and
  // answers as if the clip didn't exist.
  ExpectError(Frame("other-db", clip, R"({"position":"first"})"), 404,
              "video media asset not found");
  // The escape decodes to a dollar sign, which isn't a valid project id.
  ExpectError(Frame("%24", clip, R"({"position":"first"})"), 400, "invalid projectId");
  ExpectError(Frame("active-db", "%20", R"({"position":"first"})"), 400, "缺少 assetId");

  json first = Frame("active-db", clip, R"({"position":"first"})");
  ASSERT_EQ(first["status"], 200) << first.dump();
  // The name is built from the clip's name without its extension.
  EXPECT_EQ(first["data"]["filename"], "clip_首帧.png");
  EXPECT_EQ(first["data"]["mimeType"], "image/png");
  // The captured frame is an asset of its own, with its own id, and being a PNG it can't be
  // captured from.
  ExpectError(Frame("active-db", first["data"]["id"], R"({"position":"first"})"), 422,
              "media asset is not a video");

  httplib::Result root = client_->Post("/api/v1/media-assets/" + clip + "/frames",
                                       R"({"position":"first"})", "application/json");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
}

TEST_P(MediaRoutesTest, RenamesDecodeStrictlyAndDeletesAreRefused) {
  const std::string id = Uploaded("old.txt", "words", "text/plain");
  json renamed = Envelope(client_->Put("/api/v1/projects/active-db/media-assets/" + id,
                                       R"({"filename":"new.txt"})", "application/json"));
  ASSERT_EQ(renamed["status"], 200) << renamed.dump();
  EXPECT_EQ(renamed["data"]["filename"], "new.txt");
  // A key besides filename makes the whole request fail, and nothing is renamed.
  json extra = Envelope(client_->Put("/api/v1/media-assets/" + id,
                                     R"({"filename":"x.txt","kind":"image"})", "application/json"));
  EXPECT_EQ(extra["status"], 400);
  // Only the start is compared, because what follows depends on the decoder.
  EXPECT_THAT(extra["message"].get<std::string>(), ::testing::StartsWith("invalid json body"));
  // An id that isn't there gives 400 here, where the content route gives 404.
  ExpectError(Envelope(client_->Put("/api/v1/media-assets/" + std::string(32, 'e'),
                                    R"({"filename":"x.txt"})", "application/json")),
              400, "catalog record not found");

  // The last id names no asset and gets the same 503, so the refusal doesn't depend on what
  // exists.
  for (const std::string& path :
       {"/api/v1/media-assets/" + id, "/api/v1/projects/active-db/media-assets/" + id,
        "/api/v1/media-assets/" + std::string(32, 'f')}) {
    SCOPED_TRACE(path);
    ExpectError(Envelope(client_->Delete(path)), 503, domain::ErrAssetLibraryReadOnly.Message());
  }
  // The status alone doesn't prove that the asset was kept, so it is looked up in the list again.
  json still = Envelope(client_->Get("/api/v1/projects/active-db/media-assets"));
  EXPECT_EQ(still["data"]["assets"].size(), 1u) << still.dump();
}

TEST_P(MediaRoutesTest, CloudContentRedirectsToASignedAddress) {
  if (GetParam() == TestEngine::kPostgres) GTEST_SKIP() << "the store is the engine's peer";
  testsupport::TempDir data{"pluvo-s3-media"};
  Result<std::unique_ptr<service::assetstorage::testing::S3rverPeer>> peer =
      service::assetstorage::testing::S3rverPeer::Start(data.path(), "pluvo");
  PLUVO_ASSERT_OK(peer);
  // Done while the server is running. It reaches the facade because both hold this library, and
  // the upload below then goes to the object store.
  library_shared_->ConfigureStorage(
      std::make_shared<service::assetstorage::S3Storage>(
          config::assetstorage::Config{.backend = "s3",
                                       .endpoint = (*peer)->Endpoint(),
                                       .region = "us-east-1",
                                       .bucket = "pluvo",
                                       .prefix = "assets",
                                       .access_key_id = "S3RVER",
                                       .secret_access_key = "S3RVER"}),
      nullptr);
  const std::string id = Uploaded("notes.txt", "cloud notes", "text/plain");
  ASSERT_FALSE(id.empty());
  // The client doesn't follow redirects unless told to, so the 307 itself can be checked.
  httplib::Result res = client_->Get("/api/v1/media-assets/" + id + "/content");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, no-store");
  // Endpoint, bucket and prefix are known here. The rest of the address holds the object's key and
  // the signature, so it isn't compared.
  EXPECT_THAT(res->get_header_value("Location"),
              ::testing::StartsWith((*peer)->Endpoint() + "/pluvo/assets/"));
}

// Runs each test above once per engine; without this line the parameterised tests would have
// nothing to run on.
INSTANTIATE_TEST_SUITE_P(Engines, MediaRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::assets
