// The provider credential routes over loopback HTTP: strict and optional bodies, and the
// status of each service error, with a real sign-in service that has been closed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/provider_credentials.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::http::settings {
namespace {

namespace login = service::providerconnection::login;
using service::credentials::APIKeyList;

// Answers every call with the error a test sets, and records what reached it.
class Scripted final : public APIKeyCredentials,
                       public ProviderSignIns,
                       public GenerationProviderSetups {
 public:
  // A default Error counts as no error, so calls succeed until a test sets this. It stays set for
  // later calls until it is replaced.
  Error fail;
  bool force = false;
  std::string device_code;
  std::string api_key;
  // Lets a test prove that a refused body never got as far as a service.
  int calls = 0;

  Result<APIKeyList> ListAPIKeys(const Context&) override { return Answer(APIKeyList{}); }
  Result<APIKeyList> SetAPIKey(const Context&, const std::string&,
                               const std::string& key) override {
    api_key = key;
    return Answer(APIKeyList{});
  }
  Result<login::APIKeyLoginResult> BeginProviderLogin(const Context&, const std::string&,
                                                      bool f) override {
    // Recorded before Answer is called, so the value is kept even when the call is scripted to
    // fail.
    force = f;
    return Answer(login::APIKeyLoginResult{.login = {.status = "pending"}});
  }
  Result<APIKeyList> ClearAPIKey(const Context&, const std::string&) override {
    return Answer(APIKeyList{});
  }
  Result<login::APIKeyLoginResult> CompleteProviderLogin(const Context&, const std::string&,
                                                         const std::string& code) override {
    device_code = code;
    return Answer(login::APIKeyLoginResult{.login = {.status = "completed"}});
  }
  Result<service::settings::GenerationProviderSettingsList> ListGenerationProviderSettings(
      const Context&) override {
    return Answer(service::settings::GenerationProviderSettingsList{});
  }
  Result<service::settings::GenerationProviderSettings> UpdateGenerationProviderSettings(
      const Context&, const std::string&,
      const service::settings::GenerationProviderSettingsUpdate&) override {
    return Answer(service::settings::GenerationProviderSettings{});
  }

 private:
  template <typename T>
  Result<T> Answer(T value) {
    // Counted before the failure check, so failed calls count as well.
    ++calls;
    if (fail) return fail;
    return value;
  }
};

// Holds one Scripted object that plays all three services, so a test sets errors and reads records
// in a single place.
class ProviderCredentialRoutesTest : public ::testing::Test {
 protected:
  // Only the sign-in service can be exchanged; keys and setups stay with scripted_. A test may
  // call this again to replace the server that SetUp started.
  void Serve(std::shared_ptr<ProviderSignIns> connections) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(
        Routes(ProviderCredentials(scripted_, connections, scripted_)));
    router_ = std::make_unique<httpserver::Router>();
    routes::Register(*router_, handlers);
    server_ = std::make_unique<httpserver::testing::TestServer>(router_->AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void SetUp() override { Serve(scripted_); }

  std::pair<int, nlohmann::json> Send(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    // Any method other than GET, DELETE and PUT is sent as POST. The body is ignored for GET and
    // DELETE.
    httplib::Result res = method == "GET"      ? client_->Get(path)
                          : method == "DELETE" ? client_->Delete(path)
                          : method == "PUT"    ? client_->Put(path, body, "application/json")
                                               : client_->Post(path, body, "application/json");
    // Status 0 means that no answer came; last_headers_ then still holds those of the answer
    // before.
    if (!res) return {0, nullptr};
    last_headers_ = res->headers;
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  std::shared_ptr<Scripted> scripted_ = std::make_shared<Scripted>();
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
  // Kept aside because Send returns only the status and body, and one test needs a header.
  httplib::Headers last_headers_;
};

TEST_F(ProviderCredentialRoutesTest, BodiesAreReadStrictlyAndTheLoginBodyIsOptional) {
  // Sent with an empty body. It must be accepted and leave force at false, and the next request
  // shows that a given value does arrive.
  auto [status, body] = Send("POST", "/api/v1/settings/api-keys/codex/login");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["login"]["status"], "pending");
  EXPECT_FALSE(scripted_->force);
  EXPECT_EQ(Send("POST", "/api/v1/settings/api-keys/codex/login", R"({"force":true})").first, 200);
  EXPECT_TRUE(scripted_->force);

  EXPECT_EQ(Send("POST", "/api/v1/settings/api-keys/codex/login/check",
                 R"({"deviceCode":" plugin-login-1 "})")
                .first,
            200);
  EXPECT_EQ(scripted_->device_code, " plugin-login-1 ") << "the service trims, not the handler";

  // Three calls have been made by now, two sign-ins and one check. The two refused requests below
  // must leave the number unchanged.
  const int calls = scripted_->calls;
  auto [bad_key, bad_key_body] =
      Send("PUT", "/api/v1/settings/api-keys/openai", R"({"apiKey":"k","extra":1})");
  EXPECT_EQ(bad_key, 400);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the decoder's further words open.
  EXPECT_EQ(std::string(bad_key_body["message"]).rfind("invalid json body: ", 0), 0u);
  auto [bad_setup, bad_setup_body] =
      Send("PUT", "/api/v1/settings/generation/providers/x", R"({"revision":1,"nope":{}})");
  EXPECT_EQ(bad_setup, 400);
  // The body has the same kind of fault as the key request above, an unknown field, but this route
  // answers with the form's fixed message instead of the decoder's text.
  EXPECT_EQ(bad_setup_body["message"], "供应商配置无效，请检查填写内容");
  EXPECT_EQ(scripted_->calls, calls) << "refused bodies reach no service";
}

TEST_F(ProviderCredentialRoutesTest, ServiceErrorsAnswerTheirStatus) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string message;
  };
  // The rows show how a message is chosen. A wrapped "not found" keeps its full text, "x: "
  // included, with its 404. The busy runtime gets a fixed message and loses ": later". An unknown
  // error becomes "internal error", so "disk on fire" stays inside.
  const std::vector<Case> cases = {
      {"not found", Errorf("x: %w", service::credentials::ErrProviderNotFound), 404,
       "x: api key provider not found"},
      {"key required", service::credentials::ErrAPIKeyRequired, 400, "apiKey is required"},
      {"closing", login::ErrClosing(), 503, std::string(response::kUnavailableMessage)},
      {"no challenge", login::ErrChallengeRequired(), 400, "provider login challenge is required"},
      {"setup busy", service::settings::ErrGenerationSetupBusy, 409,
       "供应商仍有排队或未结束的任务，请完成后再修改配置"},
      {"runtime busy", Errorf("%w: later", service::runtimemanager::kErrBusy), 503,
       "Runtime 正在处理其他本地生成操作，请稍后重试"},
      {"anything else", Error("disk on fire"), 500, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows go through the one sign-in route, even errors that belong to keys or setups: the
    // mapping is shared, so the route does not matter.
    scripted_->fail = c.err;
    auto [status, body] = Send("POST", "/api/v1/settings/api-keys/codex/login");
    EXPECT_EQ(status, c.status) << body.dump();
    EXPECT_EQ(body["message"], c.message);
    // Indexing a JSON object that is not const adds a missing key as null, so this passes both for
    // an absent reason and for a null one.
    EXPECT_TRUE(body["reason"].is_null()) << body.dump();
  }
  scripted_->fail = Errorf("%w: later", service::runtimemanager::kErrBusy);
  // The result is not needed, since Send has stored the headers. A different route is used here to
  // show that the retry hint does not depend on the sign-in route.
  Send("DELETE", "/api/v1/settings/api-keys/codex");
  EXPECT_EQ(last_headers_.find("Retry-After")->second, "1");
  // The listing hides every failure.
  scripted_->fail = service::credentials::ErrProviderNotFound;
  // The same error gives 404 in the table above, but the listing turns it into a 500.
  auto [status, body] = Send("GET", "/api/v1/settings/api-keys");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["message"], "internal error");
}

// The real sign-in service, closed: every sign-in route answers 503.
class ClosedSignIns final : public ProviderSignIns {
 public:
  // Closing in the constructor means that each call the routes make meets a service already
  // closed. The result of Close is dropped because the answers are what the test looks at.
  ClosedSignIns() : service_(nullptr) { service_.Close(Context::Background()).Ignore(); }
  Result<login::APIKeyLoginResult> BeginProviderLogin(const Context& ctx, const std::string& id,
                                                      bool force) override {
    return service_.BeginProviderLogin(ctx, id, force);
  }
  Result<APIKeyList> ClearAPIKey(const Context& ctx, const std::string& id) override {
    return service_.ClearAPIKey(ctx, id);
  }
  Result<login::APIKeyLoginResult> CompleteProviderLogin(const Context& ctx, const std::string& id,
                                                         const std::string& code) override {
    return service_.CompleteProviderLogin(ctx, id, code);
  }

 private:
  login::Service service_;
};

TEST_F(ProviderCredentialRoutesTest, AClosedSignInServiceAnswers503) {
  // Replaces the server from SetUp. No scripted error is set, so a 503 can come only from the real
  // sign-in service.
  Serve(std::make_shared<ClosedSignIns>());
  // These two routes work without a body. The check needs a readable one to get past decoding, so
  // it is sent separately below.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/v1/settings/api-keys/codex/login"},
      {"DELETE", "/api/v1/settings/api-keys/codex"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto [status, body] = Send(method, path);
    EXPECT_EQ(status, 503) << body.dump();
  }
  // The code itself is of no account, because the closed service refuses before any sign-in could
  // be completed.
  EXPECT_EQ(
      Send("POST", "/api/v1/settings/api-keys/codex/login/check", R"({"deviceCode":"c"})").first,
      503);
}

}  // namespace
}  // namespace pluvo::http::settings
