/*
 * Starts the routers on a loopback port and checks them mainly through the answers an HTTP client
 * gets. The first group exercises the not-ready router with a readiness function of its own; the
 * FullRouterTest group goes through Start, which builds the full router from area builders and
 * keeps server and client for the test. Both begin from the desktop options and change their copy
 * where a test needs web mode, a token or extensions. Expected messages are written out literally,
 * so a changed text in the server has to be changed here too.
 */
#include "services/server/internal/http/router/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/system/routes.h"
#include "services/server/internal/http/webassets/web_client.h"

namespace pluvo::http::router {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using nlohmann::json;

// The health tests look for some of these values in the answer, such as build-77 and 4318. The
// origin's host also joins the names that the desktop Host check is given.
system::HealthIdentity Identity() {
  system::HealthIdentity identity;
  identity.storage.workspace_root = "/srv/ws";
  identity.runtime_version = "1.4.0";
  identity.build_id = "build-77";
  identity.protocol_major = 3;
  identity.origin = "http://127.0.0.1:4318";
  identity.port = 4318;
  return identity;
}

// What is left at its default matters as well: web mode is off, debug routes are hidden, no
// sidecar token is set and there is no database gate.
RouterOptions DesktopOptions() {
  RouterOptions options;
  options.edition_name = "community";
  options.agent_bridge_token = "bridge-0123456789abcdef";
  options.health_identity = Identity();
  return options;
}

system::StaticTree WebClient() {
  Result<system::StaticTree> tree = webassets::WebClientTree();
  PLUVO_EXPECT_OK(tree);
  return *tree;
}

// Takes the whole Result, so that a router that could not be built is reported as a failed
// expectation.
std::unique_ptr<httpserver::testing::TestServer> Serve(Result<httpserver::Router> router) {
  PLUVO_EXPECT_OK(router);
  return std::make_unique<httpserver::testing::TestServer>(router->AsHandler());
}

json Body(const httplib::Result& res) { return json::parse(res->body); }

// The full shape of a plain failure: the code repeats the HTTP status, data is null, and reason
// and params are left out rather than sent empty. The ASSERT returns from this helper only; the
// calling test goes on.
void ExpectEnvelope(const httplib::Result& res, int status, const std::string& message) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  json body = Body(res);
  EXPECT_EQ(body["code"], status);
  EXPECT_EQ(body["message"], message);
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body.contains("reason"));
  EXPECT_FALSE(body.contains("params"));
}

TEST(UnavailableRouterTest, HealthAnswersAndEverythingElseWaits) {
  auto server = Serve(
      NewUnavailableRouter([] { return Error("application is starting"); }, DesktopOptions()));
  httplib::Client client("127.0.0.1", server->port());

  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  json body = Body(health);
  // The readiness error said "application is starting", yet the client gets the general text.
  EXPECT_EQ(body["message"], "服务尚未就绪");
  EXPECT_EQ(body["data"]["ready"], false);
  EXPECT_EQ(body["data"]["status"], "not_ready");
  EXPECT_EQ(body["data"]["buildId"], "build-77");
  EXPECT_EQ(body["data"]["port"], 4318);

  // Health is routed for GET alone, so a POST to the same path falls through to the no-route
  // answer, with null data instead of the health fields.
  ExpectEnvelope(client.Post("/api/v1/health", "", "application/json"), 503, "服务尚未就绪");
  ExpectEnvelope(client.Get("/api/v1/projects"), 503, "服务尚未就绪");
  ExpectEnvelope(client.Get("/some/client/route"), 503, "服务尚未就绪");
  // The common chain ran first.
  httplib::Result any = client.Get("/api/v1/projects");
  EXPECT_EQ(any->get_header_value("X-Quorvel-Edition"), "community");
  EXPECT_FALSE(any->get_header_value("X-Request-ID").empty());
  EXPECT_EQ(any->get_header_value("X-Quorvel-App-Target"), "desktop");
}

// An empty Error means ready, so even this router reports 200 for health once the readiness
// function stops failing.
TEST(UnavailableRouterTest, ReadyApplicationReportsOK) {
  auto server = Serve(NewUnavailableRouter([] { return Error(); }, DesktopOptions()));
  httplib::Client client("127.0.0.1", server->port());
  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(Body(health)["data"]["status"], "ok");
}

// The application is not ready in either request. The 401 therefore comes from the token check
// ahead of the handler, and the 503 shows that the right token let the request through to health.
TEST(UnavailableRouterTest, SidecarTokenGuardsHealthToo) {
  RouterOptions options = DesktopOptions();
  options.sidecar_token = std::string(40, 's');
  auto server = Serve(NewUnavailableRouter([] { return Error("starting"); }, options));
  httplib::Client client("127.0.0.1", server->port());
  httplib::Result refused = client.Get("/api/v1/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  httplib::Result allowed =
      client.Get("/api/v1/health", {{"X-Quorvel-Sidecar-Token", options.sidecar_token}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 503);
  EXPECT_EQ(Body(allowed)["data"]["status"], "not_ready");
}

// Nothing is routed before the start, so the web target's route gate has nothing to refuse:
// every API path says the server is not ready, not that the feature is missing.
TEST(UnavailableRouterTest, WebTargetAnswersNotReadyToo) {
  RouterOptions options = DesktopOptions();
  options.web_mode = true;
  options.web_origin = "https://studio.example";
  auto server = Serve(NewUnavailableRouter([] { return Error("starting"); }, options));
  httplib::Client client("127.0.0.1", server->port());
  ExpectEnvelope(client.Get("/api/v1/projects"), 503, "服务尚未就绪");
  ExpectEnvelope(client.Get("/api/v1/settings/generation/providers"), 503, "服务尚未就绪");
  ExpectEnvelope(client.Get("/api/v1/account/session"), 503, "服务尚未就绪");
  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  // With the route gate off, the answers are still marked with their target.
  EXPECT_EQ(health->get_header_value("X-Quorvel-App-Target"), "web");
}

// The builder holds its own copy of readiness, so it may run after this call has returned. It adds
// exactly one entry to feature_routes, which the builder order test counts.
AreaBuilder SystemRoutes(std::function<Error()> readiness) {
  return [readiness](Handlers& h) {
    h.feature_routes.push_back(system::Routes(system::NewHealth(readiness, Identity())));
  };
}

class FullRouterTest : public ::testing::Test {
 protected:
  // Without builders the test gets a health route that reports ready. A test that passes its own
  // must include SystemRoutes if it asks for health.
  void Start(RouterOptions options, std::vector<AreaBuilder> builders = {}) {
    if (builders.empty()) builders.push_back(SystemRoutes([] { return Error(); }));
    server_ = Serve(NewRouter(WebClient(), builders, options));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FullRouterTest, HealthAndNoRouteAnswers) {
  Start(DesktopOptions());
  httplib::Result health = client_->Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  json data = Body(health)["data"];
  // Checks that the keys are present, not what they hold: "database" must be there although
  // Identity() never sets it.
  for (const char* key : {"storage", "runtimeVersion", "buildId", "protocolMajor", "database",
                          "origin", "port", "ready", "status"}) {
    EXPECT_TRUE(data.contains(key)) << key;
  }
  EXPECT_EQ(data["ready"], true);

  // Three ways to miss the routes: an unknown path, a known path with another method, and the bare
  // prefix. All start with "/api/", so none of them gets the web client's page.
  ExpectEnvelope(client_->Get("/api/v1/no-such-route"), 404, "api route not found");
  ExpectEnvelope(client_->Post("/api/v1/health", "", "text/plain"), 404, "api route not found");
  ExpectEnvelope(client_->Get("/api/"), 404, "api route not found");
}

TEST_F(FullRouterTest, ServesTheCompiledInClient) {
  Start(DesktopOptions());
  // No file has this path; the client's page is served so that the client can resolve the route
  // itself.
  httplib::Result page = client_->Get("/some/client/route");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            system::WebClientContentSecurityPolicy());

  // A missing script gets a plain 404 instead of the page, or the browser would be handed HTML
  // where it expects JavaScript.
  httplib::Result missing = client_->Get("/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The name is fixed here, so the compiled-in tree must hold exactly this file. Its max-age is
  // 365 days of 86400 seconds, and immutable tells the browser not to ask again, unlike the page
  // above, which has to be revalidated.
  httplib::Result asset = client_->Get("/assets/index-3f9a1c2b.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(asset->has_header("Content-Security-Policy"));

  httplib::Result part = client_->Get("/assets/index-3f9a1c2b.js", {{"Range", "bytes=3-9"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included: 3-9 is 9 - 3 + 1 = 7 bytes, starting at offset 3.
  EXPECT_EQ(part->body, asset->body.substr(3, 7));

  httplib::Result icon = client_->Get("/favicon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
}

TEST_F(FullRouterTest, DebugRoutesHiddenByDefault) {
  Start(DesktopOptions());
  httplib::Result res = client_->Get("/api/v1/debug/generation-queues");
  // The refusal has the status and message of an unknown route, so it does not tell that debug
  // routes exist.
  ExpectEnvelope(res, 404, "api route not found");
  EXPECT_EQ(res->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
}

TEST_F(FullRouterTest, ForeignHostIsRefused) {
  Start(DesktopOptions());
  // The connection goes to the loopback address all the same; the Host header alone causes the
  // refusal, which has an empty body and no envelope.
  httplib::Result rebound = client_->Get("/api/v1/health", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_TRUE(rebound->body.empty());
  // The port is no obstacle, and localhost is accepted although the configured origin names
  // 127.0.0.1.
  httplib::Result local = client_->Get("/api/v1/health", {{"Host", "localhost:4318"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

// An edition extension with a middleware, an account lookup and routes of its own.
class FakeExtension : public RuntimeExtension,
                      public HTTPMiddlewareProvider,
                      public WebAccountProvider {
 public:
  // The name also selects behaviour: the instance called "first" is the one that adds routes.
  FakeExtension(std::string name, std::string account) : name_(name), account_(account) {}

  RuntimeExtensionIdentity Identity() const override { return {name_}; }
  void RegisterRoutes(httpserver::Router& engine,
                      const RuntimeExtensionServices& services) override {
    // The test thread reads the recorded directory through SeenWorkspace(), which takes the same
    // lock.
    std::lock_guard<std::mutex> hold(mu_);
    seen_workspace_ = services.workspace_dir;
    // Each instance records the services before this point, but two of them must not register the
    // same paths.
    if (name_ != "first") return;
    engine.Root().Get("/api/v1/projects", [](Request& req, ResponseWriter& w) {
      response::OK(req, w, std::string("listed"));
    });
    // Lies under the account family, which the web gate lets through, so the request gets as far
    // as the throw.
    engine.Root().Get("/api/v1/account/boom", [](Request&, ResponseWriter&) {
      throw std::runtime_error("extension failed");
    });
  }
  httpserver::Middleware HTTPMiddleware() override {
    // Captures this, so the extension has to live for as long as requests are served.
    return [this](Request& req, ResponseWriter& w, const httpserver::Next& next) {
      // Runs after the common chain: its headers are already set.
      std::string seen = w.Header().Has("X-Request-ID") && w.Header().Has("X-Quorvel-App-Target")
                             ? "after-common-chain"
                             : "too-early";
      // Add keeps the values of earlier extensions where Set would replace them. As it happens
      // before next(), the values stand in the order the middlewares ran.
      w.Header().Add("X-Extension-Chain", name_ + ":" + seen);
      (void)req;
      // Without this call the request would stop here and never reach its route.
      next();
    };
  }
  Result<std::string> WebAccountID(const Context&) override { return account_; }

  std::string SeenWorkspace() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_workspace_;
  }

 private:
  std::string name_;
  std::string account_;
  std::mutex mu_;
  std::string seen_workspace_;
};

TEST_F(FullRouterTest, EditionExtensionsJoinTheChainInOrder) {
  RouterOptions options = DesktopOptions();
  options.web_mode = true;
  options.web_origin = "https://studio.example";
  auto first = std::make_shared<FakeExtension>("first", "account-1");
  auto second = std::make_shared<FakeExtension>("second", "account-2");
  // The order of this list is the order in the chain, and the account lookup of the later entry
  // replaces that of the earlier one.
  options.edition_extensions = {first, second};
  options.extension_services.workspace_dir = "/srv/ws";
  Start(options);

  httplib::Result listed = client_->Get("/api/v1/projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_EQ(Body(listed)["data"], "listed");
  // The last extension that knows accounts decides who is signed in.
  EXPECT_EQ(listed->get_header_value("X-Quorvel-Account-ID"), "account-2");
  EXPECT_EQ(listed->get_header_value("X-Quorvel-Workspace-Isolation"), "1");
  EXPECT_EQ(listed->get_header_value("X-Extension-Chain", 0), "first:after-common-chain");
  EXPECT_EQ(listed->get_header_value("X-Extension-Chain", 1), "second:after-common-chain");
  EXPECT_EQ(first->SeenWorkspace(), "/srv/ws");
  EXPECT_EQ(second->SeenWorkspace(), "/srv/ws");

  // Web target: unmatched API paths meet the isolation gate, except the account family.
  ExpectEnvelope(client_->Get("/api/v1/no-such-route"), 404, "该功能将在完成账号隔离后开放");
  ExpectEnvelope(client_->Get("/api/v1/account/none"), 404, "api route not found");
  // A throwing extension route is recovered into the opaque 500 envelope.
  httplib::Result boom = client_->Get("/api/v1/account/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(Body(boom)["success"], false);
  // The exception's text must not reach the client.
  EXPECT_EQ(boom->body.find("extension failed"), std::string::npos);
}

TEST_F(FullRouterTest, BuildersRunInOrderOverOneBag) {
  // The builders append to this by reference while Start builds the router, so it is complete once
  // Start returns.
  std::vector<std::string> order;
  std::vector<AreaBuilder> builders = {
      [&](Handlers& h) {
        order.push_back("mcp");
        // NewRouter adds the web client's files after the builders.
        EXPECT_TRUE(h.feature_routes.empty());
      },
      SystemRoutes([] { return Error("application is closing or closed"); }),
      [&](Handlers& h) {
        order.push_back("workspace");
        // The one entry is from SystemRoutes. The web client's own comes after the last builder,
        // so the bag goes from 0 to 1 and ends at 2.
        EXPECT_EQ(h.feature_routes.size(), 1u);
        h.require_project_writable = [](std::string_view) { return Error("read only"); };
      },
  };
  Start(DesktopOptions(), builders);
  // Two words for three builders, because the middle one records nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"mcp", "workspace"}));
  httplib::Result health = client_->Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);  // the builder's readiness, through the full router
}

}  // namespace
}  // namespace pluvo::http::router
