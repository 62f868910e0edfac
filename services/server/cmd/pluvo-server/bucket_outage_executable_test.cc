// A hosted web target whose object store goes away, through the real executable: the store is
// reached through a loopback relay the test closes and opens again. An import while the store
// is away is refused as a dependency that is away (503 with Retry-After, in words a user can
// read), keeps nothing, and the same operation resent once the store is back completes once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/url.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "services/server/cmd/pluvo-server/testing/tcp_relay.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::bucket_outage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::TcpRelay;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;

constexpr char kCookie[] = "s=ada-bucket-outage";

class BucketOutageTest : public WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    ::pluvo::commercialruntime::account::testing::ServeBrowserSessions(business_,
                                                                       {{kCookie, "user-ada"}});
    StartStandIns("pluvo-bucket-outage");
    Result<URL> store = ParseURL(s3_->Endpoint());
    ASSERT_TRUE(store.ok());
    relay_ = std::make_unique<TcpRelay>(pluvo::cmd::testing::ServerPort(*store), /*open=*/true);
    asset_endpoint_ = "http://127.0.0.1:" + std::to_string(relay_->port());
  }

  // A library import of bytes for project under operation.
  WebAnswer Import(const std::string& project, const std::string& operation,
                   const std::string& bytes) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(120, 0);
    httplib::Result res =
        client.Post("/api/v1/asset-catalog/imports?projectId=" + project, {{"Cookie", kCookie}},
                    {{"operationId", operation, "", ""}, {"file", bytes, "still.png", "image/png"}});
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false), res->body,
            res->get_header_value("Retry-After")};
  }

  // The ids of the project's library assets.
  std::vector<std::string> AssetIDs(const std::string& project) {
    WebAnswer listed = SettledAssets(port_, project, kCookie);
    std::vector<std::string> ids;
    const std::string text = listed.raw;
    for (size_t at = text.find("\"id\":\""); at != std::string::npos;
         at = text.find("\"id\":\"", at + 1)) {
      const size_t start = at + 6;
      ids.push_back(text.substr(start, text.find('"', start) - start));
    }
    return ids;
  }

  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(BucketOutageTest, AnImportWhileTheStoreIsAwayIsRefusedAndCompletesOnceResent) {
  Child child({"--workspace", Workspace()}, WebEnv());
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  WebAnswer created = Call("POST", "/api/v1/projects", kCookie, {{"name", "雨夜"}});
  ASSERT_EQ(created.status, 200) << created.raw << child.Stderr();
  const std::string project = created.body["data"].value("id", "");

  const std::string first = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01');
  const std::string second = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x02');
  WebAnswer before = Import(project, "import-before", first);
  ASSERT_EQ(before.status, 200) << before.raw << child.Stderr();
  const std::string kept = before.body["data"].value("id", "");
  ASSERT_FALSE(kept.empty()) << before.raw;

  relay_->Close();
  // Each try is refused as a dependency that is away, never as the server's own failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    WebAnswer away = Import(project, "import-during", second);
    ASSERT_EQ(away.status, 503) << away.raw << child.Stderr();
    EXPECT_FALSE(away.retry_after.empty()) << away.raw;
    const std::string message = away.body.value("message", "");
    EXPECT_NE(message, "internal error") << away.raw;
    EXPECT_NE(message.find(" / "), std::string::npos) << "in both languages: " << away.raw;
  }
  EXPECT_TRUE(child.Alive());

  relay_->Open();
  WebAnswer resent = Import(project, "import-during", second);
  ASSERT_EQ(resent.status, 200) << resent.raw << child.Stderr();
  const std::string added = resent.body["data"].value("id", "");
  ASSERT_FALSE(added.empty()) << resent.raw;
  WebAnswer again = Import(project, "import-during", second);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["data"].value("id", ""), added) << "one operation, one asset";

  // The library holds the asset from before the outage and the resent one, each once.
  const std::vector<std::string> ids = AssetIDs(project);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kept), 1) << ::testing::PrintToString(ids);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), added), 1) << ::testing::PrintToString(ids);
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::bucket_outage
