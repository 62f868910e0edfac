// The episode timeline routes over the real document service and timeline rows of the
// workspace database (SQLite, and the PostgreSQL test server when one is configured).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/documents/episode_timelines.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::http::documents {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class EpisodeTimelinesRoutesTest : public service::documents::testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // The base SetUp may have skipped or failed, and then there is no database to build the routes
    // on.
    if (IsSkipped() || HasFatalFailure()) return;
    records_ = std::make_shared<repository::projects::DocumentRecordRepository>(db_);
    std::shared_ptr<service::documents::Service> documents = service_;
    routes::Handlers handlers;
    // The hook receives only the project id, so it asks the service under an empty context. The
    // service is captured by shared pointer and lives as long as the handlers do.
    handlers.require_project_writable = [documents](std::string_view id) {
      return documents->RequireProjectWritable(Context(), id);
    };
    handlers.feature_routes.push_back(Routes(NewEpisodeTimelines(
        std::make_shared<const service::documents::EpisodeTimelines>(documents, records_),
        [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); })));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());

    // The two headings matter later: the resolved timeline takes its clips from them, the first
    // being titled "A".
    Result<service::documentrecords::WorkspaceDocumentMutationResponse> created =
        Create("p1", {.title = "第一集", .content = "# A\nx\n# B\ny\n", .category = "reference"});
    PLUVO_ASSERT_OK(created);
    doc_ = created->document.id;
  }

  // Client and server go first, because the handlers still use the database that the base class
  // tears down.
  void TearDown() override {
    client_.reset();
    server_.reset();
    DocumentWriteTest::TearDown();
  }

  // The HTTP status is put into the parsed envelope under "status", so that a test can check both
  // through one value. Any method other than GET is sent as PUT.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res =
        method == "GET" ? client_->Get(path) : client_->Put(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      // Reports the failure but still returns an object, so the caller's lookups yield null
      // instead of throwing.
      return json::object();
    }
    json envelope = json::parse(res->body, nullptr, false);
    envelope["status"] = res->status;
    return envelope;
  }

  // Writes the row straight through the repository, because saving over the route is refused for
  // this project. The JSON is stored as given, even when it is not a valid timeline.
  void Seed(const std::string& episode_json) {
    PLUVO_ASSERT_OK(records_->UpsertEpisodeTimeline(ctx_, {"p1", doc_, episode_json, {}, {}}));
  }

  std::string Path(const std::string& suffix = "") {
    return "/api/v1/projects/p1/workspace/episodes/" + doc_ + suffix;
  }

  std::shared_ptr<repository::projects::DocumentRecordRepository> records_;
  std::string doc_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// With no row stored, the plain read gives null data, both saves are refused, and a further read
// confirms that they left nothing behind.
TEST_P(EpisodeTimelinesRoutesTest, NothingSavedAndEverySaveRefused) {
  json got = Call("GET", Path());
  EXPECT_EQ(got["status"], 200) << got.dump();
  EXPECT_TRUE(got["data"].is_null()) << got.dump();

  json refused = Call("PUT", Path(), R"({"episode":{}})");
  EXPECT_EQ(refused["status"], 400) << refused.dump();
  EXPECT_EQ(refused["message"], "新项目的文档、素材与生成写入功能将在后续步骤开放");
  // A body without the episode field is a 400 too, so the status alone does not tell it from the
  // refusal above.
  EXPECT_EQ(Call("PUT", Path(), R"({"x":1})")["status"], 400);
  EXPECT_TRUE(Call("GET", Path())["data"].is_null());

  // Resolving needs no saved row: the episode is built from the document, with its five tracks and
  // an id made from the document's. As nothing was persisted, persistedUpdatedAt is left out
  // entirely.
  json resolved = Call("GET", Path("/resolved"));
  ASSERT_EQ(resolved["status"], 200) << resolved.dump();
  const json& episode = resolved["data"]["episode"];
  EXPECT_EQ(episode["id"], "episode-" + doc_);
  EXPECT_EQ(episode["aspectRatio"], "16:9");
  ASSERT_EQ(episode["tracks"].size(), 5u);
  EXPECT_EQ(episode["tracks"][0]["id"], "track-video");
  EXPECT_EQ(episode["tracks"][4]["id"], "track-assets");
  EXPECT_FALSE(resolved["data"].contains("persistedUpdatedAt"));

  // Here the injected predicate recognises the record-not-found error, which turns a 500 into a
  // 404 with a reason code.
  json unknown = Call("GET", "/api/v1/projects/p1/workspace/episodes/nope/resolved");
  EXPECT_EQ(unknown["status"], 404);
  EXPECT_EQ(unknown["reason"], "workspace.document_not_found");
  EXPECT_EQ(unknown["message"], "文档不存在");
}

TEST_P(EpisodeTimelinesRoutesTest, SavedTimelineIsReadAndMergedIntoTheCurrentDocument) {
  const std::string saved =
      R"({"tracks":[{"type":"video","extra":1,"clips":[{"id":"video-0-a","title":"old",)"
      R"("status":"ready","videoUrl":"/api/v1/media-assets/a7/content"}]}]})";
  Seed(saved);
  json got = Call("GET", Path());
  ASSERT_EQ(got["status"], 200) << got.dump();
  // Compared as parsed JSON, so key order does not matter, but the unknown field "extra" must
  // survive the round trip.
  EXPECT_EQ(got["data"]["episode"], json::parse(saved));
  EXPECT_EQ(got["data"]["projectId"], "p1");
  EXPECT_EQ(got["data"]["documentId"], doc_);
  EXPECT_FALSE(got["data"]["createdAt"].get<std::string>().empty());

  json resolved = Call("GET", Path("/resolved"));
  ASSERT_EQ(resolved["status"], 200) << resolved.dump();
  // The saved clip video-0-a is matched to the one built from heading A. Its video URL and status
  // are carried over, while the title comes from the current document, so "old" gives way to "A".
  const json& clip = resolved["data"]["episode"]["tracks"][0]["clips"][0];
  EXPECT_EQ(clip["videoUrl"], "/api/v1/media-assets/a7/content");
  EXPECT_EQ(clip["status"], "ready");
  EXPECT_EQ(clip["title"], "A");  // the document's, not the saved one
  // The resolved answer repeats the stored row's update time, which tells the client which saved
  // state was merged.
  EXPECT_EQ(resolved["data"]["persistedUpdatedAt"], got["data"]["updatedAt"]);

  // JSON null merges nothing; a value of another shape breaks only the resolve.
  Seed("null");
  EXPECT_EQ(Call("GET", Path("/resolved"))["status"], 200);
  Seed(R"({"tracks":"no"})");
  // The plain read passes the stored JSON through without looking at its shape, so it still
  // succeeds. Resolving has to read the tracks as a list and fails on the string, and the client
  // sees only the general message.
  EXPECT_EQ(Call("GET", Path())["status"], 200);
  json broken = Call("GET", Path("/resolved"));
  EXPECT_EQ(broken["status"], 500);
  EXPECT_EQ(broken["message"], "internal error");
}

INSTANTIATE_TEST_SUITE_P(Engines, EpisodeTimelinesRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
