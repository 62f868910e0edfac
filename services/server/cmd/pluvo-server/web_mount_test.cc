#include "services/server/cmd/pluvo-server/web_mount.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::cmd {
namespace {

TEST(MountedWebHandlerTest, AcceptsOnlyDistinctNonOverlappingRootPaths) {
  struct Case {
    std::string web;
    std::string api;
    bool ok;
  };
  const Case cases[] = {
      {"/studio/", "/studio-api", true},  // one trailing "/" of the web base is dropped
      {"/studio", "/api-gw/v2", true},
      {"", "", true},
      {"/studio", "/studio/api", false},  // the API base lies inside the web base
      {"/studio/api", "/studio", false},
      {"/studio", "/studio", false},
      {"/", "/api", false},
      {"/studio", "/api/", false},
      {"/studio", "", false},  // one path without the other
      {"", "/api", false},
      {"studio", "/api", false},
      {"/studio//x", "/api", false},
      {"/studio/../x", "/api", false},
      {"/st%75dio", "/api", false},
      {"/studio", "/a?b", false},
      {"/studio", "/a#b", false},
      {"/stu\\dio", "/api", false},
  };
  for (const Case& c : cases) {
    Result<httpserver::Handler> got =
        MountedWebHandler([](httpserver::Request&, httpserver::ResponseWriter&) {}, c.web, c.api);
    EXPECT_EQ(got.ok(), c.ok) << c.web << " " << c.api;
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), kInvalidMountPaths);
    }
  }
}

// The answer's head and body to a GET of target exactly as written.
std::string RawGet(int port, const std::string& target) {
  httpserver::testing::RawClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return client.ReadAll(std::chrono::seconds(5));
}

// What the application behind the mount saw.
struct Seen {
  std::mutex mu;
  std::string path;
  std::string target;
  std::string query_y;
  std::string body;
};

TEST(MountedWebHandlerTest, MapsThePrefixesOntoTheApplicationsOwnPaths) {
  Seen seen;
  httpserver::Handler inner = [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    std::lock_guard lock(seen.mu);
    seen.path = req.Path();
    seen.target = req.Target();
    seen.query_y = req.Query("y");
    seen.body = body.ok() ? std::string(*body) : "<" + body.error().Message() + ">";
    w.WriteHeader(200);
    w.Write("inner").Ignore();
  };
  Result<httpserver::Handler> mounted = MountedWebHandler(inner, "/studio/", "/studio-api");
  PLUVO_ASSERT_OK(mounted);
  httpserver::testing::TestServer server(*mounted);

  std::string redirect = RawGet(server.port(), "/studio?tab=a%20b&x=1");
  EXPECT_EQ(redirect.rfind("HTTP/1.1 308", 0), 0u) << redirect;
  EXPECT_NE(redirect.find("Location: /studio/?tab=a%20b&x=1\r\n"), std::string::npos) << redirect;

  struct Case {
    std::string request;
    std::string path;
    std::string target;
    std::string query_y;
  };
  const Case cases[] = {
      {"/studio-api/projects?x=1&y=a+b%21", "/api/v1/projects", "/api/v1/projects?x=1&y=a+b%21",
       "a b!"},
      {"/studio-api", "/api/v1", "/api/v1", ""},
      {"/studio-api/a%20b", "/api/v1/a b", "/api/v1/a%20b", ""},
      {"/studio/index.html", "/index.html", "/index.html", ""},
      {"/studio/", "/", "/", ""},
      {"/api/v1/health?y=1", "/api/v1/health", "/api/v1/health?y=1", "1"},
      {"/studio-apis/x", "/studio-apis/x", "/studio-apis/x", ""},
  };
  for (const Case& c : cases) {
    std::string answer = RawGet(server.port(), c.request);
    EXPECT_NE(answer.find("\r\n\r\ninner"), std::string::npos) << answer;
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.path, c.path) << c.request;
    EXPECT_EQ(seen.target, c.target) << c.request;
    EXPECT_EQ(seen.query_y, c.query_y) << c.request;
  }

  httplib::Client client("127.0.0.1", server.port());
  // A body reaches the application through the mapped request.
  const std::string payload(300 * 1024, 'z');
  httplib::Result posted = client.Post("/studio-api/upload", payload, "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.path, "/api/v1/upload");
  EXPECT_EQ(seen.body, payload);
}

TEST(MountedWebHandlerTest, WithoutPathsTheApplicationAnswersDirectly) {
  int calls = 0;
  httpserver::Handler inner = [&](httpserver::Request&, httpserver::ResponseWriter& w) {
    ++calls;
    w.WriteHeader(204);
  };
  Result<httpserver::Handler> mounted = MountedWebHandler(inner, "", "");
  PLUVO_ASSERT_OK(mounted);
  httpserver::testing::TestServer server(*mounted);
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get("/studio");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pluvo::cmd
