// Drives the storage settings and browser bookmark routes of the real executable over
// loopback HTTP: the first inventory pending and sized later by the running maintenance
// loop, a preview refused and a plan cleaned once, and the seeded bookmark bar.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// Runs each test against a server child of its own, whose port comes from the child's banner.
// Request opens a new client for every call and reduces the reply to a status and a parsed body,
// so the tests compare only those two. The server keeps its state between calls and the steps
// build on each other: the first inventory has to be read before the loop has sized it, and a
// cleanup needs the id its preview returned.
struct StorageAnswer {
  int status = 0;
  json body;
};

// Only POST sends the body, and any method other than POST and DELETE goes out as a GET. Parsing
// runs without exceptions, so a body that is not JSON becomes a discarded value and its status can
// still be checked.
StorageAnswer Request(int port, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result res = [&] {
    if (method == "POST") return client.Post(path, body, "application/json");
    if (method == "DELETE") return client.Delete(path);
    return client.Get(path);
  }();
  // Without an HTTP answer the status stays 0 and the body null, which no expected status matches.
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

class StorageServeTest : public ServeTest {
 protected:
  // Nothing is asserted here, so each test first checks that port_ is above 0 before it sends a
  // request.
  void SetUp() override {
    ServeTest::SetUp();
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    // SIGINT has to end the child with exit code 0 within 10 seconds, so a bad shutdown fails a
    // test whose own checks passed.
    if (child_) {
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(StorageServeTest, TheInventoryIsPendingFirstAndSizedByTheLoopAndAPlanIsCleanedOnce) {
  ASSERT_GT(port_, 0);
  StorageAnswer first = Request(port_, "GET", "/api/v1/settings/storage");
  ASSERT_EQ(first.status, 200) << first.body.dump() << child_->Stderr();
  EXPECT_TRUE(first.body["data"]["refreshing"].get<bool>());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(first.body["data"]["categories"].empty());
  for (const json& c : first.body["data"]["categories"]) {
    EXPECT_TRUE(c["pending"].get<bool>()) << c.dump();
  }

  json later;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    later = Request(port_, "GET", "/api/v1/settings/storage").body;
    // After a failed request the body is null and indexing it gives null again, which does not
    // equal false, so polling goes on.
    return later["data"]["refreshing"] == false;
  })) << later.dump();
  for (const json& c : later["data"]["categories"]) {
    EXPECT_FALSE(c["pending"].get<bool>()) << c.dump();
  }
  // The databases and the running instance's log exist, so they have a size.
  EXPECT_GT(later["data"]["categories"][1]["bytes"].get<int64_t>(), 0) << later.dump();
  EXPECT_GT(later["data"]["categories"][3]["files"].get<int64_t>(), 0) << later.dump();

  // A present but empty value is refused just like an unknown word.
  for (const char* bad : {"?refresh=maybe", "?refresh="}) {
    SCOPED_TRACE(bad);
    StorageAnswer refused = Request(port_, "GET", std::string("/api/v1/settings/storage") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "invalid refresh value");
  }

  StorageAnswer refused =
      Request(port_, "POST", "/api/v1/settings/storage/preview", R"({"categories":["workspace"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"], "category cannot be cleaned: workspace");

  StorageAnswer plan = Request(port_, "POST", "/api/v1/settings/storage/preview",
                               R"({"categories":["image-thumbnails"]})");
  ASSERT_EQ(plan.status, 200) << plan.body.dump();
  EXPECT_EQ(plan.body["data"]["categories"], json::array({"image-thumbnails"}));
  // The same body is posted twice: the first cleanup uses up the preview id, so the second gets
  // 409.
  const std::string cleanup = json{{"previewId", plan.body["data"]["id"]}}.dump();
  StorageAnswer cleaned = Request(port_, "POST", "/api/v1/settings/storage/cleanup", cleanup);
  EXPECT_EQ(cleaned.status, 200) << cleaned.body.dump();
  StorageAnswer again = Request(port_, "POST", "/api/v1/settings/storage/cleanup", cleanup);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["message"], "cleanup preview expired or does not belong to this workspace");

  // A diagnostics cleanup leaves the running instance's logs alone.
  StorageAnswer logs = Request(port_, "POST", "/api/v1/settings/storage/preview",
                               R"({"categories":["diagnostics"]})");
  ASSERT_EQ(logs.status, 200) << logs.body.dump();
  StorageAnswer kept = Request(port_, "POST", "/api/v1/settings/storage/cleanup",
                               json{{"previewId", logs.body["data"]["id"]}}.dump());
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body["data"]["removedFiles"], 0) << kept.body.dump();
}

TEST_F(StorageServeTest, TheBookmarkBarIsSeededOnceAndKeepsOneBookmarkPerAddress) {
  ASSERT_GT(port_, 0);
  StorageAnswer first = Request(port_, "GET", "/api/v1/browser-bookmarks");
  ASSERT_EQ(first.status, 200) << first.body.dump() << child_->Stderr();
  const json bookmarks = first.body["data"]["bookmarks"];
  // This has to stop the test on a mismatch, because bookmarks[4] is read below.
  ASSERT_EQ(bookmarks.size(), 6u);
  for (size_t i = 0; i < bookmarks.size(); ++i) EXPECT_EQ(bookmarks[i]["sortOrder"], i);

  const std::string removed = bookmarks[4]["id"];
  EXPECT_EQ(Request(port_, "DELETE", "/api/v1/browser-bookmarks/" + removed).status, 200);
  json after = Request(port_, "GET", "/api/v1/browser-bookmarks").body["data"]["bookmarks"];
  ASSERT_EQ(after.size(), 5u);
  for (const json& b : after) EXPECT_NE(b["id"], removed);

  const std::string save = R"({"title":"Example","url":"HTTPS://Example.COM:443"})";
  for (int i = 0; i < 2; ++i) {
    StorageAnswer saved = Request(port_, "POST", "/api/v1/browser-bookmarks", save);
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    EXPECT_EQ(saved.body["data"]["url"], "https://example.com/");
  }
  json now = Request(port_, "GET", "/api/v1/browser-bookmarks").body["data"]["bookmarks"];
  int examples = 0;
  for (const json& b : now) examples += b["url"] == "https://example.com/" ? 1 : 0;
  EXPECT_EQ(examples, 1);
  // Six seeded, less one removed, plus one saved gives 6; a second entry for the repeated save
  // would make it 7.
  EXPECT_EQ(now.size(), 6u);
}

}  // namespace
