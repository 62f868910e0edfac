// The storage settings routes over loopback HTTP with the real storage service: the
// inventory's refresh values, previews refused and planned, a cleanup used once, and the
// answers without a service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/storage/routes.h"
#include "services/server/internal/http/storage/storage.h"

namespace pluvo::http::storage {
namespace {

using nlohmann::json;

// Runs the full route table on a loopback server, with a storage service whose workspace is a
// temporary directory.
class StorageRoutesTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new server and a client for its port replace the
  // earlier pair, and service_ follows, so it is always the service behind the current routes.
  void Serve(std::shared_ptr<service::storage::Service> service) {
    service_ = std::move(service);
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewStorage(service_)));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void SetUp() override {
    // Resolves symbolic links in the temporary path, so that root_ can be compared with the
    // workspaceRoot in the answer.
    root_ = std::filesystem::canonical(dir_.path()).string();
    Serve(std::make_shared<service::storage::Service>(
        service::storage::Options{.workspace_root = root_}));
  }

  // Returns the status and the parsed body. A missing answer records a failure and gives status 0
  // with a null body; a body that is not JSON gives a discarded value instead of an exception.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    // The body is sent with POST only; for other methods the call is a GET and the body is
    // ignored.
    httplib::Result res =
        method == "POST" ? client_->Post(path, body, "application/json") : client_->Get(path);
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {0, json()};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Members are destroyed in reverse order, so the client and server go before the service, and
  // the directory goes last.
  testsupport::TempDir dir_;
  std::string root_;
  std::shared_ptr<service::storage::Service> service_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StorageRoutesTest, TheInventoryAcceptsOnlyBooleanRefreshValues) {
  auto [status, body] = Call("GET", "/api/v1/settings/storage");
  ASSERT_EQ(status, 200) << body.dump();
  // The first request already reports a scan under way although it did not ask for a refresh: the
  // workspace category is pending and has no scannedAt yet.
  EXPECT_TRUE(body["data"]["refreshing"].get<bool>());
  EXPECT_EQ(body["data"]["workspaceRoot"], root_);
  ASSERT_EQ(body["data"]["categories"].size(), 6u);
  EXPECT_EQ(body["data"]["categories"][0]["id"], "workspace");
  EXPECT_TRUE(body["data"]["categories"][0]["pending"].get<bool>());
  EXPECT_FALSE(body["data"]["categories"][0].contains("scannedAt"));

  // With a repeated parameter the first value decides: "refresh=T&refresh=" passes here, while
  // "refresh=&refresh=true" is refused below. Unrelated parameters do not matter.
  for (const char* ok : {"refresh=1", "refresh=t", "refresh=TRUE", "refresh=False", "refresh=0",
                         "refresh=T&refresh=", "other=&refresh=true", "other="}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(Call("GET", std::string("/api/v1/settings/storage?") + ok).first, 200);
  }
  // "refresh=%20true" decodes to a value with a leading space, which is not trimmed before
  // parsing.
  for (const char* bad : {"refresh=maybe", "refresh=yes", "refresh=tRUE", "refresh=", "refresh",
                          "refresh=&refresh=true", "refresh=%20true"}) {
    SCOPED_TRACE(bad);
    auto [code, answer] = Call("GET", std::string("/api/v1/settings/storage?") + bad);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(answer["message"], "invalid refresh value");
  }

  // Closing the inventory makes the next inspection fail, which is how the 500 answer is reached.
  service_->CloseInventory();
  auto [closed, failed] = Call("GET", "/api/v1/settings/storage");
  EXPECT_EQ(closed, 500);
  EXPECT_EQ(failed["message"], "storage inspection failed");
}

TEST_F(StorageRoutesTest, APreviewIsCleanedOnce) {
  const std::string poster = root_ + "/.quorvel-pluvo/cache/media-posters/a1.poster.jpg";
  std::filesystem::create_directories(std::filesystem::path(poster).parent_path());
  // The temporary stream is closed at the end of this statement, so the four bytes are in the file
  // before the preview counts them.
  std::ofstream(poster) << "jpeg";

  // Well-formed bodies that the service itself turns down; its text reaches the client as the
  // message.
  const struct {
    const char* body;
    const char* message;
  } refused[] = {
      {R"({"categories":["workspace"]})", "category cannot be cleaned: workspace"},
      {R"({"categories":[]})", "select a cache or diagnostic category"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto [code, answer] = Call("POST", "/api/v1/settings/storage/preview", r.body);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(answer["message"], r.message);
  }
  auto [unknown_field, _] =
      Call("POST", "/api/v1/settings/storage/preview", R"({"categories":[],"budget":1})");
  EXPECT_EQ(unknown_field, 400);

  auto [planned, plan] =
      Call("POST", "/api/v1/settings/storage/preview", R"({"categories":["media-posters"]})");
  ASSERT_EQ(planned, 200) << plan.dump();
  // One poster of four bytes is the whole plan.
  EXPECT_EQ(plan["data"]["files"], 1);
  EXPECT_EQ(plan["data"]["bytes"], 4);
  // The cleanup names only the plan's id; the categories are not sent again.
  const std::string cleanup = json{{"previewId", plan["data"]["id"]}}.dump();

  auto [cleaned, result] = Call("POST", "/api/v1/settings/storage/cleanup", cleanup);
  ASSERT_EQ(cleaned, 200) << result.dump();
  EXPECT_EQ(result["data"]["removedFiles"], 1);
  EXPECT_EQ(result["data"]["reasons"], json::array());
  EXPECT_FALSE(std::filesystem::exists(poster));

  // The first cleanup used the plan up, so the identical body now answers 409.
  auto [again, expired] = Call("POST", "/api/v1/settings/storage/cleanup", cleanup);
  EXPECT_EQ(again, 409);
  EXPECT_EQ(expired["message"], "cleanup preview expired or does not belong to this workspace");
  // A truncated body fails in decoding with 400, before any preview is looked up.
  EXPECT_EQ(Call("POST", "/api/v1/settings/storage/cleanup", "{").first, 400);
}

TEST_F(StorageRoutesTest, WithoutAServiceEveryRouteIsUnavailable) {
  // Replaces the server that SetUp started with one whose handler group holds a null service.
  Serve(nullptr);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/settings/storage"},
           {"POST", "/api/v1/settings/storage/preview"},
           {"POST", "/api/v1/settings/storage/cleanup"}}) {
    SCOPED_TRACE(path);
    // "{}" would decode, but the service check comes before the body is read, so both POST routes
    // answer 503 too.
    auto [code, answer] = Call(method, path, "{}");
    EXPECT_EQ(code, 503);
    EXPECT_EQ(answer["message"], "storage unavailable");
  }
}

}  // namespace
}  // namespace pluvo::http::storage
