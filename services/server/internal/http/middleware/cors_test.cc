/*
 * Tests the origin and Host checks in two ways: the predicates directly against tables of text,
 * and the middlewares through a router on a test server with a real HTTP client. The handler
 * behind each middleware writes a fixed body, so the status and body show whether the request got
 * through. Each table row pairs an input with the wanted result, and the failure message names the
 * input so that the row can be found.
 */
#include "services/server/internal/http/middleware/cors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/host_check.h"
#include "services/server/internal/http/middleware/origin_url.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Sets no status of its own, so a request that gets here is answered 200 with the body "reached".
httpserver::Handler Reached() {
  return [](Request&, ResponseWriter& w) { w.Write("reached").Ignore(); };
}

TEST(IsAllowedLocalOriginTest, AcceptsOnlyLocalOrigins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:8443", true},
      {"http://[::1]:3000", true},
      {"http://[::1]", true},
      {"app://localhost", true},
      {"file://", true},
      {"file:///Users/me/index.html", true},
      {"HTTP://localhost:5173", true},
      {"http://LOCALHOST:5173", false},
      {"http://192.168.1.10:5173", false},
      {"app://studio", false},
      {"null", false},
      {"", false},
      {"ftp://localhost", false},
      {"http://localhost:abc", false},
      {"http://[::1", false},
      {"http://localhost.evil.com", false},
      {"http://evil.com@localhost", true},
      {"http://localhost\n", false},
      {"://localhost", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(IsAllowedLocalOrigin(origin), want) << origin;
}

TEST(LocalCORSTest, EchoesLocalOriginsAndRefusesOthers) {
  httpserver::Router router;
  router.Use(LocalCORS());
  router.Any("/api/v1/x", Reached());
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  // The spaces around the origin must be gone from the echoed header checked below.
  auto local = client.Get("/api/v1/x", {{"Origin", " http://localhost:5173 "}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "reached");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(local->get_header_value("Access-Control-Expose-Headers"),
            "X-Quorvel-Edition, Content-Disposition");
  EXPECT_EQ(local->get_header_value("Vary"), "Origin");

  // Without an Origin the request still reaches the handler, but no CORS headers are set.
  auto plain = client.Get("/api/v1/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "reached");
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));

  auto foreign = client.Get("/api/v1/x", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "");

  // Every Origin line counts: a foreign one after a local one is refused too.
  for (const httplib::Headers& two : {
           // Both orders are sent, so a check that read just one of the two lines would let one of
           // these requests through.
           httplib::Headers{{"Origin", "http://localhost:5173"},
                            {"Origin", "https://evil.example"}},
           httplib::Headers{{"Origin", "https://evil.example"},
                            {"Origin", "http://localhost:5173"}},
       }) {
    auto refused = client.Get("/api/v1/x", two);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "");
  }

  // The route takes any method, so the empty body shows that the middleware answered before the
  // handler could.
  auto preflight = client.Options("/api/v1/x");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->body, "");
}

TEST(WebCORSTest, AcceptsOnlyTheServersOwnOrigin) {
  struct Case {
    std::string configured;
    httplib::Headers headers;
    int status;
  };
  // The first two rows show that a trailing slash is dropped from the configured origin but not
  // from the header. The "ftp" row sends no Origin and is refused all the same, because the
  // configured value itself cannot be used.
  const std::vector<Case> cases = {
      {"https://studio.example/", {{"Origin", "https://studio.example"}}, 200},
      {"https://studio.example/", {{"Origin", "https://studio.example/"}}, 403},
      {"https://studio.example", {{"Origin", "https://other.example"}}, 403},
      {"https://studio.example", {}, 200},
      {"https://studio.example",
       {{"Origin", "https://studio.example"}, {"Origin", "https://other.example"}},
       403},
      {"https://studio.example",
       {{"Origin", "https://studio.example"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"https://studio.example", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"ftp://studio.example", {}, 403},
      // Without a configured origin the request's own Host decides.
      {"", {{"Host", "studio.example"}, {"Origin", "http://studio.example"}}, 200},
      {"", {{"Host", "studio.example"}, {"Origin", "http://evil.example"}}, 403},
  };
  // The configured origin is fixed when the middleware is built, so each row gets its own router
  // and server.
  for (const Case& c : cases) {
    httpserver::Router router;
    router.Use(WebCORS(c.configured));
    router.Get("/api/v1/x", Reached());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get("/api/v1/x", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.configured;
    // The header is set only for a request with an Origin, so accepted rows without one are left
    // out.
    if (c.status == 200 && c.headers.count("Origin") > 0) {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                "Content-Type, Last-Event-ID, X-Upload-ID, X-Quorvel-Account-ID");
    }
  }
}

TEST(LocalHostCheckTest, RefusesForeignHostNames) {
  // "studio.local:9000" passes only because the loop below gives "studio.local" as an extra host.
  // "127.0.0.1.nip.io" fails because the whole name is compared, not its beginning.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"LocalHost:80", true},
      {"[::1]:8080", true},
      {"", true},
      {"studio.local:9000", true},
      {"evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"[::1", false},
      {"localhost:x", false},
      {"localhost/x", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(LocalHostAllowed(host, {"studio.local"}), want) << host;
  }
  httpserver::Router router;
  router.Use(LocalHostCheck());
  router.Get("/api/v1/x", Reached());
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto rebound = client.Get("/api/v1/x", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // With no Host given, the client sends the address it connects to, which is a loopback name.
  auto local = client.Get("/api/v1/x");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "reached");
}

}  // namespace
}  // namespace pluvo::http::middleware
