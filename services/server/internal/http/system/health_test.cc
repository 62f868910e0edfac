/*
 * Runs the health handler behind a real HTTP server and checks status, headers and JSON as a
 * client receives them. The fixture holds an error that stands for the application's state: a test
 * calls Serve once to mount the handler, changes the state with SetNotReady, and reads the answer
 * with Get. The cases cover the ready and not-ready envelopes, the choice of message, the narrower
 * web answer and changes of state between requests.
 */
#include "services/server/internal/http/system/health.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::system {
namespace {

using nlohmann::ordered_json;

// The values are distinctive enough to be searched for in a whole response body, which the web
// target test does with the root path, the 64-letter scope and the port.
HealthIdentity SampleIdentity() {
  HealthIdentity identity;
  identity.storage.workspace_root = "/srv/ws";
  identity.storage.scope = std::string(64, 'a');
  identity.storage.session_data = "/srv/ws/.quorvel-pluvo/desktop";
  identity.storage.renderer_profile = "/srv/ws/.quorvel-pluvo/desktop/renderer-profile";
  identity.storage.browser_root = "/srv/ws/.quorvel-pluvo/desktop/browser";
  identity.storage.browser_profile = "/srv/ws/.quorvel-pluvo/desktop/browser/profile";
  identity.runtime_version = "1.4.0";
  identity.build_id = "build-77";
  identity.protocol_major = 3;
  identity.database.version = 25;
  identity.database.minimum_readable_version = 20;
  identity.database.maximum_readable_version = 25;
  // The port number also appears in the origin, so one search for 4318 catches a leak of either
  // member.
  identity.origin = "http://127.0.0.1:4318";
  identity.port = 4318;
  return identity;
}

class HealthTest : public ::testing::Test {
 protected:
  // Must run before Get, which uses server_ without a null check. The route is registered before
  // the server is built from the router.
  void Serve(HealthIdentity identity, PublicMessageFunc public_message = {},
             bool web_target = false) {
    Health health = NewHealth(
        [this] {
          // The request may be handled on another thread than the test's, so the error is copied
          // out under the lock that SetNotReady also takes.
          std::lock_guard<std::mutex> hold(mu_);
          return not_ready_;
        },
        std::move(identity), std::move(public_message), web_target);
    // The lambda keeps its own copy of health, because the local one is gone when Serve returns
    // while requests come later.
    router_.Root().Get("/api/v1/health",
                       [health](httpserver::Request& req, httpserver::ResponseWriter& w) {
                         health.HandleHealth(req, w);
                       });
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
  }

  // If the request fails, the status is left untouched and an empty value is returned. Callers
  // start from 0, so their status check fails as well.
  ordered_json Get(int* status) {
    httplib::Client client("127.0.0.1", server_->port());
    httplib::Result res = client.Get("/api/v1/health");
    EXPECT_TRUE(res);
    // EXPECT_TRUE records a failure but carries on, so this return is what prevents the
    // dereference of an empty result.
    if (!res) return {};
    *status = res->status;
    // Checked for each answer, since the 200 and 503 paths set their headers in different code.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return ordered_json::parse(res->body);
  }

  void SetNotReady(Error err) {
    std::lock_guard<std::mutex> hold(mu_);
    not_ready_ = std::move(err);
  }

  std::mutex mu_;
  Error not_ready_;
  httpserver::Router router_;
  // Declared last, so it is destroyed first: the server goes away before the router, the error and
  // the mutex that its handler reaches through the fixture.
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

// An ordered_json keeps the order of the parsed text, so comparing this list checks the order of
// the keys as well as their presence.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(HealthTest, ReadyAnswerCarriesTheIdentityAtTheTopLevel) {
  Serve(SampleIdentity());
  int status = 0;
  ordered_json body = Get(&status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message", "data", "success"}));
  // On success the envelope's code is 0, not the HTTP status; on the 503 path the two are equal.
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["message"], "成功");
  EXPECT_EQ(body["success"], true);

  const ordered_json& data = body["data"];
  EXPECT_EQ(Keys(data),
            (std::vector<std::string>{"storage", "runtimeVersion", "buildId", "protocolMajor",
                                      "database", "origin", "port", "ready", "status"}));
  // SampleIdentity does not set this member; the 1 comes from the storage type itself.
  EXPECT_EQ(data["storage"]["version"], 1);
  EXPECT_EQ(data["storage"]["workspaceRoot"], "/srv/ws");
  EXPECT_EQ(data["runtimeVersion"], "1.4.0");
  EXPECT_EQ(data["buildId"], "build-77");
  EXPECT_EQ(data["protocolMajor"], 3);
  EXPECT_EQ(data["origin"], "http://127.0.0.1:4318");
  EXPECT_EQ(data["port"], 4318);
  EXPECT_EQ(data["ready"], true);
  EXPECT_EQ(data["status"], "ok");
  // Empty migration details are left out.
  EXPECT_EQ(Keys(data["database"]), (std::vector<std::string>{"version", "minimumReadableVersion",
                                                              "maximumReadableVersion"}));
}

TEST_F(HealthTest, NotReadyAnswers503WithTheIdentity) {
  HealthIdentity identity = SampleIdentity();
  // Filled here so that both migration keys appear; the sample leaves them empty.
  identity.database.migration_from_versions = {23, 24};
  identity.database.migration_plan_digest = "d1g35t";
  Serve(identity);
  SetNotReady(Error("application is starting"));

  int status = 0;
  ordered_json body = Get(&status);
  EXPECT_EQ(status, 503);
  // No params and no reason on this error envelope.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message", "data", "success"}));
  EXPECT_EQ(body["code"], 503);
  // Serve got no message callback, so the default text is used and not "application is starting".
  EXPECT_EQ(body["message"], "服务尚未就绪");
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["data"]["ready"], false);
  EXPECT_EQ(body["data"]["status"], "not_ready");
  EXPECT_EQ(body["data"]["buildId"], "build-77");
  EXPECT_EQ(body["data"]["database"]["migrationFromVersions"], ordered_json::parse("[23,24]"));
  EXPECT_EQ(body["data"]["database"]["migrationPlanDigest"], "d1g35t");
}

// A start error that carries a user-facing text, as the storage layer's unsupported
// database version does.
struct PublicText {
  std::string text;
};

// An empty result tells the handler to fall back to its default text.
std::string PublicTextOf(const Error& err) {
  const PublicText* found = As<PublicText>(err);
  return found ? found->text : std::string();
}

TEST_F(HealthTest, NotReadyShowsTheStartErrorsPublicText) {
  Serve(SampleIdentity(), PublicTextOf);
  Error version =
      WithPayload("unsupported database version 7", PublicText{"当前工作区数据库版本为 7"});
  // The payload sits one level down, under a wrapping error, so the lookup has to follow the chain
  // to find it.
  SetNotReady(Errorf("opening workspace database: %w", version));

  int status = 0;
  ordered_json body = Get(&status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["message"], "当前工作区数据库版本为 7");
  EXPECT_NE(body["message"], "服务尚未就绪");
  // The technical text stays out of the answer.
  EXPECT_EQ(body.dump().find("opening workspace database"), std::string::npos);
}

TEST_F(HealthTest, WithoutAPublicTextTheAnswerIsNotReady) {
  Serve(SampleIdentity(), PublicTextOf);
  // The same wrapping with no PublicText inside: the callback is called but returns an empty
  // string.
  SetNotReady(Errorf("opening workspace database: %w", Error("disk full")));
  int status = 0;
  ordered_json body = Get(&status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["message"], "服务尚未就绪");
}

// The web target's route is open to any browser: no directory, bound address or port of
// the server reaches it, ready or not; the desktop shell still gets the whole identity.
TEST_F(HealthTest, WebTargetAnswerNamesNoServerPathOrAddress) {
  struct Case {
    std::string name;
    bool web_target;
    Error not_ready;
    int status;
  };
  const Case cases[] = {
      {"web, ready", true, Error(), 200},
      {"web, not ready", true, Error("application is starting"), 503},
      {"desktop, ready", false, Error(), 200},
      {"desktop, not ready", false, Error("application is starting"), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old server is taken down before the router is replaced, and a fresh router lets Serve
    // register the same path again.
    server_.reset();
    router_ = httpserver::Router();
    Serve(SampleIdentity(), {}, c.web_target);
    // Needed for the ready cases too, because the error outlives a turn of the loop: without it
    // the third case would still hold "application is starting" and answer 503 instead of 200.
    SetNotReady(c.not_ready);
    int status = 0;
    ordered_json body = Get(&status);
    EXPECT_EQ(status, c.status);
    const ordered_json& data = body["data"];
    EXPECT_EQ(data["buildId"], "build-77");
    EXPECT_EQ(data["runtimeVersion"], "1.4.0");
    EXPECT_EQ(data["protocolMajor"], 3);
    EXPECT_EQ(data["database"]["version"], 25);
    EXPECT_EQ(data["ready"], c.status == 200);
    // The whole body is searched, not only data, so a leak through the message would be found too.
    const std::string text = body.dump();
    if (c.web_target) {
      // An exact key list makes the test fail when any field is added to the web answer, even one
      // whose value the searches below would miss.
      EXPECT_EQ(Keys(data), (std::vector<std::string>{"runtimeVersion", "buildId", "protocolMajor",
                                                      "database", "ready", "status"}));
      EXPECT_EQ(text.find("/srv/ws"), std::string::npos) << text;
      EXPECT_EQ(text.find("4318"), std::string::npos) << text;
      EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos) << text;
    } else {
      EXPECT_EQ(data["storage"]["workspaceRoot"], "/srv/ws");
      EXPECT_EQ(data["storage"]["browserProfile"],
                "/srv/ws/.quorvel-pluvo/desktop/browser/profile");
      EXPECT_EQ(data["origin"], "http://127.0.0.1:4318");
      EXPECT_EQ(data["port"], 4318);
    }
  }
}

// One server goes through 503, 200 and 503 again, so an answer remembered from an earlier request
// would fail in either direction.
TEST_F(HealthTest, ReadinessIsAskedOnEveryRequest) {
  Serve(SampleIdentity());
  int status = 0;
  SetNotReady(Error("application has not started"));
  Get(&status);
  EXPECT_EQ(status, 503);
  SetNotReady(Error());
  Get(&status);
  EXPECT_EQ(status, 200);
  SetNotReady(Error("application is closing or closed"));
  Get(&status);
  EXPECT_EQ(status, 503);
}

}  // namespace
}  // namespace pluvo::http::system
