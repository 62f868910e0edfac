// The project reference asset routes over loopback, with real rows, a real thumbnail
// service and a project directory holding symbolic links in and out of it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/project_assets.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace pluvo::http::assets {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// A 1x1 RGBA PNG.
constexpr char kReferencePng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c\x63\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82";

// The parameterized tests each start their own loopback server over a real repository and
// thumbnail service and read its answers through an HTTP client. SetUp writes the files first,
// then Reference inserts the rows pointing at them, and only then are the handlers bound and the
// server started. Path builds the project's URLs, and Envelope merges the HTTP status into the
// parsed answer so that one JSON value carries both. The suite runs for the engines in kEngines,
// while the last test checks the mapping from errors to statuses without a server.
void WriteReferenceFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

class ProjectAssetRoutesTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  // The project row comes before the references, since both rows that Reference inserts carry the
  // project id "demo". Path spells out the same id, so the three must change together.
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a fatal assertion in the base SetUp ends only that function. Without this check
    // the code below would go on with a repository that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = dir_.path() + "/projects/demo";
    fs::create_directories(project_dir_);
    repository::projects::WorkspaceProjectModel row;
    row.id = "demo";
    row.name = "demo";
    row.relative_dir = "demo";
    row.project_dir = project_dir_;
    row.storage_mode = "legacy-files";
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));

    // The PNG holds NUL bytes, so the string needs an explicit length: built from the pointer
    // alone it would end after the eight-byte signature. The -1 drops the terminator that sizeof
    // counts.
    WriteReferenceFile(project_dir_ + "/refs/pic.png",
                       std::string(kReferencePng, sizeof kReferencePng - 1));
    WriteReferenceFile(project_dir_ + "/refs/clip.mp4", "not really a video");
    WriteReferenceFile(project_dir_ + "/refs/page.html", "<script>alert(1)</script>");
    WriteReferenceFile(dir_.path() + "/outside/secret.png", "secret");
    // The link's own path lies inside the project and only its target lies outside, so comparing
    // the stored relative path with the project directory would not catch it. The link has to be
    // resolved first.
    fs::create_symlink(dir_.path() + "/outside/secret.png", project_dir_ + "/refs/escape.png");
    // The space in the id forces escaping in URLs and quoting in a header. The type "image/jpg" is
    // a nonstandard spelling that the tests expect back as "image/jpeg", although the file itself
    // is a PNG.
    Reference("a b", "image", "image/jpg", "refs/pic.png");
    Reference("clip", "video", "video/mp4", "refs/clip.mp4");
    Reference("page", "text", "text/html", "refs/page.html");
    Reference("escape", "image", "image/png", "refs/escape.png");

    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewProjectAssets(
        service::media::ProjectAssets::NewProjectAssetsFromRepository(
            std::make_shared<repository::media::ProjectAssetRepository>(db_),
            dir_.path() + "/media",
            std::make_shared<repository::projects::WorkspaceRepository>(db_), Error()),
        service::imagepreview::NewService(dir_.path() + "/thumbs", 960, 80))));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port is known only once the server exists, so the client is made last.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // The client goes first, then the server, and the database fixture last, so that no handler is
  // still running on the repository when its base is torn down. Resetting an empty pointer does
  // nothing, which covers a SetUp that returned early.
  void TearDown() override {
    client_.reset();
    server_.reset();
    LibraryTest::TearDown();
  }

  // Adds a library asset and the project reference to it, in that order because the second row
  // names the first. The counter supplies both the asset id and the sort order: the second call
  // makes "asset-2" with sort order 2, so the listing follows the order of the calls. Arguments
  // are pasted into the SQL text and must not contain a single quote. The recorded size is a fixed
  // 1, not the file's length.
  void Reference(const std::string& ref, const std::string& kind, const std::string& mime,
                 const std::string& rel_path) {
    const std::string asset = "asset-" + std::to_string(++assets_);
    ExecAll(
        {"INSERT INTO library_assets (id, project_id, kind, filename, mime_type, size_bytes, "
         "rel_path, created_at, updated_at) VALUES ('" +
             asset + "', 'demo', '" + kind + "', '" + fs::path(rel_path).filename().string() +
             "', '" + mime + "', 1, '" + rel_path +
             "', '2026-01-02 03:04:05', '2026-01-02 03:04:05')",
         "INSERT INTO project_reference_assets (id, project_id, asset_id, sort_order, "
         "created_at, updated_at) VALUES ('" +
             ref + "', 'demo', '" + asset + "', " + std::to_string(assets_) +
             ", '2026-01-02 03:04:05', '2026-01-02 03:04:05')"});
  }

  // With no answer the status is 0, so a comparison with a real status fails instead of a null
  // result being dereferenced. A body that is not JSON becomes an empty object, which still lets
  // the status be checked. The HTTP status replaces any "status" field of the body.
  static json Envelope(const httplib::Result& res) {
    if (!res) return json{{"status", 0}};
    json envelope = json::parse(res->body, nullptr, false);
    if (envelope.is_discarded()) envelope = json::object();
    envelope["status"] = res->status;
    return envelope;
  }

  // The rest starts with a slash, or is empty for the listing, and must already be percent-encoded
  // by the caller.
  std::string Path(const std::string& rest) { return "/api/v1/projects/demo/assets" + rest; }

  std::string project_dir_;
  int assets_ = 0;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_P(ProjectAssetRoutesTest, ListsRecordsWithTheirContentAddresses) {
  json list = Envelope(client_->Get(Path("")));
  ASSERT_EQ(list["status"], 200) << list.dump();
  std::vector<std::string> ids, urls;
  for (const json& a : list["data"]["assets"]) {
    ids.push_back(a["id"]);
    urls.push_back(a["url"]);
    // The server's file path must not reach the client; the content URL stands in for it.
    EXPECT_FALSE(a.contains("filePath")) << a.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a b", "clip", "page", "escape"}));
  // The id "a b" must arrive escaped, so that a client can use the URL as it is.
  EXPECT_EQ(urls[0], "/api/v1/projects/demo/assets/a%20b/content");
  EXPECT_EQ(list["data"]["assets"][0]["mimeType"], "image/jpeg");
}

TEST_P(ProjectAssetRoutesTest, ContentIsSandboxedAndStaysInsideTheAllowedRoots) {
  httplib::Result pic = client_->Get(Path("/a%20b/content"));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->status, 200);
  EXPECT_EQ(pic->body, std::string(kReferencePng, sizeof kReferencePng - 1));
  EXPECT_EQ(pic->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic->get_header_value("Content-Disposition"), "inline; filename=pic.png");
  EXPECT_EQ(pic->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(pic->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");

  // Both ends of a byte range are included, so 0-3 is four bytes: 0x89 and the letters PNG.
  httplib::Result ranged = client_->Get(Path("/a%20b/content"), {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "\x89PNG");

  // An HTML page could run its script in the server's origin if it were shown inline, so it has to
  // come as an attachment, with the same sandbox policy as the image.
  httplib::Result page = client_->Get(Path("/page/content"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Disposition"), "attachment; filename=page.html");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");

  // A link leading out of the project and an id that does not exist give the same status and
  // message, so the answer does not reveal that the outside file exists.
  for (const char* ref : {"escape", "nope"}) {
    SCOPED_TRACE(ref);
    json missing = Envelope(client_->Get(Path(std::string("/") + ref + "/content")));
    EXPECT_EQ(missing["status"], 404) << missing.dump();
    EXPECT_EQ(missing["message"], "project asset not found");
  }
}

TEST_P(ProjectAssetRoutesTest, ThumbnailsAreForImagesOnly) {
  httplib::Result thumb = client_->Get(Path("/a%20b/thumbnail"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200) << thumb->body;
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  // The name is built from the reference's id and not from pic.png, and the space in it requires
  // the quotes that the content route's name does without.
  EXPECT_EQ(thumb->get_header_value("Content-Disposition"),
            "inline; filename=\"a b-thumbnail.jpg\"");
  EXPECT_FALSE(thumb->get_header_value("ETag").empty());

  // The two refusals have different grounds: the clip has the wrong kind, while "escape" is
  // recorded as an image and fails because of where its file lies.
  json video = Envelope(client_->Get(Path("/clip/thumbnail")));
  EXPECT_EQ(video["status"], 422);
  EXPECT_EQ(video["message"], "project asset is not an image");
  json escape = Envelope(client_->Get(Path("/escape/thumbnail")));
  EXPECT_EQ(escape["status"], 404);
  EXPECT_EQ(escape["message"], "project asset not found");
}

// The order of the checks shows in the statuses: a wrongly typed or unknown field gives 400, and
// only a well-formed update gets as far as the read-only refusal with 503. The listing at the end
// is read again to show that nothing was changed or removed.
TEST_P(ProjectAssetRoutesTest, ChangesAreRefusedAndChangeNothing) {
  json malformed =
      Envelope(client_->Put(Path("/clip"), R"({"sortOrder":"x"})", "application/json"));
  EXPECT_EQ(malformed["status"], 400) << malformed.dump();
  json unknown = Envelope(client_->Put(Path("/clip"), R"({"name":"x"})", "application/json"));
  EXPECT_EQ(unknown["status"], 400) << unknown.dump();
  json update = Envelope(
      client_->Put(Path("/clip"), R"({"filename":"x.mp4","sortOrder":3})", "application/json"));
  EXPECT_EQ(update["status"], 503);
  EXPECT_EQ(update["message"], domain::ErrAssetLibraryReadOnly.Message());
  json removed = Envelope(client_->Delete(Path("/clip")));
  EXPECT_EQ(removed["status"], 503);
  EXPECT_EQ(removed["message"], domain::ErrAssetLibraryReadOnly.Message());
  json list = Envelope(client_->Get(Path("")));
  EXPECT_EQ(list["data"]["assets"].size(), 4u);
  EXPECT_EQ(list["data"]["assets"][1]["filename"], "clip.mp4");
}

// The first case wraps the read-only error and must still be recognized through the wrapping. The
// others are plain errors, so their status can come only from the words of the message; "disk on
// fire" has none of the known ones and ends as 500.
TEST(ProjectAssetErrorStatusTest, MapsTheReadOnlyErrorAndInputWords) {
  struct Case {
    Error err;
    int want;
  } cases[] = {{Errorf("wrapped: %w", domain::ErrAssetLibraryReadOnly), 503},
               {Error("project id is required"), 400},
               {Error("name is empty"), 400},
               {Error("file is larger than 5 bytes"), 400},
               {Error("bad filename"), 400},
               {Error("folder not found"), 400},
               {Error("disk on fire"), 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(ProjectAssetErrorStatus(c.err), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectAssetRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::assets
