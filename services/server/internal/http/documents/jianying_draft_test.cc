// The JianYing draft route over the export service with in-memory stores: the answer's
// fields, the optional body, and the status of every kind of failure.
#include "services/server/internal/http/documents/jianying_draft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/documents/jianying_draft_routes.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/draftexport/stores_testing.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::http::documents {
namespace {

namespace drafts = service::draftexport;
using nlohmann::json;

// Every file is one second of 640 x 360.
class OneSecondReader final : public jianyingdraft::MetadataReader {
 public:
  // Never opens the file, so the one-letter text that SetUp writes passes as a video; the duration
  // is in microseconds, and 1000000 comes back as durationMicros in the first test.
  Result<jianyingdraft::VideoMetadata> Probe(const Context&, const std::string&) const override {
    return jianyingdraft::VideoMetadata{1000000, 640, 360};
  }
};

// SetUp only fills the stores. A test has to call Serve before Post, because client_ is null until
// then.
class JianyingDraftRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Join("a.mp4")) << "a";
    media_->Put({.id = "a", .kind = "video", .project_id = "p1"}, dir_.Join("a.mp4"));
    // Points at the same file as asset a, so the "image" episode can fail only on the asset's kind
    // and not on a missing file.
    media_->Put({.id = "img", .kind = "image", .project_id = "p1"}, dir_.Join("a.mp4"));
    // Stops in the middle of the videoUrl string: each Save below appends the URL, the closing
    // quote and the closing brackets.
    const std::string clip = R"({"start":0,"end":1,"status":"ready","videoUrl":")";
    // One ready clip and one pending clip give the shotCount of 1 and the skippedCount of 1
    // expected later.
    timelines_->Save("ep", R"({"title":"第一集","tracks":[{"type":"video","clips":[)" + clip +
                               R"(/api/v1/media-assets/a/content"},{"status":"pending"}]}]})");
    timelines_->Save("files",
                     R"({"tracks":[{"type":"video","clips":[)" + clip + R"(/files/abc.mp4"}]}]})");
    timelines_->Save("image", R"({"tracks":[{"type":"video","clips":[)" + clip +
                                  R"(/api/v1/media-assets/img/content"}]}]})");
    timelines_->Save("empty", R"({"tracks":[]})");
    // An object where "empty" has an array: the saved state itself is unreadable, so the answer is
    // a 500 and not the 400 of a timeline without videos.
    timelines_->Save("broken", R"({"tracks":{}})");
  }

  // Can run more than once in a test, each time replacing the server but keeping the timelines and
  // media. A null settings pointer builds the service without a settings store.
  void Serve(std::shared_ptr<const drafts::SettingsStore> settings) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(
        JianyingDraftRoutes(NewJianyingDraft(std::make_shared<drafts::Service>(
            timelines_, media_, std::move(settings), std::make_shared<OneSecondReader>()))));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    // The old client goes before the server it points at is replaced; the new one can be made only
    // after the new server has its port.
    client_.reset();
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  std::pair<int, json> Post(const std::string& doc, const std::string& body,
                            const std::string& project = "p1") {
    httplib::Result res = client_->Post(
        "/api/v1/projects/" + project + "/workspace/episodes/" + doc + "/jianying-draft", body,
        "application/json");
    // Status 0 is no HTTP status, so a request that got no answer fails the status comparison
    // instead of crashing on an empty result.
    if (!res) return {0, nullptr};
    // With exceptions turned off, a body that is not JSON becomes a discarded value and the test
    // fails on its expectations.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Has to stay above root_, whose initializer calls dir_.Join. The folder root_ names is not
  // created here, which lets the last test check that refused exports leave it absent.
  testsupport::TempDir dir_{"jianying-route"};
  std::string root_ = dir_.Join("drafts");
  std::shared_ptr<drafts::testing::MemoryTimelineStore> timelines_ =
      std::make_shared<drafts::testing::MemoryTimelineStore>();
  std::shared_ptr<drafts::testing::FileMediaStore> media_ =
      std::make_shared<drafts::testing::FileMediaStore>();
  // Declared before client_ and therefore destroyed after it.
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(JianyingDraftRouteTest, AnswersTheDraftAndEveryFailureWithItsStatus) {
  Serve(std::make_shared<drafts::testing::FixedSettingsStore>(root_));
  auto [status, got] = Post("ep", "");
  // Stops the test on a failure, since everything below indexes into the answer's data.
  ASSERT_EQ(status, 200) << got.dump();
  EXPECT_EQ(got["code"], 0);
  const json& data = got["data"];
  EXPECT_EQ(data["shotCount"], 1);
  EXPECT_EQ(data["skippedCount"], 1);
  EXPECT_EQ(data["durationMicros"], 1000000);
  // The request named no draft, so the service chose the name; the test reads it from the answer
  // instead of predicting it.
  EXPECT_EQ(data["draftPath"], root_ + "/" + data["draftName"].get<std::string>());
  EXPECT_TRUE(
      std::filesystem::exists(data["draftPath"].get<std::string>() + "/draft_content.json"));

  // An empty message means that only the status and the envelope's code are compared.
  struct Case {
    std::string doc;
    std::string body;
    int status;
    std::string message;
  };
  // The order matters, as all cases share one drafts root. "a/b:c" is stored as "a b c", so the
  // second case collides with it and gets 409, and the third succeeds only through
  // replaceExisting. The draftsRoot case names the parent of root_, which lies outside the
  // configured root. The name " . " is refused as ".", without its blanks.
  const Case cases[] = {
      {"ep", R"({"draftName":"a/b:c","copyMedia":true})", 200, "成功"},
      {"ep", R"({"draftName":"a b c"})", 409, "draft already exists: " + root_ + "/a b c"},
      {"ep", R"({"draftName":"a b c","replaceExisting":true,"copyMedia":true})", 200, "成功"},
      {"ep", R"({"draftsRoot":")" + dir_.path() + R"("})", 400,
       "drafts root must be inside the configured jianying draft root"},
      {"ep", R"({"draftName":1})", 400, ""},
      {"ep", R"({"unknown":true})", 400, ""},
      {"empty", "{}", 400, "no exportable storyboard videos"},
      {"files", "", 400, "unsupported media asset url: /files/abc.mp4"},
      {"image", "", 400, "media asset is invalid: media asset img is not a video"},
      {"none", "", 404, "episode timeline state not found"},
      {"broken", "", 500, "internal error"},
      {"ep", R"({"draftName":".."})", 400, "draft name must not contain path separators: .."},
      {"ep", R"({"draftName":" . "})", 400, "draft name must not contain path separators: ."},
      {"ep", R"({"draftName":"a\u0000b"})", 400, "draft name must not contain NUL characters"},
      // Nothing is left once the reserved characters are blanks.
      {"ep", R"({"draftName":"/:*"})", 400, "draft name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.body);
    auto [code, answer] = Post(c.doc, c.body);
    EXPECT_EQ(code, c.status) << answer.dump();
    // The envelope carries 0 on success and repeats the HTTP status on failure.
    EXPECT_EQ(answer["code"], c.status == 200 ? 0 : c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }
  // Written by the third case, whose replacement draft also asked for copyMedia.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a b c/materials/a.mp4"));
  // Refused names left no folder behind, least of all one named by the text before a NUL.
  std::vector<std::string> drafts;
  // From here to the end of the test, the local vector hides the namespace alias drafts.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    drafts.push_back(entry.path().filename().string());
  }
  std::sort(drafts.begin(), drafts.end());
  // Exactly two folders: "a b c" from the cases and the one that the first request created under a
  // generated name.
  EXPECT_EQ(drafts, (std::vector<std::string>{"a b c", data["draftName"].get<std::string>()}));
}

// Serves twice: first with no settings store, where a draftsRoot in the request does not make up
// for the missing configuration, then with a store whose read fails, which is a 503 and not a 400.
TEST_F(JianyingDraftRouteTest, WithoutARootOrASettingStore) {
  Serve(nullptr);
  auto [status, got] = Post("ep", R"({"draftsRoot":")" + root_ + R"("})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(got["message"], "jianying draft root is not configured");
  Serve(std::make_shared<drafts::testing::FixedSettingsStore>(
      "", service::settings::ErrAppSettingStoreUnavailable));
  auto [unavailable, answer] = Post("ep", "");
  EXPECT_EQ(unavailable, 503);
  EXPECT_EQ(answer["message"], std::string(response::kUnavailableMessage));
  // Neither request got as far as creating the folder, not even the one that named it.
  EXPECT_FALSE(std::filesystem::exists(root_));
}

}  // namespace
}  // namespace pluvo::http::documents
