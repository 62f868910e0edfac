// The asset-catalog routes over loopback HTTP on the real library (SQLite, and the
// PostgreSQL test server when one is configured): imports, list queries, content answers,
// the refused older routes, capabilities, folders, project links and the reopen route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/http/assets/upload_testing.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace pluvo::http::assets {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

// Stands in for a sign-in: the middleware in Serve turns this header's value into the request's
// account.
constexpr char kAccountHeader[] = "X-Test-Account";

// Runs a real router and server over the library from LibraryTest. A test may change services_ and
// call Serve again to see the routes with other services.
class AssetCatalogRoutesTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function. Without this test the
    // code below would build a library on an engine that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Kept non-const here, while services_ holds the same object as const, so a test can
    // reconfigure the library that the running routes use.
    library_shared_ = std::make_shared<service::assetcatalog::Library>(Options());
    services_.library = library_shared_;
    services_.asset_use = std::make_shared<const service::assetcatalog::assetuse::Service>();
    Serve();
  }

  // The client goes before the server, and both before the base fixture, so no request can arrive
  // while the library's surroundings are taken down.
  void TearDown() override {
    client_.reset();
    server_.reset();
    LibraryTest::TearDown();
  }

  // The group gets its own copy of services_, so a changed member has no effect until this runs
  // again. Any earlier client and server are dropped first.
  void Serve() {
    client_.reset();
    server_.reset();
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewAssetCatalog(services_)));
    // Older projects are read-only, as the document service tells the guard.
    handlers.require_project_writable = [](std::string_view project_id) -> Error {
      // Only the id "legacy" counts as an older project; every other id, the empty one included,
      // is writable.
      if (project_id == "legacy") return domain::ErrLegacyProjectReadOnly;
      return Error();
    };
    httpserver::Router router;
    // The account has to be in the context before next() runs, since the handlers read it from
    // there.
    router.Use(
        [](httpserver::Request& req, httpserver::ResponseWriter&, const httpserver::Next& next) {
          const std::string account = req.Header().Get(kAccountHeader);
          // An absent or blank header leaves the context without an account, which the tests below
          // call the desktop view.
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          next();
        });
    routes::Register(router, handlers);
    // Registration mistakes surface here, before a server is started on an incomplete router.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port is known only once the server exists, so the client has to be built after it.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Two minutes each way leave room for the import test that sends the largest accepted file.
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);
  }

  // Turns an HTTP answer into one JSON object that holds the body's members and the HTTP status.
  static json Envelope(const httplib::Result& res) {
    // No response at all is recorded as a failure, yet an empty object is returned because the
    // callers expect a value.
    if (!res) {
      ADD_FAILURE() << "no answer";
      return json::object();
    }
    // The false argument turns parse exceptions off; a body that is not JSON comes back discarded
    // and is replaced by an empty object, so the status can still be checked.
    json envelope = json::parse(res->body, nullptr, false);
    if (envelope.is_discarded()) envelope = json::object();
    // Written last, so the HTTP status replaces any top-level member of that name in the body.
    envelope["status"] = res->status;
    return envelope;
  }

  // GET sends no body, and any method other than GET, POST or PATCH goes out as DELETE.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET"     ? client_->Get(path)
                          : method == "POST"  ? client_->Post(path, body, "application/json")
                          : method == "PATCH" ? client_->Patch(path, body, "application/json")
                                              : client_->Delete(path, body, "application/json");
    return Envelope(res);
  }

  // Call as the signed-in account (none when blank).
  json CallAs(const std::string& account, const std::string& method, const std::string& path,
              const std::string& body = "") {
    httplib::Headers headers;
    if (!account.empty()) headers.emplace(kAccountHeader, account);
    httplib::Result res =
        method == "GET"     ? client_->Get(path, headers)
        : method == "POST"  ? client_->Post(path, headers, body, "application/json")
        : method == "PATCH" ? client_->Patch(path, headers, body, "application/json")
                            : client_->Delete(path, headers, body, "application/json");
    return Envelope(res);
  }

  // Sends the form in the order operationId, then file. An empty content_type leaves the type
  // undeclared, and query is appended as given, so it must bring its own question mark.
  json Import(const std::string& filename, const std::string& bytes,
              const std::string& content_type, const std::string& operation_id,
              const std::string& query = "") {
    httplib::MultipartFormDataItems items = {
        {"operationId", operation_id, "", ""},
        {"file", bytes, filename, content_type},
    };
    return Envelope(client_->Post("/api/v1/asset-catalog/imports" + query, items));
  }

  // The id of a new library asset.
  std::string Imported(const std::string& filename, const std::string& bytes,
                       const std::string& content_type, const std::string& operation_id) {
    // A failed status is recorded without stopping the test, and a data object without an id
    // yields an empty string, which callers can test for.
    json answer = Import(filename, bytes, content_type, operation_id);
    EXPECT_EQ(answer["status"], 200) << answer.dump();
    return answer["data"].value("id", "");
  }

  // Also requires that the envelope has no reason member, so an error that starts to carry one
  // fails every test that uses this helper.
  static void ExpectError(const json& answer, int status, const std::string& message) {
    EXPECT_EQ(answer["status"], status) << answer.dump();
    EXPECT_EQ(answer["message"], message) << answer.dump();
    EXPECT_FALSE(answer.contains("reason")) << answer.dump();
  }

  std::shared_ptr<service::assetcatalog::Library> library_shared_;
  AssetCatalogServices services_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  // Declared after server_, so it is destroyed before it even if TearDown did not run.
  std::unique_ptr<httplib::Client> client_;
};

// The operation id makes an import repeatable: the same id with the same bytes answers the first
// asset again, and the same id with other bytes is refused.
TEST_P(AssetCatalogRoutesTest, ImportAnswersTheStoredRecordOncePerOperation) {
  // The PNG signature followed by plain text: it starts like an image but cannot be decoded as
  // one.
  json first = Import("photo.png", "\x89PNG\r\n\x1a\n pixels", "image/png", "op-1");
  ASSERT_EQ(first["status"], 200) << first.dump();
  const std::string id = first["data"]["id"];
  // MatchesRegex has to match the whole id, so exactly 32 lowercase hex digits are required.
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(first["data"]["url"], "/api/v1/asset-catalog/assets/" + id + "/content");
  EXPECT_EQ(first["data"]["filename"], "photo.png");
  EXPECT_EQ(first["data"]["mimeType"], "image/png");
  EXPECT_EQ(first["data"]["origins"][0]["source"], "upload");

  json again = Import("photo.png", "\x89PNG\r\n\x1a\n pixels", "image/png", "op-1");
  EXPECT_EQ(again["data"]["id"], id) << again.dump();
  // The same operation id with other bytes is a conflict, not a second asset.
  ExpectError(Import("photo.png", "other", "image/png", "op-1"), 409, "catalog conflict");

  // Without a declared type the name's extension decides, else the library looks at the
  // bytes.
  EXPECT_EQ(Import("clip.mp4", "....", "", "op-2")["data"]["mimeType"], "video/mp4");
  // This name has no extension and no type is declared, so only the bytes can show that it is
  // text.
  EXPECT_EQ(Import("notes", "plain words", "", "op-3")["data"]["kind"], "text");
  // A client that sends a Windows path gets the file's own name kept.
  EXPECT_EQ(Import(R"(C:\Users\me\clip.mp4)", "....", "", "op-4")["data"]["filename"], "clip.mp4");
}

// A form without a file part, a plain value named file and a body that is no form all give the
// same 400. The older project is refused with 403 although its form is complete.
TEST_P(AssetCatalogRoutesTest, ImportRefusesFormsWithoutAFileAndOlderProjects) {
  ExpectError(
      Envelope(client_->Post("/api/v1/asset-catalog/imports",
                             httplib::MultipartFormDataItems{{"operationId", "op", "", ""}})),
      400, "invalid catalog data");
  // A value named file is no file part.
  ExpectError(Envelope(client_->Post("/api/v1/asset-catalog/imports",
                                     httplib::MultipartFormDataItems{{"file", "x", "", ""}})),
              400, "invalid catalog data");
  ExpectError(Call("POST", "/api/v1/asset-catalog/imports", "{}"), 400, "invalid catalog data");
  ExpectError(Import("a.png", "x", "image/png", "op-l", "?projectId=legacy"), 403,
              "旧项目为只读，仅支持查看、预览和导出");
}

TEST_P(AssetCatalogRoutesTest, ImportTakesTwoHundredMebibytesAndNotOneByteMore) {
  if (GetParam() == TestEngine::kPostgres)
    GTEST_SKIP() << "the limit is the route's, not the engine's";
  // Lists only the top level of the test directory, where a leftover spooled form would show up as
  // a new name.
  auto entries = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> before = entries();
  // Exactly the largest accepted size. The same string then grows by one byte, so the two imports
  // test both sides of the limit.
  std::string bytes(service::assetcatalog::kMaxUploadBytes, 'a');
  json accepted = Import("big.bin", bytes, "application/octet-stream", "op-big");
  // Only the first 300 characters of an answer are printed, here and in other tests with long
  // answers, to keep a failure readable.
  EXPECT_EQ(accepted["status"], 200) << accepted.dump().substr(0, 300);
  EXPECT_EQ(accepted["data"]["sizeBytes"], service::assetcatalog::kMaxUploadBytes);
  bytes.push_back('a');
  // The body limit leaves 210763776 - 209715200 = 1048576 bytes around a 200 MiB file, so one
  // extra byte still fits the form and the refusal concerns the file's own size.
  ExpectError(Import("big.bin", bytes, "application/octet-stream", "op-bigger"), 413,
              kFileTooLargeMessage);
  // The spooled forms are gone whatever the answer was.
  EXPECT_EQ(entries(), before);
}

// Checks from outside that an import writes its bytes once and leaves one new file: by the
// process's written bytes, by the list of files, and by the stored content.
TEST_P(AssetCatalogRoutesTest, ImportWritesTheFileOnceAndKeepsOnlyTheStoredObject) {
  auto files = [this] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) paths.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  std::vector<std::string> want = files();
  std::string bytes(8u << 20, '\0');
  // The bytes vary with their position, so a lost, repeated or moved block would change both the
  // hash and the final comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Taken just before the import so that the difference covers little else. A negative reading
  // switches the written-bytes check off.
  const int64_t before = service::assetcatalog::testing::ProcessWrittenBytes();

  json answer = Import("clip.mp4", bytes, "video/mp4", "op-once");
  ASSERT_EQ(answer["status"], 200) << answer.dump();
  EXPECT_EQ(answer["data"]["sizeBytes"], bytes.size());
  EXPECT_EQ(answer["data"]["contentHash"], crypto::Sha256Hex(bytes));
  if (before >= 0) {
    // The form's spool is the stored file: the bytes reach the disk once, beside the
    // database's own small writes.
    const int64_t written = service::assetcatalog::testing::ProcessWrittenBytes() - before;
    EXPECT_GE(written, static_cast<int64_t>(bytes.size()));
    // For 8388608 bytes the bound is 10485760. A second copy would bring the count to at least
    // 16777216, so it cannot hide in the allowance for the database.
    EXPECT_LT(written, static_cast<int64_t>(bytes.size()) * 5 / 4);
  }
  const std::string stored =
      root_ + "/library/" + answer["data"]["location"]["path"].get<std::string>();
  // The expected list is the earlier files plus this one, so a leftover spool file fails the
  // comparison as surely as a missing object does.
  want.push_back(stored);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  std::ifstream in(stored, std::ios::binary);
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both 8 MiB strings
  // on a mismatch.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
}

// Follows an upload whose client disappears midway: its staged file must appear in the workspace
// and then vanish, and the operation id must stay free.
TEST_P(AssetCatalogRoutesTest, ACutOffImportIsStagedInTheWorkspaceAndLeavesNothing) {
  auto files = [this] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string root = std::filesystem::canonical(root_).string();
  const std::vector<std::string> want = files();
  // A raw connection is needed because an ordinary HTTP client would send the request to its end.
  httpserver::testing::RawClient cut(server_->port());
  ASSERT_TRUE(cut.connected());
  // The head is made for 8 MiB but only 3 MiB of content follow, so the server is left waiting for
  // the rest.
  ASSERT_TRUE(
      cut.Send(uploadtest::CutOffUploadHead("/api/v1/asset-catalog/imports", 8u << 20,
                                            uploadtest::FormValuePart("operationId", "op-cut")) +
               std::string(3u << 20, 'x')));
  // Waiting for the staged file before closing matters: otherwise the later wait for zero files
  // could pass before anything had been staged.
  EXPECT_TRUE(uploadtest::WaitForStagedFiles(root, 1));
  cut.Close();
  EXPECT_TRUE(uploadtest::WaitForStagedFiles(root, 0));
  EXPECT_EQ(files(), want);
  // The operation was never recorded: the same id imports afresh.
  json answer = Import("clip.mp4", "after", "video/mp4", "op-cut");
  // These bytes differ from those of the cut-off upload. Had that operation been recorded, its id
  // would now answer a conflict.
  EXPECT_EQ(answer["status"], 200) << answer.dump();
}

// Bad list parameters must be refused rather than ignored, and a list without a limit must stop at
// 100 items.
TEST_P(AssetCatalogRoutesTest, ListQueriesRefuseUnknownFiltersAndPageByOneHundred) {
  // A parameter that is present but blank, such as sort=, is refused too; only leaving it out
  // selects the default.
  for (const char* query : {"?sort=x", "?sort=", "?favorite=1", "?limit=0", "?limit=-1",
                            "?limit=ten", "?includeDescendants=yes"}) {
    SCOPED_TRACE(query);
    ExpectError(Call("GET", std::string("/api/v1/asset-catalog/assets") + query), 400,
                "invalid catalog data");
  }
  // A kind name of 65 characters is refused by the selection check, which the plain asset list
  // does not run.
  ExpectError(Call("GET", "/api/v1/asset-catalog/selectable-assets?kinds=" + std::string(65, 'a')),
              400, "invalid catalog data");

  // One asset more than a full page: the first page then holds 100 items and must offer a cursor
  // for the last one.
  for (int i = 0; i < 101; ++i) {
    ASSERT_FALSE(Imported("f" + std::to_string(i) + ".txt", "t" + std::to_string(i), "text/plain",
                          "op-" + std::to_string(i))
                     .empty());
  }
  json page = Call("GET", "/api/v1/asset-catalog/assets");
  ASSERT_EQ(page["status"], 200) << page.dump().substr(0, 300);
  EXPECT_EQ(page["data"]["items"].size(), 100u);
  EXPECT_FALSE(page["data"].value("nextCursor", "").empty());
  // The flag is accepted as True with a capital, while yes was refused above.
  json two = Call("GET", "/api/v1/asset-catalog/assets?limit=2&includeDescendants=True");
  EXPECT_EQ(two["data"]["items"].size(), 2u) << two.dump().substr(0, 300);
  json selectable = Call("GET", "/api/v1/asset-catalog/selectable-assets?kinds=text&limit=3");
  EXPECT_EQ(selectable["data"]["items"].size(), 3u) << selectable.dump().substr(0, 300);
  json entries = Call("GET", "/api/v1/asset-catalog/entries?limit=1");
  EXPECT_EQ(entries["status"], 200) << entries.dump().substr(0, 300);
}

// Imports a video, a text and an SVG without an account, then checks how each is served: inline or
// as a download, in ranges, and on revalidation.
TEST_P(AssetCatalogRoutesTest, LocalContentIsSandboxedRangedAndRevalidated) {
  std::string video(1000, '\0');
  // The values repeat every 251 bytes, so a range served from a wrong nearby offset shows up: byte
  // 900 must be 900 % 251 = 147.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i % 251);
  const std::string clip = Imported("clip.mp4", video, "video/mp4", "op-v");
  const std::string notes = Imported("notes.txt", "hello notes", "text/plain", "op-t");
  const std::string drawing = Imported("d.svg", "<svg/>", "image/svg+xml", "op-s");
  const std::string path = "/api/v1/asset-catalog/assets/";

  httplib::Result whole = client_->Get(path + clip + "/content");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, video);
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  // no-cache lets a client keep the bytes but makes it ask again before each use, which the 304
  // below answers.
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "private, no-cache");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"), "inline; filename=clip.mp4");

  // A suffix range asks for the last 100 bytes; of 1000 bytes these are offsets 900 to 999,
  // answered with 206.
  httplib::Result tail = client_->Get(path + clip + "/content", {{"Range", "bytes=-100"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, video.substr(900));
  // Sends back the date from the first answer, so the file counts as unchanged whatever the clock
  // says.
  httplib::Result unchanged = client_->Get(
      path + clip + "/content", {{"If-Modified-Since", whole->get_header_value("Last-Modified")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);

  httplib::Result text = client_->Get(path + notes + "/content");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, "hello notes");
  EXPECT_EQ(text->get_header_value("Content-Disposition"), "attachment; filename=notes.txt");
  // An image type that can carry script is a download too.
  httplib::Result svg = client_->Get(path + drawing + "/content");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->get_header_value("Content-Disposition"), "attachment; filename=d.svg");

  // A signed-in account sees only its own assets.
  httplib::Result other = client_->Get(path + clip + "/content", {{kAccountHeader, "acct-1"}});
  ASSERT_TRUE(other);
  // The answer is 404 rather than 403, the same as for an id that does not exist.
  EXPECT_EQ(other->status, 404);

  // The id has the right form but belongs to no asset, so the 404 comes from the lookup and not
  // from a malformed id.
  ExpectError(Call("GET", path + "00000000000000000000000000000000/content"), 404,
              "catalog record not found");
  // No cover was made for the asset.
  EXPECT_EQ(Call("GET", path + clip + "/cover")["status"], 404);
}

// The import makes no cover for these bytes, so the test puts the file and its database entry in
// place by hand and then checks the headers.
TEST_P(AssetCatalogRoutesTest, CoverIsAnInlineJPEGCachedForAYear) {
  const std::string id = Imported("a.png", "\x89PNG\r\n\x1a\n pixels", "image/png", "op-a");
  auto root = ConfinedRoot::Open(root_);
  PLUVO_ASSERT_OK(root);
  PLUVO_ASSERT_OK(root->MkdirAll("library/covers", 0700));
  PLUVO_ASSERT_OK(root->WriteFile("library/covers/" + id + ".jpg", "jpeg bytes"));
  // The path in the row has to match the file written above, since the row is what ties the cover
  // to its asset.
  ExecAll({"UPDATE library_assets SET poster_rel_path = 'library/covers/" + id +
           ".jpg' WHERE id = '" + id + "'"});

  httplib::Result cover = client_->Get("/api/v1/asset-catalog/assets/" + id + "/cover");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200) << cover->body;
  EXPECT_EQ(cover->body, "jpeg bytes");
  EXPECT_EQ(cover->get_header_value("Content-Type"), "image/jpeg");
  // 31536000 seconds are 365 days. With immutable, a browser need not ask again within that time,
  // unlike for the content route.
  EXPECT_EQ(cover->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(cover->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(cover->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_FALSE(cover->has_header("Content-Disposition"));
}

// Pairs each refused route with a malformed body where it reads one, to show that the body's 400
// comes before the read-only 503.
TEST_P(AssetCatalogRoutesTest, OlderRoutesRefuseAndBodiesAreCheckedFirst) {
  const std::string id = Imported("a.png", "png", "image/png", "op-a");
  const std::string asset = "/api/v1/asset-catalog/assets/" + id;
  // Read from the domain error, so the cases follow a change of its wording.
  const std::string kReadOnly = domain::ErrAssetLibraryReadOnly.Message();
  // The rows fill the members in this order. The two rows with a color field differ on purpose:
  // PATCH refuses an undeclared field with 400, while DELETE ignores it and fails on the stale
  // revision 99 with 409.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", asset + "/move", R"({"operationId":"m","expectedRevision":1,"folderId":""})", 503,
       kReadOnly},
      {"POST", asset + "/move", "[", 400, "invalid catalog data"},
      {"POST", asset + "/relink", "", 503, kReadOnly},
      {"POST", asset + "/copy-to-project",
       R"({"projectId":"active-db","operationId":"op-c","role":"cover"})", 503, kReadOnly},
      {"POST", asset + "/copy-to-project", R"({"projectId":"active-db","operationId":""})", 400,
       "invalid catalog data"},
      {"DELETE", "/api/v1/asset-catalog/folders/folder-x", "", 400, "invalid catalog data"},
      {"GET", "/api/v1/asset-catalog/operations/x", "", 404, "catalog record not found"},
      {"PATCH", asset, R"({"operationId":"u","expectedRevision":1,"color":"red"})", 400,
       "invalid catalog data"},
      {"PATCH", asset, R"({"operationId":"u","expectedRevision":1} {})", 400,
       "invalid catalog data"},
      {"DELETE", asset, R"({"operationId":"t","expectedRevision":99,"color":"red"})", 409,
       "catalog conflict"},
      {"POST", "/api/v1/projects/reopen", R"({"directory":"  "})", 400, "invalid catalog data"},
      {"POST", "/api/v1/asset-catalog/use",
       R"({"projectId":"active-db","assetIds":[],)"
       R"("target":{"documentId":"d","sectionId":"s"}})",
       503, kReadOnly},
  };
  // All cases share one asset, and each must be refused, so no row depends on a change made by an
  // earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    ExpectError(Call(c.method, c.path, c.body), c.status, c.message);
  }
}

// Walks one asset through rename, trash and restore, then a folder through its life, then links
// and unlinks a project. Each write needs the revision that the previous answer returned.
TEST_P(AssetCatalogRoutesTest, EditsTrashFoldersAndProjectLinks) {
  const std::string id = Imported("a.png", "png", "image/png", "op-a");
  const std::string asset = "/api/v1/asset-catalog/assets/" + id;
  json detail = Call("GET", asset);
  ASSERT_EQ(detail["status"], 200) << detail.dump();
  // Read from the server instead of assumed, so the test does not depend on the number a new asset
  // starts with.
  const int64_t revision = detail["data"]["revision"];

  json renamed = Call("PATCH", asset,
                      R"({"operationId":"u","expectedRevision":)" + std::to_string(revision) +
                          R"(,"filename":"b.png"})");
  ASSERT_EQ(renamed["status"], 200) << renamed.dump();
  EXPECT_EQ(renamed["data"]["filename"], "b.png");
  // The rename answers a newer record, and the trash request must quote that revision, not the one
  // read at the start.
  const int64_t after_rename = renamed["data"]["revision"];
  // An undeclared field of the trash body is ignored.
  json trashed = Call("DELETE", asset,
                      R"({"operationId":"t","color":"red","expectedRevision":)" +
                          std::to_string(after_rename) + "}");
  ASSERT_EQ(trashed["status"], 200) << trashed.dump();
  EXPECT_EQ(trashed["data"]["status"], "trashed");
  // Quotes the revision from the trash answer, because trashing is itself a revisioned write.
  json restored = Call("POST", asset + "/restore",
                       R"({"operationId":"r","expectedRevision":)" +
                           std::to_string(int64_t{trashed["data"]["revision"]}) + "}");
  EXPECT_EQ(restored["status"], 200) << restored.dump();

  json folder = Call("POST", "/api/v1/asset-catalog/folders",
                     R"({"operationId":"op-f","parentId":"","name":"Cats"})");
  ASSERT_EQ(folder["status"], 200) << folder.dump();
  const std::string folder_id = folder["data"]["id"];
  json listed = Call("GET", "/api/v1/asset-catalog/folders");
  EXPECT_EQ(listed["data"]["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(Call("GET", "/api/v1/asset-catalog/layout")["status"], 200);
  // Nothing has touched the folder since it was created, so the revision from its creation still
  // holds.
  json deleted = Call("DELETE", "/api/v1/asset-catalog/folders/" + folder_id,
                      R"({"operationId":"d","expectedRevision":)" +
                          std::to_string(int64_t{folder["data"]["revision"]}) + "}");
  EXPECT_EQ(deleted["status"], 200) << deleted.dump();
  EXPECT_EQ(deleted["data"]["deleted"], true);

  // Three assets linked to a project answer three items, none marked added.
  const std::string second = Imported("c.png", "png2", "image/png", "op-c");
  const std::string third = Imported("d.png", "png3", "image/png", "op-d");
  // The ids are sent as first, second, third, which is why the check of items[1] below expects the
  // second.
  json used = Call("POST", "/api/v1/asset-catalog/use",
                   R"({"projectId":"active-db","assetIds":[")" + id + R"(",")" + second + R"(",")" +
                       third + R"("]})");
  ASSERT_EQ(used["status"], 200) << used.dump();
  ASSERT_EQ(used["data"]["items"].size(), 3u);
  for (const json& item : used["data"]["items"]) EXPECT_EQ(item["added"], false);
  EXPECT_EQ(used["data"]["items"][1]["sourceId"], second);
  // The first asset was trashed and restored above, so a count of three also shows that a restored
  // asset can be linked and listed again.
  json project_page = Call("GET", "/api/v1/asset-catalog/assets?projectId=active-db");
  EXPECT_EQ(project_page["data"]["items"].size(), 3u) << project_page.dump().substr(0, 300);

  json removed = Call("DELETE", asset + "/projects/active-db");
  EXPECT_EQ(removed["status"], 200) << removed.dump();
  EXPECT_EQ(removed["data"]["removed"], true);
  // The read-only guard stops the unlink of an older project before the handler.
  json guarded = Call("DELETE", asset + "/projects/legacy");
  EXPECT_EQ(guarded["status"], 403) << guarded.dump();
}

// Two accounts and the desktop view each own one folder. The table tries to reach across them, and
// the lists at the end show whether anything changed.
TEST_P(AssetCatalogRoutesTest, FoldersOfAnotherAccountAreMissingAndLeftAlone) {
  // Uses EXPECT because a lambda that returns a value cannot contain ASSERT, which returns
  // nothing.
  auto create = [&](const std::string& account, const std::string& op, const std::string& name) {
    json made = CallAs(account, "POST", "/api/v1/asset-catalog/folders",
                       R"({"operationId":")" + op + R"(","parentId":"","name":")" + name + "\"}");
    EXPECT_EQ(made["status"], 200) << made.dump();
    return made["data"];
  };
  const json theirs = create("acct-1", "op-theirs", "Theirs");
  const json mine = create("acct-2", "op-mine", "Mine");
  const json desktop = create("", "op-desktop", "Desktop");
  const std::string their_id = theirs["id"];
  const std::string my_id = mine["id"];
  // The folder's true revision goes into the forbidden requests, so their 404 cannot be a mistaken
  // answer to a stale revision.
  const std::string revision = std::to_string(int64_t{theirs["revision"]});
  const std::string folders = "/api/v1/asset-catalog/folders";
  // Has the form of a real folder id, so the request gets past any check of the form and fails
  // only because no such folder exists.
  const std::string unknown = "folder-00000000000000000000000000000000";

  struct Case {
    const char* what;
    std::string account;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // Order matters: the last row renames the acct-2 folder at revision 1, which succeeds only if
  // the refused rows before it left that revision alone. Another account's folder and an unknown
  // one must give the same 404, while a stale revision gives 409.
  const Case cases[] = {
      {"rename another account's folder", "acct-2", "PATCH", folders + "/" + their_id,
       R"({"operationId":"r1","expectedRevision":)" + revision + R"(,"name":"Taken"})", 404,
       "catalog record not found"},
      {"move another account's folder", "acct-2", "PATCH", folders + "/" + their_id,
       R"({"operationId":"r2","expectedRevision":)" + revision +
           R"(,"name":"Theirs","parentId":""})",
       404, "catalog record not found"},
      {"delete another account's folder", "acct-2", "DELETE", folders + "/" + their_id,
       R"({"operationId":"d1","expectedRevision":)" + revision + "}", 404,
       "catalog record not found"},
      {"rename an unknown folder", "acct-2", "PATCH", folders + "/" + unknown,
       R"({"operationId":"r3","expectedRevision":1,"name":"X"})", 404, "catalog record not found"},
      {"delete an unknown folder", "acct-2", "DELETE", folders + "/" + unknown,
       R"({"operationId":"d2","expectedRevision":1})", 404, "catalog record not found"},
      {"create below another account's folder", "acct-2", "POST", folders,
       R"({"operationId":"op-below","parentId":")" + their_id + R"(","name":"Below"})", 404,
       "catalog record not found"},
      {"move my folder below another account's", "acct-2", "PATCH", folders + "/" + my_id,
       R"({"operationId":"r4","expectedRevision":1,"name":"Mine","parentId":")" + their_id +
           R"("})",
       404, "catalog record not found"},
      {"rename my folder at a stale revision", "acct-2", "PATCH", folders + "/" + my_id,
       R"({"operationId":"r5","expectedRevision":7,"name":"Mine2"})", 409, "catalog conflict"},
      // Without an account the folder write keeps answering a missing folder as a conflict.
      {"desktop rename of an unknown folder", "", "PATCH", folders + "/" + unknown,
       R"({"operationId":"r6","expectedRevision":1,"name":"X"})", 409, "catalog conflict"},
      {"rename my folder", "acct-2", "PATCH", folders + "/" + my_id,
       R"({"operationId":"r7","expectedRevision":1,"name":"Mine2"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json answer = CallAs(c.account, c.method, c.path, c.body);
    // A successful answer carries data rather than an error, so only its status is checked here;
    // the new name is checked in the list below.
    if (c.status == 200) {
      EXPECT_EQ(answer["status"], 200) << answer.dump();
      continue;
    }
    ExpectError(answer, c.status, c.message);
  }

  // The other account's folder is exactly as it was; each account lists only its own.
  json their_list = CallAs("acct-1", "GET", folders);
  ASSERT_EQ(their_list["status"], 200) << their_list.dump();
  ASSERT_EQ(their_list["data"]["items"].size(), 1u) << their_list.dump();
  EXPECT_EQ(their_list["data"]["items"][0]["id"], their_id);
  EXPECT_EQ(their_list["data"]["items"][0]["name"], "Theirs");
  // The revision is compared as well as the name, to catch a write that changed the folder but
  // kept its name.
  EXPECT_EQ(their_list["data"]["items"][0]["revision"], theirs["revision"]);
  json my_list = CallAs("acct-2", "GET", folders);
  ASSERT_EQ(my_list["data"]["items"].size(), 1u) << my_list.dump();
  EXPECT_EQ(my_list["data"]["items"][0]["name"], "Mine2");
  // Without an account the list holds the desktop folder alone, not the folders of all accounts.
  json desktop_list = CallAs("", "GET", folders);
  ASSERT_EQ(desktop_list["data"]["items"].size(), 1u) << desktop_list.dump();
  EXPECT_EQ(desktop_list["data"]["items"][0]["id"], desktop["id"]);
}

// First compares a writable view with an older project, then serves the routes again with services
// taken away.
TEST_P(AssetCatalogRoutesTest, CapabilitiesFollowTheViewAndAMissingLibrary) {
  json library = Call("GET", "/api/v1/asset-catalog/capabilities");
  ASSERT_EQ(library["status"], 200) << library.dump();
  EXPECT_EQ(library["data"], (json{{"uploadEnabled", true}, {"editEnabled", true}}));
  // An older project still answers 200: what cannot be done is told by the two flags, not by an
  // error.
  json legacy = Call("GET", "/api/v1/asset-catalog/capabilities?projectId=legacy");
  ASSERT_EQ(legacy["status"], 200) << legacy.dump();
  EXPECT_EQ(legacy["data"], (json{{"uploadEnabled", false}, {"editEnabled", false}}));

  // The server that is running keeps its own pointer to the library, so clearing this one shows
  // only after Serve.
  services_.library = nullptr;
  Serve();
  EXPECT_EQ(Call("GET", "/api/v1/asset-catalog/capabilities")["data"],
            (json{{"uploadEnabled", false}, {"editEnabled", false}}));
  // Without a library the content route answers 503 and its own message, whereas the list below
  // answers 404.
  ExpectError(Call("GET", "/api/v1/asset-catalog/assets/x/content"), 503,
              kLibraryUnavailableMessage);
  ExpectError(Call("GET", "/api/v1/asset-catalog/assets"), 404, "catalog record not found");
  ExpectError(Call("POST", "/api/v1/asset-catalog/folders", R"({"name":"x"})"), 503,
              domain::ErrAssetLibraryReadOnly.Message());
  // Use looks for this service before it decodes the body, so the empty object is never judged and
  // the 503 message is certain.
  services_.asset_use = nullptr;
  Serve();
  ExpectError(Call("POST", "/api/v1/asset-catalog/use", "{}"), 503, kAssetUseUnavailableMessage);
}

// Replaces the reopen service with a local function, which shows the directory the route passes on
// and how its result and its error are answered.
TEST_P(AssetCatalogRoutesTest, ReopenAnswersTheRegisteredProject) {
  std::string asked;
  // asked is captured by reference, so no reopen request may be sent once this test body has
  // ended.
  services_.reopen = [&asked](
                         const Context&,
                         std::string_view dir) -> Result<service::projects::ProjectReopenResult> {
    asked = std::string(dir);
    // The route refuses only blank directories and control bytes; a relative path gets through to
    // the service, whose error then becomes the 400 below.
    if (dir.empty() || dir[0] != '/') return domain::ErrInvalidCatalogData;
    service::projects::ProjectReopenResult result;
    result.project.id = "reopened";
    return result;
  };
  Serve();
  json reopened = Call("POST", "/api/v1/projects/reopen", R"({"directory":"/videos/a"})");
  ASSERT_EQ(reopened["status"], 200) << reopened.dump();
  EXPECT_EQ(asked, "/videos/a");
  EXPECT_EQ(reopened["data"]["project"]["id"], "reopened");
  // The function leaves this part of its result at the default, so the zero shows that the field
  // is written out even when nothing was set.
  EXPECT_EQ(reopened["data"]["assets"]["records"], 0);
  ExpectError(Call("POST", "/api/v1/projects/reopen", R"({"directory":"relative"})"), 400,
              "invalid catalog data");
}

// With remote storage the content route sends no bytes itself but redirects to the store, and the
// test follows the redirect by hand to check both halves.
TEST_P(AssetCatalogRoutesTest, CloudContentRedirectsToASignedAddress) {
  if (GetParam() == TestEngine::kPostgres) GTEST_SKIP() << "the store is the engine's peer";
  testsupport::TempDir data{"pluvo-s3-routes"};
  Result<std::unique_ptr<service::assetstorage::testing::S3rverPeer>> peer =
      service::assetstorage::testing::S3rverPeer::Start(data.path(), "pluvo");
  PLUVO_ASSERT_OK(peer);
  // Changes the library that the routes already hold, so Serve is not needed. It has to come
  // before the import, which is to be stored remotely.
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
  const std::string id = Imported("notes.txt", "cloud notes", "text/plain", "op-s3");
  ASSERT_FALSE(id.empty());

  httplib::Result res = client_->Get("/api/v1/asset-catalog/assets/" + id + "/content");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 307);
  // A signed address is valid for a limited time, so a stored redirect could lead to one that no
  // longer works.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, no-store");
  const std::string location = res->get_header_value("Location");
  // Must be fatal: the substr below relies on the address beginning with the store's endpoint.
  ASSERT_THAT(location, ::testing::StartsWith((*peer)->Endpoint() + "/pluvo/assets/"));
  // The signed address answers the bytes with the type and disposition the route chose.
  httplib::Client store((*peer)->Endpoint());
  // The client already knows the endpoint, so only the rest is requested: the path with the
  // signature in its query.
  httplib::Result fetched = store.Get(location.substr((*peer)->Endpoint().size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200) << fetched->body;
  EXPECT_EQ(fetched->body, "cloud notes");
}

// Every test above runs once for each engine in kEngines; the two that do not depend on the engine
// skip PostgreSQL themselves.
INSTANTIATE_TEST_SUITE_P(Engines, AssetCatalogRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::assets
