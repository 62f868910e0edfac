// The browser hand-over routes over loopback HTTP with the real download service and a
// recording importer: the transfer form's rules, the destination body, the error
// statuses, and an upload that ends imported.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/assets/browser_downloads.h"
#include "services/server/internal/http/assets/routes.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::assets {
namespace {

namespace bd = service::browserdownload;
using nlohmann::json;

// The tests can share this id because each one gets a fresh fixture with its own directory and
// service.
constexpr char kTransferID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The boundary must match the "--xb" that FilePart and TextPart write and the closing "--xb--"
// that Transfer appends.
constexpr char kBoundary[] = "multipart/form-data; boundary=xb";

// Stands in for the media library: it never touches the reader and answers a fixed id, which the
// listing test later expects as assetId.
class CountingImporter final : public bd::Importer {
 public:
  Result<service::media::MediaAsset> SaveReaderWithOptions(
      const Context&, service::assetstorage::Reader&, std::string_view kind, std::string_view,
      std::string_view, const service::media::MediaAssetSaveOptions& options) const override {
    return service::media::MediaAsset{
        .id = "asset-1", .kind = std::string(kind), .filename = options.filename};
  }
};

// Builds one part with its trailing line break but without the closing delimiter, so parts can be
// joined by plain concatenation. Field and name go into the header unescaped and must not contain
// quotes or line breaks.
std::string FilePart(const std::string& field, const std::string& name, const std::string& type,
                     const std::string& data) {
  return "--xb\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

// A file that cannot be opened reads as an empty string, so a missing blob shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TextPart(const std::string& field, const std::string& value) {
  return "--xb\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}

// Runs the real routes and service against a temporary store, one per test. Members are destroyed
// in reverse order: the client goes first, then the server, then the fixture's hold on the
// service, and the directory last, so the store outlives the server that writes to it.
class BrowserDownloadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<bd::Service>> opened =
        bd::Service::Open(dir_.Join("desktop-transfers"), std::make_shared<CountingImporter>(),
                          [](const Context&, std::string_view project) {
                            // The project check knows one refused name: "trashed" gives the
                            // not-found error, which the routes answer with 404; every other
                            // project is accepted.
                            return project == "trashed" ? bd::ErrBrowserTransferNotFound : Error();
                          });
    PLUVO_ASSERT_OK(opened);
    service_ = std::move(opened).value();
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewBrowserDownloads(service_)));
    httpserver::Router router;
    routes::Register(router, handlers);
    // Registration reports its faults through the router, so they are checked before a server is
    // started on it.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::string& type = "application/json") {
    // Any method other than PUT, POST or GET is sent as DELETE, and the body and type are then
    // ignored.
    httplib::Result res = method == "PUT"    ? client_->Put(path, body, type.c_str())
                          : method == "POST" ? client_->Post(path, body, type.c_str())
                          : method == "GET"  ? client_->Get(path)
                                             : client_->Delete(path);
    // Without an answer the test is marked failed but goes on: status 0 and a null body make the
    // caller's own expectations fail as well.
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {0, json()};
    }
    // Parsing without exceptions turns a body that is not JSON into a discarded value here.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Adds the closing delimiter and always uses kTransferID, so repeated calls within a test
  // compete for the same id.
  std::pair<int, json> Transfer(const std::string& parts) {
    return Call("PUT", std::string("/api/v1/desktop-transfers/") + kTransferID,
                parts + "--xb--\r\n", kBoundary);
  }

  // The store's files, sorted.
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("desktop-transfers"))) {
      names.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order. Sorted, the blob comes before journal.json, since
    // its name starts with '0'.
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<bd::Service> service_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Sends each faulty form in turn to the same id, then a good one. Every refusal must therefore
// release the id, or the next case would meet a conflict instead of its own fault.
TEST_F(BrowserDownloadRoutesTest, TransferFormRules) {
  const std::string png = FilePart("file", "a.png", "image/png", "\x89PNG\r\n\x1a\nrest");
  struct Case {
    std::string name;
    std::string parts;
    int status;
    std::string message;
  };
  const std::string exactly = "exactly one file and optional sourceUrl are required";
  // The first four cases are stopped by the handler's form checks. The last two have a well-formed
  // form and are refused by the service, which is why their messages begin with "invalid browser
  // transfer".
  const Case cases[] = {
      {"two files", png + FilePart("file", "b.png", "image/png", "x"), 400, exactly},
      {"file under another name", FilePart("upload", "a.png", "image/png", "x"), 400, exactly},
      {"two source values",
       png + TextPart("sourceUrl", "https://a/") + TextPart("sourceUrl", "https://b/"), 400,
       exactly},
      {"extra text field", png + TextPart("note", "x"), 400, "unsupported transfer field"},
      {"empty file", FilePart("file", "a.png", "image/png", ""), 400,
       "invalid browser transfer: 文件不能为空且不能超过 2 GiB。"},
      {"ftp source", png + TextPart("sourceUrl", "ftp://h/x"), 400, "invalid browser transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Transfer(c.parts);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["message"], c.message);
  }
  // A body that is no multipart form fails in the form reader, ahead of the checks on parts and
  // fields.
  auto [bad_status, bad] = Call("PUT", std::string("/api/v1/desktop-transfers/") + kTransferID,
                                "not a form", "text/plain");
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["message"], "invalid or oversized transfer file");

  // The size is 12 because the data is the 8-byte PNG signature followed by the 4 bytes of "rest".
  auto [status, body] = Transfer(png + TextPart("sourceUrl", "https://example.com/a.png"));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(
      body["data"],
      json({{"id", kTransferID}, {"filename", "a.png"}, {"mimeType", "image/png"}, {"size", 12}}));
  auto [again, same] = Transfer(png + TextPart("sourceUrl", "https://example.com/a.png"));
  EXPECT_EQ(again, 200) << "the same file again answers the stored transfer";
  // Leaving sourceUrl out counts as a different source, so even identical bytes conflict with the
  // stored transfer.
  auto [other, conflict] = Transfer(png);
  EXPECT_EQ(other, 409) << "another source address for the same id";
}

TEST_F(BrowserDownloadRoutesTest, ASourceAfterTheFileIsStoredInOnePass) {
  // The file part is written nowhere but beside the blobs: with no usable temporary
  // directory the transfer still succeeds.
  const char* old = ::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string old_tmpdir = old ? old : "";
  ::setenv("TMPDIR", dir_.Join("no-such-dir").c_str(), 1);
  // The 8-byte signature plus 3 MiB of filler makes 3145736 bytes.
  const std::string data = "\x89PNG\r\n\x1a\n" + std::string(3 << 20, 'p');
  auto [status, body] = Transfer(FilePart("file", "a.png", "image/png", data) +
                                 TextPart("sourceUrl", "https://example.com/a.png"));
  // Restored before the first ASSERT, which leaves the test on failure and would otherwise carry
  // the broken directory into later tests in this process.
  old_tmpdir.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["size"], data.size());

  const std::string store = dir_.Join("desktop-transfers");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(ReadFile(store + "/" + kTransferID + ".blob") == data);
  const json journal = json::parse(ReadFile(store + "/journal.json"));
  const json& entry = journal["entries"][kTransferID];
  EXPECT_EQ(entry["sourceUrl"], "https://example.com/a.png") << journal.dump();
  EXPECT_EQ(entry["sha256"], crypto::Sha256Hex(data));
  // The exact list also proves that the staging file is gone after the commit.
  EXPECT_EQ(StoreFiles(),
            (std::vector<std::string>{std::string(kTransferID) + ".blob", "journal.json"}));
}

// Covers both ways an upload can end without a commit: a form refused after its file was staged,
// and a connection that drops in the middle of the file.
TEST_F(BrowserDownloadRoutesTest, ACutOrRefusedTransferLeavesNothing) {
  const std::string png = FilePart("file", "a.png", "image/png", "\x89PNG\r\n\x1a\nrest");
  // Refused once the file part is in: by a later field, and by a second file.
  EXPECT_EQ(Transfer(png + TextPart("note", "x")).first, 400);
  EXPECT_EQ(Transfer(png + FilePart("file", "b.png", "image/png", "x")).first, 400);
  // Not even journal.json exists yet: a refused transfer records nothing.
  EXPECT_TRUE(StoreFiles().empty());

  // A client that leaves half way through its file.
  {
    httpserver::testing::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    const std::string part = FilePart("file", "a.png", "image/png", std::string(1 << 20, 'c'));
    // Content-Length announces the whole form, the extra 8 bytes being the closing "--xb--" with
    // its line break. As only half of the part is sent, the server is still waiting for data when
    // the connection closes.
    const std::string head = std::string("PUT /api/v1/desktop-transfers/") + kTransferID +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kBoundary +
                             "\r\nContent-Length: " + std::to_string(part.size() + 8) + "\r\n\r\n";
    ASSERT_TRUE(client.Send(head + part.substr(0, part.size() / 2)));
    client.Close();
  }
  // Once the server has seen the client go, the id is free again and nothing stayed.
  int status = 0;
  // Until the server notices the disconnect, the cut upload still holds the id and a new one gets
  // 409. The loop stops at the first other status, so a successful transfer is not sent twice, and
  // the check below tells success from another failure.
  EXPECT_TRUE(testsupport::Eventually([&] {
    status = Transfer(png).first;
    return status != 409;
  }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(StoreFiles(),
            (std::vector<std::string>{std::string(kTransferID) + ".blob", "journal.json"}));
}

// Follows one id through its whole life, so the order of the calls matters: the destination is set
// before the file arrives, then come the import, the listing and the retry.
TEST_F(BrowserDownloadRoutesTest, DestinationsListsRetriesAndDeletes) {
  const std::string path = std::string("/api/v1/browser-downloads/") + kTransferID;
  // One body for each way decoding can fail: empty, wrong type, unknown key, and too long, where
  // 5000 letters and 16 bytes of JSON make 5016, over the 4096 limit.
  for (const std::string& body :
       {std::string(""), std::string("{\"projectId\":1}"), std::string("{\"unknown\":true}"),
        "{\"projectId\":\"" + std::string(5000, 'p') + "\"}"}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto [status, answer] = Call("PUT", path, body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["message"], "invalid destination");
  }
  auto [trashed, gone] = Call("PUT", path, R"({"projectId":"trashed"})");
  EXPECT_EQ(trashed, 404);
  EXPECT_EQ(gone["message"], "browser transfer not found");
  auto [untargeted, invalid] =
      Call("PUT", path, R"({"target":{"documentId":"d","sectionId":"s"}})");
  EXPECT_EQ(untargeted, 400);

  // The refused calls above must not have bound the id, or this first valid destination would not
  // be accepted. No file has been uploaded yet, so the download waits as pending.
  auto [prepared, download] = Call("PUT", path, R"({"projectId":"p1"})");
  ASSERT_EQ(prepared, 200) << download.dump();
  EXPECT_EQ(download["data"]["status"], "pending");
  EXPECT_EQ(download["data"]["projectId"], "p1");
  // Once bound to p1, the id cannot be moved to another project.
  auto [moved, conflict] = Call("PUT", path, R"({"projectId":"p2"})");
  EXPECT_EQ(moved, 409);

  // Transfer returns a status and not an Error, so the status is turned into one for the macro,
  // which ends the test if the upload failed.
  PLUVO_ASSERT_OK(Transfer(FilePart("file", "a.png", "image/png", "\x89PNG\r\n\x1a\nrest")).first ==
                          200
                      ? Error()
                      : Error("transfer refused"));
  // The test runs the import step itself, so the listing below can expect "completed" without
  // polling.
  EXPECT_TRUE(service_->ImportNext(Context()));
  auto [listed, list] = Call("GET", "/api/v1/browser-downloads");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(list["data"]["downloads"].size(), 1u);
  EXPECT_EQ(list["data"]["downloads"][0]["status"], "completed");
  EXPECT_EQ(list["data"]["downloads"][0]["assetId"], "asset-1");
  EXPECT_EQ(list["data"]["lastProjectId"], "p1");
  // Retrying a finished download succeeds and leaves it completed instead of queueing it again.
  auto [retried, same] = Call("POST", path + "/import");
  EXPECT_EQ(retried, 200);
  EXPECT_EQ(same["data"]["status"], "completed");

  // An id the service has not seen: retrying it is an error, yet deleting it succeeds. The delete
  // is remembered, so the later PUT is refused.
  const std::string never = "/api/v1/browser-downloads/11111111-2222-3333-4444-555555555555";
  auto [unknown, missing] = Call("POST", never + "/import");
  EXPECT_EQ(unknown, 404);
  EXPECT_EQ(missing["message"], "browser transfer not found");
  auto [deleted, answer] = Call("DELETE", never);
  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(answer["data"], json({{"deleted", true}}));
  auto [empty_status, empty] = Call("PUT", never, "{}");
  EXPECT_EQ(empty_status, 404) << "a deleted id stays deleted";

  // Needs another unused id, because the one above is now refused. With no project given, the
  // answer omits projectId altogether.
  auto [fresh_status, fresh] =
      Call("PUT", "/api/v1/browser-downloads/22222222-2222-3333-4444-555555555555", "{}");
  EXPECT_EQ(fresh_status, 200) << "an empty object prepares a download without a project";
  EXPECT_FALSE(fresh["data"].contains("projectId"));
}

}  // namespace
}  // namespace pluvo::http::assets
