// The Feishu routes over loopback HTTP with the real bridge on a real SQLite workspace
// database, and the fake Feishu (open platform and registration endpoint) on loopback: the
// answers by error kind, the secret kept out of every answer, "no-store" on onboarding,
// the read-only guard on the binding save, and 503 without a bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/feishu/feishu.h"
#include "services/server/internal/http/feishu/routes.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/feishu/testing/test_store.h"

namespace pluvo::http::feishu {
namespace {

using nlohmann::json;

// What one HTTP call gave. The body is parsed with exceptions off, so an answer that isn't JSON
// leaves a discarded value instead of throwing. The raw text is kept beside it for searches over
// the whole answer, whatever field a secret might hide in. A status of 0 means that no answer
// came.
struct Answer {
  int status = 0;
  json body;
  std::string raw;
  std::string cache_control;
};

// The dependencies given to the bridge are closures over this fixture, so the order of the members
// matters. They are destroyed from the last to the first: the client and the server go before the
// maps and the mutex that the closures use. Keep server_ and client_ below them.
class FeishuRoutesTest : public ::testing::Test {
 protected:
  // Builds everything afresh for each test, from the far end inwards: the fake Feishu, the store,
  // the bridge, then the HTTP server. The fake has to run first because its URL goes into the
  // bridge's dependencies.
  void SetUp() override {
    fake_ = std::make_unique<platform::feishu::testing::FakeOpenPlatform>();
    fake_->Answer("/open-apis/bot/v3/info",
                  R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Pluvo"}})");
    fake_->Answer("/open-apis/im/v1/chats",
                  R"({"code":0,"data":{"items":[{"chat_id":"oc_1","name":"Team"}],)"
                  R"("has_more":false}})");
    // Scripts the three steps of a registration. The poll step answers only that the authorization
    // is pending, so no onboarding can complete and save an app behind a test's back.
    fake_->AnswerRegistration("init", {R"({"supported_auth_methods":["client_secret"]})"});
    fake_->AnswerRegistration(
        "begin", {R"({"device_code":"dc-hidden","verification_uri_complete":)"
                  R"("https://open.feishu.cn/page/ob","interval":1,"expire_in":600})"});
    fake_->AnswerRegistration("poll", {R"({"error":"authorization_pending"})"});
    // The database lies in the fixture's own temporary directory, so each test starts at revision
    // 0 with no app and no binding.
    auto store = service::feishu::testing::NewTestStore(dir_.path() + "/ws.db");
    PLUVO_ASSERT_OK(store);

    service::feishu::Dependencies d;
    d.store = *store;
    // A key that was never set reads as an empty optional, not as an error, which keeps "not set"
    // apart from a stored empty string. The lock is needed because the bridge may call in from
    // server threads.
    d.get_setting = [this](std::string_view key) -> Result<std::optional<std::string>> {
      std::lock_guard lock(mu_);
      auto it = settings_.find(std::string(key));
      if (it == settings_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    d.set_setting = [this](std::string_view key, std::string_view value) {
      std::lock_guard lock(mu_);
      settings_[std::string(key)] = std::string(value);
      return Error();
    };
    // An unknown reference reads as an empty secret without an error, since operator[] adds a
    // missing entry.
    d.get_credential = [this](std::string_view ref) -> Result<std::string> {
      std::lock_guard lock(mu_);
      return secrets_[std::string(ref)];
    };
    d.set_credential = [this](std::string_view ref, std::string_view secret) {
      std::lock_guard lock(mu_);
      secrets_[std::string(ref)] = std::string(secret);
      return Error();
    };
    // Clearing a reference that isn't there succeeds too, because erase ignores a missing key.
    d.clear_credential = [this](std::string_view ref) {
      std::lock_guard lock(mu_);
      secrets_.erase(std::string(ref));
      return Error();
    };
    // The URL is copied out of the fake and captured by value. The offline test destroys fake_
    // while the bridge is still in use; the factory then still builds clients, and their requests
    // fail to connect instead of reaching through a null pointer.
    const std::string base = fake_->url();
    d.factory = [base](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret, {.base_url = base});
    };
    d.registrar = std::make_shared<platform::feishu::RegistrationClient>(
        platform::feishu::RegistrationOptions{.base_url = base});
    d.workspace_dir = dir_.path();
    d.connection_lock_dir = dir_.path() + "/locks";
    // Decides which projects exist for the bridge. "legacy" counts as active on purpose: its
    // refused save can then only come from the read-only guard, while "p2" is the project that
    // isn't found.
    d.project_active = [](const std::string& id) { return id == "p1" || id == "legacy"; };
    // Offers one model, "gpt", the same one that SaveApp puts in its runtime settings.
    d.inspect = [](const Context&,
                   const std::string&) -> Result<std::vector<service::feishu::ModelOption>> {
      return std::vector<service::feishu::ModelOption>{{.value = "gpt"}};
    };
    auto bridge = service::feishu::Service::New(std::move(d));
    PLUVO_ASSERT_OK(bridge);
    Serve(BridgeService(*bridge));
  }

  // Puts a service behind a new server and points a new client at it. SetUp calls it with the
  // bridge, and a test may call it again with null to swap the service. The old client goes before
  // the old server, and both are rebuilt because the port belongs to the server.
  void Serve(std::shared_ptr<Service> service) {
    client_.reset();
    server_.reset();
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(New(std::move(service))));
    // Stands in for the guard of the route table: it refuses writes to "legacy" and lets every
    // other project pass.
    handlers.require_project_writable = [](std::string_view project_id) -> Error {
      if (project_id == "legacy") return domain::ErrLegacyProjectReadOnly;
      return Error();
    };
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Sends one request and collects its answer. GET and DELETE drop the body, and a method other
  // than GET, POST or PUT is sent as DELETE, so a misspelt name won't be noticed here.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, "application/json")
                          : method == "PUT"  ? client_->Put(path, body, "application/json")
                                             : client_->Delete(path);
    // A missing answer is recorded as a failure without stopping the test. The empty Answer has
    // status 0, so the caller's own status check fails as well.
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {};
    }
    return {res->status, json::parse(res->body, nullptr, false), res->body,
            res->get_header_value("Cache-Control")};
  }

  // Saves an app with its secret, switched off.
  void SaveApp() {
    // Good for one call per test: it expects revision 0 and leaves revision 1, so a repeat would
    // be refused as stale.
    const Answer saved = Call("PUT", "/api/v1/settings/feishu",
                              R"({"appId":"cli_app","appSecret":"top-s3cret","enabled":false,)"
                              R"("expectedRevision":0,"authorizedUsers":["ou_a"],)"
                              R"("runtime":{"model":"gpt","reasoning":"","permission":"ask"}})");
    // ASSERT_EQ leaves only this helper. The calling test runs on after a failed save, and its
    // later checks may then fail as a result.
    ASSERT_EQ(saved.status, 200) << saved.raw;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<platform::feishu::testing::FakeOpenPlatform> fake_;
  std::mutex mu_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FeishuRoutesTest, ConfigurationSavesCheckRevisionsAndNeverShowTheSecret) {
  // The field "x" isn't declared, and that alone refuses the body. Nothing is stored by it:
  // SaveApp still succeeds right after with expectedRevision 0.
  const Answer undeclared =
      Call("PUT", "/api/v1/settings/feishu", R"({"appId":"cli_app","expectedRevision":0,"x":1})");
  EXPECT_EQ(undeclared.status, 400);
  EXPECT_EQ(undeclared.body["message"], "请检查应用、授权用户和模型配置");

  SaveApp();
  // The first save moved the revision from 0 to 1, so a body that still expects 0 is a conflict.
  // This keeps a client with old data from overwriting a newer configuration.
  const Answer stale = Call("PUT", "/api/v1/settings/feishu",
                            R"({"appId":"cli_app","enabled":false,"expectedRevision":0,)"
                            R"("authorizedUsers":[],"runtime":{}})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["message"], "配置已变化或群已被绑定，请刷新后重试");
  EXPECT_FALSE(stale.body.contains("reason"));

  const Answer shown = Call("GET", "/api/v1/settings/feishu");
  ASSERT_EQ(shown.status, 200);
  const json& data = shown.body["data"];
  EXPECT_EQ(data["appId"], "cli_app");
  EXPECT_EQ(data["revision"], 1);
  // The id comes from the fake's bot info answer, so the bot's identity is known even though the
  // app was saved switched off.
  EXPECT_EQ(data["botOpenId"], "ou_bot");
  EXPECT_TRUE(data["secretConfigured"].get<bool>());
  // Searching the raw text catches the secret under any field name. The checks after it make sure
  // that the fields for the secret and its reference are absent altogether, not just empty;
  // secretConfigured is the one trace a client gets.
  EXPECT_EQ(shown.raw.find("top-s3cret"), std::string::npos);
  EXPECT_FALSE(data.contains("secretRef"));
  EXPECT_FALSE(data.contains("appSecret"));
  EXPECT_FALSE(data.contains("credentialRef"));

  const Answer status = Call("GET", "/api/v1/settings/feishu/status");
  ASSERT_EQ(status.status, 200);
  // The whole object is compared, so a field added to the status also breaks this check.
  EXPECT_EQ(status.body["data"], json::parse(R"({"state":"disabled","pendingDeliveries":0,)"
                                             R"("failedDeliveries":0})"));

  // Listing chats works while the bridge is switched off, which lets a user pick a chat before
  // enabling it. Feishu's chat_id and has_more come out as id and hasMore.
  const Answer chats = Call("GET", "/api/v1/settings/feishu/chats?pageToken=abc");
  ASSERT_EQ(chats.status, 200) << chats.raw;
  EXPECT_EQ(chats.body["data"]["items"][0]["id"], "oc_1");
  EXPECT_FALSE(chats.body["data"]["hasMore"].get<bool>());

  // Reconnecting a bridge that is switched off: not ready.
  const Answer reconnect = Call("POST", "/api/v1/settings/feishu/reconnect");
  EXPECT_EQ(reconnect.status, 503);
  EXPECT_EQ(reconnect.body["message"], "飞书或 Agent 配置尚未就绪");
}

TEST_F(FeishuRoutesTest, CheckAnswersReadyAndA502WhenFeishuIsUnreachable) {
  SaveApp();
  const Answer ready = Call("POST", "/api/v1/settings/feishu/check");
  ASSERT_EQ(ready.status, 200) << ready.raw;
  EXPECT_EQ(ready.body["data"], json::parse(R"({"ready":true})"));

  // Feishu is reachable here but refuses the request. The check still answers 502, the same status
  // as for a lost connection, and not Feishu's own 400.
  fake_->Answer("/open-apis/bot/v3/info", R"({"code":99991663,"msg":"denied"})", 400);
  const Answer refused = Call("POST", "/api/v1/settings/feishu/check");
  EXPECT_EQ(refused.status, 502) << refused.raw;

  // Destroying the fake makes the connection itself fail. This has to be the last step, because
  // nothing can be scripted on fake_ afterwards.
  fake_.reset();
  const Answer offline = Call("POST", "/api/v1/settings/feishu/check");
  EXPECT_EQ(offline.status, 502) << offline.raw;
  EXPECT_EQ(offline.body["message"], "飞书请求失败，请检查连接与权限");
  EXPECT_FALSE(offline.body["success"].get<bool>());
}

TEST_F(FeishuRoutesTest, ProjectBindings) {
  // A project without a stored binding is no error: it reads as "unbound" with an empty list, so a
  // client needs no special case for null.
  const Answer unbound = Call("GET", "/api/v1/projects/p1/feishu");
  ASSERT_EQ(unbound.status, 200) << unbound.raw;
  EXPECT_EQ(unbound.body["data"]["status"], "unbound");
  EXPECT_EQ(unbound.body["data"]["projectId"], "p1");
  EXPECT_EQ(unbound.body["data"]["allowedUsers"], json::array());

  // The read-only guard stops the save of a legacy project; reading passes.
  const Answer legacy = Call("PUT", "/api/v1/projects/legacy/feishu",
                             R"({"chatId":"","expectedRevision":0,"allowedUsers":[]})");
  EXPECT_EQ(legacy.status, 403) << legacy.raw;
  EXPECT_EQ(Call("GET", "/api/v1/projects/legacy/feishu").status, 200);

  // "p2" passes the read-only guard but isn't active for the bridge, so even a save with an empty
  // chatId is refused with 404.
  const Answer missing = Call("PUT", "/api/v1/projects/p2/feishu",
                              R"({"chatId":"","expectedRevision":0,"allowedUsers":[]})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "项目或机器人所在群不存在");

  // Binding needs the bridge switched on.
  const Answer off = Call("PUT", "/api/v1/projects/p1/feishu",
                          R"({"chatId":"oc_1","expectedRevision":0,"allowedUsers":["ou_a"]})");
  EXPECT_EQ(off.status, 400);
  const Answer bad = Call("PUT", "/api/v1/projects/p1/feishu", R"({"chatId":"oc_1","extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "请检查应用、授权用户和模型配置");

  // An empty chatId removes the binding, and that is allowed with the bridge switched off. The
  // revision goes from 0 to 1, which also shows that the two refused saves before it changed
  // nothing. The status is now "disabled" instead of the "unbound" of a project that was never
  // saved.
  const Answer unbind = Call("PUT", "/api/v1/projects/p1/feishu",
                             R"({"chatId":"","expectedRevision":0,"allowedUsers":[]})");
  ASSERT_EQ(unbind.status, 200) << unbind.raw;
  EXPECT_EQ(unbind.body["data"]["status"], "disabled");
  EXPECT_EQ(unbind.body["data"]["revision"], 1);
}

TEST_F(FeishuRoutesTest, OnboardingAnswersAreNeverCached) {
  const Answer begun = Call("POST", "/api/v1/settings/feishu/onboarding",
                            R"({"expectedRevision":0,"replaceExisting":false})");
  ASSERT_EQ(begun.status, 200) << begun.raw;
  EXPECT_EQ(begun.cache_control, "no-store");
  EXPECT_EQ(begun.body["data"]["state"], "pending");
  // The fake's begin answer carries an interval of 1, yet the client is told to wait 2000 ms, so
  // the interval isn't passed on as it stands.
  EXPECT_EQ(begun.body["data"]["pollAfterMs"], 2000);
  // The device code is what the server polls the registration with, so it must stay on the server.
  // The client works with the onboarding's own id instead.
  EXPECT_EQ(begun.raw.find("dc-hidden"), std::string::npos);
  const std::string id = begun.body["data"]["id"];

  // An id that no onboarding was given. The 404 has to carry "no-store" as well, so the header
  // can't be left to the success path.
  const Answer other =
      Call("POST", "/api/v1/settings/feishu/onboarding/" + std::string(32, 'a') + "/poll");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["message"], "项目或机器人所在群不存在");
  EXPECT_EQ(other.cache_control, "no-store");

  const Answer polled = Call("POST", "/api/v1/settings/feishu/onboarding/" + id + "/poll");
  EXPECT_EQ(polled.status, 200);
  EXPECT_EQ(polled.cache_control, "no-store");

  const Answer cancelled = Call("DELETE", "/api/v1/settings/feishu/onboarding/" + id);
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["data"]["state"], "cancelled");
  EXPECT_EQ(cancelled.cache_control, "no-store");

  // SaveApp expects revision 0, so its success also shows that the cancelled onboarding stored no
  // configuration.
  SaveApp();
  // The revision is right this time, so the 409 comes from the app that is already configured
  // while replaceExisting is false, not from a stale revision.
  const Answer replace = Call("POST", "/api/v1/settings/feishu/onboarding",
                              R"({"expectedRevision":1,"replaceExisting":false})");
  EXPECT_EQ(replace.status, 409);
  EXPECT_EQ(replace.cache_control, "no-store");
  const Answer undeclared =
      Call("POST", "/api/v1/settings/feishu/onboarding", R"({"expectedRevision":1,"force":true})");
  EXPECT_EQ(undeclared.status, 400);
  EXPECT_EQ(undeclared.cache_control, "no-store");
}

TEST_F(FeishuRoutesTest, WithoutABridgeEveryRouteAnswers503) {
  // Replaces the server that SetUp started. The fixture's bridge is no longer behind any route
  // from here on.
  Serve(nullptr);
  struct Route {
    const char* method;
    std::string path;
    bool onboarding;
  };
  // Lists every route of the feature with whether it belongs to onboarding. A route added to
  // RegisterRoutes needs a row here too. The onboarding id "x" and the body "{}" are mere fillers,
  // as the 503 comes without regard to them; "p1" is used because the guard lets it pass.
  for (const Route& r : {Route{"GET", "/api/v1/settings/feishu", false},
                         Route{"PUT", "/api/v1/settings/feishu", false},
                         Route{"GET", "/api/v1/settings/feishu/status", false},
                         Route{"POST", "/api/v1/settings/feishu/check", false},
                         Route{"POST", "/api/v1/settings/feishu/reconnect", false},
                         Route{"GET", "/api/v1/settings/feishu/chats", false},
                         Route{"POST", "/api/v1/settings/feishu/onboarding", true},
                         Route{"POST", "/api/v1/settings/feishu/onboarding/x/poll", true},
                         Route{"DELETE", "/api/v1/settings/feishu/onboarding/x", true},
                         Route{"GET", "/api/v1/projects/p1/feishu", false},
                         Route{"PUT", "/api/v1/projects/p1/feishu", false}}) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const Answer a = Call(r.method, r.path, "{}");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["message"], "飞书服务不可用");
    // A header that is absent reads as an empty string, so the other routes are checked to send no
    // Cache-Control at all. Onboarding routes keep "no-store" even on a 503.
    EXPECT_EQ(a.cache_control, r.onboarding ? "no-store" : "");
  }
}

TEST(FeishuErrorMapTest, KindsAreFoundThroughWraps) {
  struct Case {
    Error err;
    int status;
    std::string_view message;
  };
  namespace f = platform::feishu;
  // The kinds must be matched through the chain of wrapped errors, not by comparing the outermost
  // one: ErrFeishuBusy sits two levels deep here and still gives 409. An error of no known kind,
  // such as "disk I/O error", falls back to 502 with the fixed text, so its own message never
  // reaches the client.
  for (const Case& c : {
           Case{Errorf("saving: %w", f::ErrFeishuInvalid), 400, "请检查应用、授权用户和模型配置"},
           Case{f::ErrFeishuConflict, 409, "配置已变化或群已被绑定，请刷新后重试"},
           Case{Errorf("a: %w", Errorf("b: %w", f::ErrFeishuBusy)), 409,
                "请等待当前任务完成或停止后再修改绑定"},
           Case{f::ErrFeishuForbidden, 403, "该操作未经授权"},
           Case{f::ErrFeishuNotFound, 404, "项目或机器人所在群不存在"},
           Case{f::ErrFeishuUnavailable, 503, "飞书或 Agent 配置尚未就绪"},
           Case{f::FeishuRequestFailed(), 502, "飞书请求失败，请检查连接与权限"},
           Case{Error("disk I/O error"), 502, "飞书请求失败，请检查连接与权限"},
       }) {
    SCOPED_TRACE(c.err.Message());
    const ErrorAnswer got = MapError(c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
  }
}

}  // namespace
}  // namespace pluvo::http::feishu
