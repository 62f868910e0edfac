// The coding agent's account bridge over loopback HTTP through the real route table, with
// the real model connection service in front of a loopback gateway: a streamed answer
// reaches pi piece by piece, the gateway's own answers pass back as they are, and failures
// before any answer use the bridge's own error body.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/model_connections.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::settings {
namespace {

using nlohmann::json;
namespace models = service::providerconnection::models;
namespace core = service::generation::core;

// The service as serve hands it to the handlers.
class Over final : public SettingsModelConnection {
 public:
  // Shares ownership of the service with the fixture, which still needs it to read the bridge
  // token.
  explicit Over(std::shared_ptr<models::Connections> c) : c_(std::move(c)) {}
  Result<ModelConnectionSettings> ClearProfileAPIKey(const Context& ctx,
                                                     std::string_view id) override {
    return c_->ClearProfileAPIKey(ctx, id);
  }
  Result<std::vector<models::DiscoveredModel>> DiscoverModels(
      const Context& ctx, const models::ModelDiscoveryRequest& r) override {
    // The service takes the request's fields one by one, so this adapter unpacks them; the order
    // of the arguments matters, as several are strings.
    return c_->DiscoverModels(ctx, r.profile_id, r.base_url, r.protocol, r.api_key);
  }
  Result<ModelConnectionSettings> GetSettings(const Context& ctx) override {
    return c_->GetSettings(ctx);
  }
  Error AuthorizeQuorvelBridge(const Context& ctx, const httpclient::Headers& header) override {
    // Passes to AuthorizeBridge, the service's shorter name for the same check.
    return c_->AuthorizeBridge(ctx, header);
  }
  Result<httpclient::Response> OpenQuorvelRequest(
      const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
      const httpclient::Headers& header, const httpclient::StreamHandler& answer) override {
    return c_->OpenQuorvelRequest(ctx, method, path, body, header, answer);
  }
  Result<ModelConnectionSettings> SaveSettings(const Context& ctx,
                                               const models::SettingsMutation& m) override {
    return c_->SaveSettings(ctx, m);
  }
  Result<ModelConnectionSettings> SetProfileAPIKey(const Context& ctx, std::string_view id,
                                                   std::string_view key) override {
    return c_->SetProfileAPIKey(ctx, id, key);
  }

 private:
  std::shared_ptr<models::Connections> c_;
};

// A signed-in account that always has a credential. The refreshed token differs from the first, so
// the two can be told apart, and neither call can fail.
class Account final : public core::QuorvelCredentialSource {
 public:
  Result<core::QuorvelCredential> Current(const Context&) override {
    return core::QuorvelCredential{.benefit_source = "wallet", .access_token = "account"};
  }
  Result<core::QuorvelCredential> RefreshRejected(const Context&, std::string_view) override {
    return core::QuorvelCredential{.benefit_source = "wallet", .access_token = "account-2"};
  }
};

// The gateway: /v1/responses/stream sends one event, then the last one only once the test
// says pi saw the first (at most 10 s later); /v1/models/denied answers 401 each time;
// anything else answers the billing header it saw.
class Gateway {
 public:
  Gateway()
      : server_([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
          (void)req.Body();
          // The refusal does not depend on the token sent, so the retry with the refreshed
          // credential is refused too and the gateway's 401 is what remains to pass back.
          if (req.Path() == "/v1/models/denied") {
            w.Header().Set("Content-Type", "application/json");
            w.WriteHeader(401);
            w.Write(R"({"error":"token rejected"})").Ignore();
            return;
          }
          if (req.Path() != "/v1/responses/stream") {
            w.Header().Set("Content-Type", "text/plain");
            // Echoing the billing header in the body lets a test see what the bridge sent to the
            // gateway, which the client could not observe otherwise.
            w.Write(req.Header().Get("X-Quorvel-Billing-Operation")).Ignore();
            return;
          }
          w.Header().Set("Content-Type", "text/event-stream");
          w.Header().Set("Cache-Control", "no-cache");
          // A header outside the two the bridge copies, there for the test to find missing on pi's
          // side.
          w.Header().Set("X-Gateway-Internal", "secret-route");
          w.WriteHeader(200);
          w.Write("event: delta\ndata: first\n\n").Ignore();
          // Without this flush the first event could stay buffered until the handler ends, and the
          // wait below would time out whatever the bridge did.
          w.Flush().Ignore();
          std::unique_lock lock(mu_);
          // The predicate is tested before sleeping, so a signal that came before the wait is not
          // lost. On timeout wait_for returns the predicate's value, false, and that is what gets
          // recorded.
          first_seen_in_time_ =
              cv_.wait_for(lock, std::chrono::seconds(10), [this] { return first_seen_; });
          // Released before the last write so that the mutex is not held during network output.
          lock.unlock();
          w.Write("event: done\ndata: last\n\n").Ignore();
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  // Called from the test's thread. The flag changes under the mutex, so the waiting handler cannot
  // miss it between its test and its sleep.
  void FirstSeen() {
    std::lock_guard lock(mu_);
    first_seen_ = true;
    cv_.notify_all();
  }
  // Reports the result of the wait and not first_seen_ itself, which would also turn true when the
  // first event reached pi too late.
  bool FirstSeenBeforeLast() {
    std::lock_guard lock(mu_);
    return first_seen_in_time_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_seen_ = false;
  bool first_seen_in_time_ = false;
  // Declared last because its handler uses the mutex, the condition and both flags: they exist
  // before the server starts and are destroyed only after it.
  httpserver::testing::TestServer server_;
};

// The built-in custom-API plug-in, enabled.
class CustomAPI final : public models::ProfileDeclarations {
 public:
  std::vector<models::AgentDeclaration> AgentDeclarations() override {
    return {models::AgentDeclaration{
        .plugin_id = "custom-api", .contributions = modelplugins::pluginapi::Hosted("custom-api")}};
  }
  bool ConnectionAvailable(std::string_view) override { return true; }
};

// Puts the whole chain together: HTTP client, router, settings handlers, service, gateway. A test
// must call Serve before it uses client_ or Authorized(), since those pointers are null until
// then.
class ModelConnectionRoutesTest : public ::testing::Test {
 protected:
  // A null account builds a service without a credential source, which the tests use for the
  // signed-out case and for discovery, where no account is needed.
  void Serve(std::shared_ptr<core::QuorvelCredentialSource> account) {
    auto made = models::Connections::Create({.declarations = std::make_shared<CustomAPI>(),
                                             .quorvel_base_url = gateway_.url("/v1"),
                                             .quorvel_credentials = std::move(account)});
    ASSERT_TRUE(made.ok());
    // Held as a shared pointer so that the handlers and the fixture work on one instance; the
    // token read in Authorized() is thus the one the bridge checks.
    connections_ = std::shared_ptr<models::Connections>(*std::move(made));
    routes::Handlers handlers;
    // Only the model connection service is supplied; the other dependencies are null, so these
    // tests can call no settings route that needs them.
    handlers.feature_routes.push_back(Routes(
        NewSettings(nullptr, nullptr, nullptr, nullptr, std::make_shared<Over>(connections_), {})));
    router_ = std::make_unique<httpserver::Router>();
    routes::Register(*router_, handlers);
    // Registration problems are gathered in the router, so they are checked here before anything
    // is served.
    PLUVO_ASSERT_OK(router_->Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router_->AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Longer than the gateway's 10 s wait: if streaming breaks, the request still ends and the
    // expectations report it, instead of a client timeout.
    client_->set_read_timeout(30, 0);
  }
  // The token comes from the running service, so this follows whatever token that instance holds.
  httplib::Headers Authorized() const {
    return {{"Authorization", "Bearer " + connections_->BridgeToken()}};
  }

  // Members are destroyed in reverse order: client, server, router, service and then the gateway.
  // Each part thus goes before the one it depends on.
  Gateway gateway_;
  std::shared_ptr<models::Connections> connections_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Proves streaming by a handshake, not by timing pieces: the gateway holds back its last event
// until this client reports the first one.
TEST_F(ModelConnectionRoutesTest, AStreamedModelAnswerReachesPiPieceByPiece) {
  Serve(std::make_shared<Account>());
  std::string received;
  httplib::Result res = client_->Get("/api/v1/pi/quorvel/v1/responses/stream", Authorized(),
                                     [&](const char* data, size_t size) {
                                       // Pieces need not match events, so the search runs over all
                                       // text received so far. It matches again on later pieces,
                                       // which only sets the same flag once more.
                                       received.append(data, size);
                                       if (received.find("first") != std::string::npos) {
                                         gateway_.FirstSeen();
                                       }
                                       // Returning true keeps the download going; false would
                                       // cancel it.
                                       return true;
                                     });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  // Only the listed headers of the gateway's answer reach pi.
  EXPECT_FALSE(res->has_header("X-Gateway-Internal"));
  // The whole stream is compared, so a lost, repeated or reordered piece fails here.
  EXPECT_EQ(received, "event: delta\ndata: first\n\nevent: done\ndata: last\n\n");
  // A bridge that gathered the full answer first would show pi nothing until the gateway's wait
  // had run out, leaving this false even though the text above is right.
  EXPECT_TRUE(gateway_.FirstSeenBeforeLast()) << "the first event arrived only with the last";
}

// A caller without the bridge's token is refused once the server's read-ahead is in: the
// server does not wait for, nor reserve, the 16 MiB it declares.
TEST_F(ModelConnectionRoutesTest, ABridgeCallerWithoutTheTokenIsRefusedWithoutItsWholeBody) {
  Serve(std::make_shared<Account>());
  // The two cases are no Authorization header at all and one with a wrong token.
  for (const char* token : {"", "Bearer wrong"}) {
    SCOPED_TRACE(token);
    // The head announces 16 MiB; the first MiB comes, the rest never does.
    httpserver::testing::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    std::string head =
        "POST /api/v1/pi/quorvel/v1/responses HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nContent-Length: 16777216\r\n";
    // The empty string leaves the header line out; it does not send an empty value.
    if (*token != '\0') head += std::string("Authorization: ") + token + "\r\n";
    // The blank line ends the head, then 1048576 of the announced 16777216 bytes follow, so 15 MiB
    // stay outstanding.
    head += "\r\n" + std::string(size_t{1} << 20, 'x');
    ASSERT_TRUE(client.Send(head));
    // A server that waited for the remaining bytes would send nothing within 5 s, and the line
    // would be empty.
    const std::string status_line = client.ReadUntil("\r\n", std::chrono::seconds(5));
    ASSERT_FALSE(status_line.empty()) << "no answer before the body";
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 401")) << status_line;
  }
}

TEST_F(ModelConnectionRoutesTest, AnswersAndFailuresOfTheBridge) {
  Serve(std::make_shared<Account>());
  // The gateway's own refusal, after the one refresh, goes back to pi as it came.
  httplib::Result denied = client_->Get("/api/v1/pi/quorvel/v1/models/denied", Authorized());
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  // The body tells this 401 from the bridge's own: it is the gateway's text, without the
  // pi_bridge_error object.
  EXPECT_EQ(denied->body, R"({"error":"token rejected"})");

  httplib::Headers run = Authorized();
  // The id passes through the account context into the billing header, and the gateway's echo
  // returns it as "agent:run-9".
  run.emplace("X-Quorvel-Run-Id", "run-9");
  httplib::Result billed =
      client_->Post("/api/v1/pi/quorvel/v1/responses", run, "{}", "application/json");
  ASSERT_TRUE(billed);
  EXPECT_EQ(billed->status, 200);
  EXPECT_EQ(billed->body, "agent:run-9");

  struct Case {
    std::string path;
    httplib::Headers header;
    int status;
    std::string message;
  };
  // The first case has a valid token, so its 400 is about the path, which lacks the v1 segment.
  // The second has a good path but is refused for its token before the path matters.
  const std::vector<Case> cases = {
      {"/api/v1/pi/quorvel/chat/completions", Authorized(), 400,
       "model connection settings are invalid: bridge path is not allowed"},
      {"/api/v1/pi/quorvel/v1/models",
       {{"Authorization", "Bearer other"}},
       401,
       "Quorvel bridge request is unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Result res = client_->Get(c.path, c.header);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["error"]["type"], "pi_bridge_error") << res->body;
    EXPECT_EQ(body["error"]["message"], c.message) << res->body;
  }
}

// The bridge token is still valid without an account, so the request passes the token check and
// fails afterwards with the table's default status. The message stays general and does not say
// that the account is missing.
TEST_F(ModelConnectionRoutesTest, WithoutAnAccountTheBridgeAnswers502WithoutDetails) {
  Serve(nullptr);
  httplib::Result res = client_->Get("/api/v1/pi/quorvel/v1/models", Authorized());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(json::parse(res->body)["error"]["message"], "internal error") << res->body;
}

TEST_F(ModelConnectionRoutesTest, DiscoveryAnswersTheFailureReason) {
  Serve(nullptr);
  // The endpoint redirects to where the key should never go.
  httpserver::testing::TestServer redirecting(
      [](httpserver::Request&, httpserver::ResponseWriter& w) {
        w.Header().Set("Location", "http://127.0.0.1:9/v1/models");
        w.WriteHeader(302);
      });
  // A port where connections are refused. It yields the unreachable reason, and in other cases it
  // shows that a check came first: had a connection been tried, the answer would be 502.
  testsupport::RefusingPort refusing;
  const std::string fetch = "Could not fetch models";
  const std::string both = "Missing required fields: baseURL, protocol";
  struct Case {
    std::string name;
    json body;
    int status;
    std::string reason;
    std::string message;
    std::string fields;  // the params' fields, when some are missing
  };
  // A redirect counts as a failed request and is not followed. A profile id alone does not fill in
  // the endpoint fields, and a protocol of one space counts as missing. The oversized key is
  // refused with 400 although the port would refuse too, so it was checked before connecting.
  const std::vector<Case> cases = {
      {"a redirect",
       {{"baseURL", redirecting.url("/v1")}, {"protocol", "responses"}, {"apiKey", "k"}},
       502,
       "profile_model_discovery_request_failed",
       fetch},
      {"another scheme",
       {{"baseURL", "ftp://models.example.com"}, {"protocol", "responses"}},
       400,
       "profile_model_discovery_invalid_endpoint",
       fetch},
      {"nothing", json::object(), 400, "profile_model_discovery_missing_fields", both,
       "baseURL, protocol"},
      {"a profile alone",
       {{"profileId", "local"}},
       400,
       "profile_model_discovery_missing_fields",
       both,
       "baseURL, protocol"},
      {"no protocol",
       {{"baseURL", refusing.URL("/v1")}, {"protocol", " "}},
       400,
       "profile_model_discovery_missing_fields",
       "Missing required fields: protocol",
       "protocol"},
      {"nothing listening",
       {{"baseURL", refusing.URL("/v1")}, {"protocol", "responses"}, {"apiKey", "k"}},
       502,
       "profile_model_discovery_unreachable",
       fetch},
      {"a key too long to send",
       {{"baseURL", refusing.URL("/v1")},
        {"protocol", "responses"},
        {"apiKey", std::string(16385, 'k')}},
       400,
       "profile_model_discovery_invalid_api_key",
       "The API key is too long or holds control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = client_->Post("/api/v1/settings/model-connections/discover-models",
                                        c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer["reason"], c.reason) << res->body;
    EXPECT_EQ(answer["message"], c.message) << res->body;
    // The params object appears only when there are missing fields to name; other failures leave
    // it out altogether.
    EXPECT_EQ(answer.contains("params"), !c.fields.empty()) << res->body;
    if (!c.fields.empty()) {
      EXPECT_EQ(answer["params"]["fields"], c.fields) << res->body;
    }
  }
  // Written as raw text since the bodies below need an exact size and trailing content, which
  // dumping a JSON value would not give. The string ends inside the open key value.
  const std::string head = R"({"baseURL":"ftp://x","protocol":"responses","apiKey":")";
  // The first body is head plus filler plus two closing characters, 32769 bytes in all: valid
  // JSON, but one byte over the limit. The second is a complete object followed by an extra array,
  // which only a decoder that insists on a single value refuses.
  for (const std::string& body :
       {head + std::string(32769 - head.size() - 2, 'k') + "\"}", head + "k\"} []"}) {
    httplib::Result res = client_->Post("/api/v1/settings/model-connections/discover-models", body,
                                        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    // This message belongs to the decode step. Had either body been accepted, the ftp endpoint or
    // the long key would have produced a different message.
    EXPECT_EQ(json::parse(res->body)["message"], "Invalid model discovery request");
  }
}

}  // namespace
}  // namespace pluvo::http::settings
