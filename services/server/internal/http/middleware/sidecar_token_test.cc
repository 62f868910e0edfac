/*
 * Runs tables of requests through the sidecar token check on a real server and compares the
 * statuses. Expect puts the middleware in front of a catch-all that answers 200, so 200 means the
 * request was let through and any other status came from the check itself. The three tests cover
 * both tokens configured, no sidecar token, and no bridge token.
 */
#include "services/server/internal/http/middleware/sidecar_token.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::middleware {
namespace {

constexpr char kSidecar[] = "sidecar-token-0123456789abcdef0123";
constexpr char kBridge[] = "bridge-token-fedcba9876543210";

// One request and the status it should get.
struct Case {
  std::string method;
  std::string path;
  httplib::Headers headers;
  int status;
};

// Builds a fresh server per call, since the tokens are fixed when the middleware is made. It
// returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this helper, not
// the calling test.
void Expect(httpserver::Middleware member, const std::vector<Case>& cases) {
  httpserver::Router router;
  router.Use(std::move(member));
  // No route is registered, so this handler answers whatever path and method gets past the
  // middleware.
  router.NoRoute(
      [](httpserver::Request&, httpserver::ResponseWriter& w) { w.Write("reached").Ignore(); });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  for (const Case& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    auto res = client.send(request);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // Refusals carry no body, which also shows that the catch-all did not run.
    if (c.status != 200) {
      EXPECT_EQ(res->body, "") << c.path;
    }
  }
}

TEST(SidecarTokenTest, GuardsEverythingButPublicFiles) {
  // The blanks around the token are trimmed before it is hashed, so this header still matches.
  const httplib::Headers token = {{"X-Quorvel-Sidecar-Token", std::string(" ") + kSidecar + " "}};
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kBridge}};
  // The public file rules hold for GET alone: HEAD on the same asset needs the token and gets 401.
  // A plug-in page needs both a session and a file, so "/plugin-ui/s1/" (nothing after the slash)
  // and "/plugin-ui//index.html" (empty session) are refused. The "Bearer " prefix is optional but
  // case-sensitive: with "bearer " nothing is stripped and the digest differs.
  Expect(SidecarToken(kSidecar, kBridge),
         {
             {"GET", "/assets/js/app.js", {}, 200},
             {"GET", "/assets/", {}, 404},
             {"GET", "/assets/../secret", {}, 404},
             {"HEAD", "/assets/js/app.js", {}, 401},
             {"GET", "/favicon.png", {}, 200},
             {"GET", "/plugin-ui/s1/index.html", {}, 200},
             {"GET", "/plugin-ui/s1/ui/app.js", {}, 200},
             {"GET", "/plugin-ui/s1", {}, 401},
             {"GET", "/plugin-ui/s1/", {}, 401},
             {"GET", "/plugin-ui//index.html", {}, 401},
             {"POST", "/plugin-ui/s1/index.html", {}, 401},
             {"POST", "/api/v1/pi/quorvel/runs/a/b/chat", {}, 200},
             {"OPTIONS", "/api/v1/projects", {}, 200},
             {"GET", "/", {}, 401},
             {"GET", "/api/v1/projects", {}, 401},
             {"GET", "/api/v1/projects", token, 200},
             {"GET",
              "/api/v1/projects",
              {{"X-Quorvel-Sidecar-Token", std::string(kSidecar) + "x"}},
              401},
             {"GET", "/api/v1/projects", {{"X-Quorvel-Sidecar-Token", "sidecar-token"}}, 401},
             // The bridge token opens the internal routes only, with or without the prefix.
             {"POST", "/api/v1/internal/agent/document-mcp", bearer, 200},
             {"POST", "/api/v1/internal/events/publish", bearer, 200},
             {"POST", "/api/internal/agent/generation-mcp", bearer, 200},
             {"POST", "/api/v1/internal/events/publish", {{"Authorization", kBridge}}, 200},
             {"POST",
              "/api/v1/internal/events/publish",
              {{"Authorization", std::string("bearer ") + kBridge}},
              401},
             {"GET", "/api/v1/projects", bearer, 401},
         });
}

TEST(SidecarTokenTest, PassesEverythingWithoutASidecarToken) {
  // Two blanks trim to an empty token, which turns the whole check off. Even the 404 for
  // "/assets/" goes away, and a configured bridge token alone guards nothing.
  Expect(SidecarToken("  ", kBridge), {
                                          {"GET", "/api/v1/projects", {}, 200},
                                          {"POST", "/api/v1/internal/events/publish", {}, 200},
                                          {"GET", "/assets/", {}, 200},
                                      });
}

TEST(SidecarTokenTest, WithoutABridgeTokenNoBearerIsAccepted) {
  // An empty or missing credential would hash to the same digest as the empty bridge token; the
  // has_bridge test keeps that comparison from being made.
  Expect(SidecarToken(kSidecar, ""),
         {
             {"POST", "/api/v1/internal/events/publish", {{"Authorization", "Bearer "}}, 401},
             {"POST", "/api/v1/internal/events/publish", {}, 401},
         });
}

}  // namespace
}  // namespace pluvo::http::middleware
