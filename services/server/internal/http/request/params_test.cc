/*
 * Checks the readers that need a request through a running router and server, and the two
 * functions that work on plain text by direct calls. Handlers answer success with status 299 and
 * put the value read into the message, so one look at the response tells a value from a refusal.
 */
#include "services/server/internal/http/request/params.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::request {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

TEST(RequiredProjectIDTest, TakesTheRouteThenTheQueryAndCleans) {
  httpserver::Router router;
  auto answer = [](Request& req, ResponseWriter& w) {
    std::optional<std::string> id = RequiredProjectID(req, w);
    if (!id) return;
    // Both readers run on the same request, and showing their results side by side proves that
    // they agree.
    response::Error(req, w, 299, *id + "|" + OptionalProjectID(req));
  };
  router.Get("/projects/:projectId/x", answer);
  // This route has no projectId parameter, so only the query can supply the id.
  router.Get("/x", answer);
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // An encoded space as the route segment trims to nothing and gives way to the query, while "..."
  // is a candidate that cleaning empties. The two kinds of 400 differ only in their message.
  const std::vector<Case> cases = {
      {"/projects/alpha/x?projectId=beta", 299, "alpha|alpha"},
      {"/projects/%20/x?projectId=beta", 299, "beta|beta"},
      {"/x?projectId=my%20project", 299, "my-project|my-project"},
      {"/x?projectId=...", 400, "invalid projectId"},
      {"/x", 400, "缺少 projectId"},
      {"/x?projectId=%20", 400, "缺少 projectId"},
  };
  for (const Case& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // The closing quote is part of the search, so a longer message that merely begins with the
    // expected text does not pass.
    EXPECT_NE(res->body.find("\"message\":\"" + c.message + "\""), std::string::npos)
        << c.path << ": " << res->body;
  }
}

TEST(RequiredPathParamTest, AnswersWithTheLabel) {
  httpserver::Router router;
  router.Get("/docs/:documentId", [](Request& req, ResponseWriter& w) {
    std::optional<std::string> id = RequiredPathParam(req, w, "documentId", "documentId");
    if (!id) return;
    // The brackets mark where the value begins and ends, so a space left untrimmed would show.
    response::Error(req, w, 299, "[" + *id + "]");
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  // The encoded spaces give the route a segment to match, yet the value trims to empty.
  auto blank = client.Get("/docs/%20%20");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);
  EXPECT_NE(blank->body.find("\"message\":\"缺少 documentId\""), std::string::npos);
  auto padded = client.Get("/docs/%20d1%20");
  ASSERT_TRUE(padded);
  EXPECT_NE(padded->body.find("\"message\":\"[d1]\""), std::string::npos);
}

TEST(ParseDocumentIDsQueryTest, KeepsOrderAndRepeats) {
  // The split gives four pieces; the second is only a space and is dropped, and the repeated "a"
  // stays.
  EXPECT_EQ(ParseDocumentIDsQuery(" a , , b ,a "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(ParseDocumentIDsQuery("").empty());
  EXPECT_TRUE(ParseDocumentIDsQuery(" , ,").empty());
}

TEST(IsPublicWebAssetPathTest, AcceptsOnlyCleanFilesBelowAssets) {
  // The byte 0xff never occurs in valid UTF-8, so its row exercises the encoding check alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/favicon.png", true},
      {"/icon.png", true},
      {"/assets/js/app.js", true},
      {"/assets/app.js", true},
      {"/assets/", false},
      {"/assets/.", false},
      {"/assets/js//app.js", false},
      {"/assets/js/", false},
      {"/assets/../secret", false},
      {"/assets/js/./app.js", false},
      {"/assets/js\\app.js", false},
      {"/favicon.ico", false},
      {"/assets", false},
      {"/assets/\xff.js", false},
      {"/index.html", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsPublicWebAssetPath(path), want) << path;
}

}  // namespace
}  // namespace pluvo::http::request
