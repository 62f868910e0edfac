/*
 * Tests the commercial edition from its identity to its web middleware, against a local fake of
 * the business service and an in-memory credential store. Desktop tests write a session record
 * into the store and watch which benefit source each operation gets. Web tests bind a browser
 * cookie to a context, open leases or run credentials through the edition, and count the fake's
 * requests to show when the account service asks and when it answers from what it holds. The
 * middleware test runs a real router and client, then goes on using the request's bindings after
 * the answer.
 */
#include "services/server/extensions/commercial/edition.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/app/edition.h"
#include "services/server/internal/app/generationwiring/webtransport/web_generation_lease.h"
#include "services/server/internal/app/runtimemodule/extensions.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::extensions::commercial {
namespace {

using namespace std::chrono_literals;
using commercialruntime::account::testing::BrowserSessionRecord;
using commercialruntime::account::testing::Envelope;
using commercialruntime::account::testing::FakeService;
using commercialruntime::account::testing::ServeBrowserSession;
using nlohmann::json;
namespace core = service::generation::core;

// Keeps credentials in a map, under a lock so that calls from several threads are allowed.
class MemoryCredentials final : public http::router::CredentialStore {
 public:
  Error Clear(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return Error();
  }
  Result<service::settings::StoredCredential> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    // A missing key is a success with an empty value and the source "none", not an error, so being
    // signed out does not look like a broken store.
    if (it == values_.end()) return service::settings::StoredCredential{"", "none"};
    return service::settings::StoredCredential{it->second, "settings"};
  }
  Error Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

TEST(EditionIdentityTest, NormalizesOrRefuses) {
  struct Case {
    http::router::RuntimeExtensionIdentity in;
    http::router::RuntimeExtensionIdentity want;
    std::string error;
  };
  // The first row shows trimming and lower-casing: " Commercial " becomes "commercial" and "b@1 "
  // becomes "b@1". The row with a blank version and blank capabilities expects the version error,
  // so the version is checked first. In the last row " account.usage@1" and "account.usage@1"
  // differ only by a space and still count as duplicates, so trimming comes before the comparison.
  const std::vector<Case> cases = {
      {{" Commercial ", " 0.1.20 ", {" a@1", "b@1 "}},
       {"commercial", "0.1.20", {"a@1", "b@1"}},
       ""},
      {{"community", "1", {}}, {"community", "1", {}}, ""},
      {{" Enterprise", "1", {}}, {}, "unsupported server edition \"enterprise\""},
      {{"commercial", "  ", {"", ""}}, {}, "server edition version is required"},
      {{"commercial", "1", {"a@1", " "}}, {}, "server edition capability is empty"},
      {{"commercial", "1", {" account.usage@1", "account.usage@1"}},
       {},
       "duplicate server edition capability \"account.usage@1\""},
  };
  for (const Case& c : cases) {
    Result<http::router::RuntimeExtensionIdentity> got = app::Normalize(c.in);
    // An empty error text marks a row that must succeed. A refused row has no value, so it leaves
    // the loop before the field checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.in.name;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->version, c.want.version);
    EXPECT_EQ(got->capabilities, c.want.capabilities);
  }
}

TEST(EditionIdentityTest, TheCommercialEditionIsAppendedOnce) {
  app::Config config;
  PLUVO_ASSERT_OK(ConfigureCommercialEdition(&config));
  ASSERT_EQ(config.runtime_extensions.size(), 1u);
  EXPECT_EQ(app::runtimemodule::Edition(config.runtime_extensions), "commercial");
  // The appended extension reports the normalised identity; version and capabilities come through
  // unchanged because they had no stray spaces.
  http::router::RuntimeExtensionIdentity identity = config.runtime_extensions[0]->Identity();
  EXPECT_EQ(identity.version, "0.1.20");
  EXPECT_EQ(identity.capabilities, (std::vector<std::string>{"account.session@1", "account.usage@1",
                                                             "skill.marketplace@1"}));
  // A bad identity is refused and nothing is added.
  struct Bad final : http::router::RuntimeExtension {
    http::router::RuntimeExtensionIdentity Identity() const override { return {"x", "1", {}}; }
    void RegisterRoutes(httpserver::Router&,
                        const http::router::RuntimeExtensionServices&) override {}
  };
  EXPECT_EQ(app::ConfigureEdition(&config, std::make_shared<Bad>()).Message(),
            "unsupported server edition \"x\"");
  // Still one, which shows that the identity is checked before the list is changed.
  EXPECT_EQ(config.runtime_extensions.size(), 1u);
}

// Gives each test a fake business service, a store and helpers to build an edition and sign in.
// SetUp registers the answers the tests share; tests add handlers of their own where they need
// more.
class CommercialCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sources are available, so a test can select either one and switch between them.
    fake_.server().Get("/api/v1/account/benefit-sources",
                       [](const httplib::Request&, httplib::Response& res) {
                         json options = json::array();
                         for (const char* key : {"personal", "team:a"}) {
                           options.push_back({{"key", key},
                                              {"name", key},
                                              {"role", "owner"},
                                              {"available", true},
                                              {"reason", nullptr}});
                         }
                         Envelope(res, options);
                       });
    // Echoes the source that was asked for, so a snapshot is found for "personal" and for "team:a"
    // alike.
    fake_.server().Get("/api/v1/account/benefit-snapshot",
                       [](const httplib::Request& req, httplib::Response& res) {
                         Envelope(res, {{"source", req.get_param_value("source")}});
                       });
    // A refresh on the desktop path would fail here. The web test relies on this route being
    // counted and never called.
    fake_.server().Post("/api/v1/desktop-auth/sessions/refresh",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    fake_.Start();
  }

  // Initialize must succeed even for an address that the account service refuses, so the check
  // holds for the broken edition too. The edition is made shared because its credential source
  // calls shared_from_this.
  std::shared_ptr<CommercialEdition> Make(std::string api_base, bool web_mode = false) {
    auto edition = std::make_shared<CommercialEdition>(CommercialIdentity(),
                                                       std::make_unique<CommercialRuntime>());
    EXPECT_FALSE(edition->Initialize({.web_mode = web_mode,
                                      .kolvane_base_url = "https://web.example",
                                      .kolvane_api_base_url = std::move(api_base),
                                      .credential_store = store_}));
    return edition;
  }

  // Writes the session straight into the store, under the key the account service reads, instead
  // of going through a sign-in. The access token lasts an hour and the refresh token 720 hours, or
  // 30 days, so neither runs out during a test.
  void SignIn() {
    const Time now = Time::Now();
    json record = {{"expiresAt", FormatRFC3339(now.Add(3600s))},
                   {"user",
                    {{"id", "user-1"},
                     {"name", nullptr},
                     {"email", "a@example.com"},
                     {"emailVerified", true},
                     {"image", nullptr}}},
                   {"accessToken", "access-1"},
                   {"refreshToken", "refresh-1"},
                   {"refreshExpiresAt", FormatRFC3339(now.Add(720h))},
                   {"tokenType", "Bearer"}};
    ASSERT_FALSE(store_->Set(commercialruntime::account::kSessionKey, record.dump()));
  }

  FakeService fake_;
  std::shared_ptr<MemoryCredentials> store_ = std::make_shared<MemoryCredentials>();
};

TEST_F(CommercialCredentialTest, AnAgentRunBillsTheSourcePinnedToTheRun) {
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url());
  SignIn();
  // Taken through the module's search over the list of extensions, so this also checks that the
  // edition is found as a provider of credentials.
  std::shared_ptr<core::QuorvelCredentialSource> source =
      app::runtimemodule::QuorvelCredentials({edition});
  ASSERT_NE(source, nullptr);
  // Borrowed from the edition, which has to stay alive as long as this pointer is used.
  commercialruntime::account::Service* account = *edition->Account();
  const Context background = Context::Background();

  // Selected before the first request, because that request is what pins the source to the run.
  PLUVO_ASSERT_OK(account->SelectBenefitSource(background, "team:a"));
  // Carries an execution and a run at once, so the results show which of the two is billed. The
  // key comes out as "agent:run-1", and "exec-1" stays unused for now.
  const Context in_run = domain::WithAccountAgentRun(
      domain::WithAccountGenerationExecution(background, {.execution_id = "exec-1"}),
      {.session_id = "s-1", .run_id = "run-1"});
  // Pins "team:a" to the run. The remaining fields come from the stored session, and operation_id
  // is empty because the desktop path does not fill it.
  Result<core::QuorvelCredential> first = source->Current(in_run);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->benefit_source, "team:a");
  EXPECT_EQ(first->access_token, "access-1");
  EXPECT_EQ(first->subject_id, "user-1");
  EXPECT_EQ(first->operation_id, "");

  // Another selection later: the run keeps its source, the execution takes the new one.
  PLUVO_ASSERT_OK(account->SelectBenefitSource(background, "personal"));
  EXPECT_EQ(source->Current(in_run)->benefit_source, "team:a");
  // The same execution id without the run. Nothing was pinned under "exec-1" so far, as the
  // earlier calls used the run's key, so it takes the present choice, "personal".
  const Context execution_only =
      domain::WithAccountGenerationExecution(background, {.execution_id = "exec-1"});
  EXPECT_EQ(source->Current(execution_only)->benefit_source, "personal");
  EXPECT_EQ(source->Current(in_run)->benefit_source, "team:a");

  // Capturing pins the current choice to the operation before its first request.
  auto* capture = dynamic_cast<core::QuorvelBillingCapture*>(source.get());
  ASSERT_NE(capture, nullptr);
  // "personal" is the selection at this point, so run-2 keeps it although "team:a" is chosen on
  // the next line. The operation id is written with its "agent:" prefix, just as Current builds
  // it.
  PLUVO_ASSERT_OK(capture->CaptureBillingSource(background, "agent:run-2"));
  PLUVO_ASSERT_OK(account->SelectBenefitSource(background, "team:a"));
  EXPECT_EQ(
      source->Current(domain::WithAccountAgentRun(background, {.run_id = "run-2"}))->benefit_source,
      "personal");
}

TEST_F(CommercialCredentialTest, AFailedAccountServiceIsKeptAndReported) {
  // Only HTTP and HTTPS addresses are accepted, so this one makes the account service fail while
  // Initialize still reports success.
  std::shared_ptr<CommercialEdition> broken = Make("ftp://x");
  std::shared_ptr<core::QuorvelCredentialSource> source = broken->QuorvelCredentialSource();
  // The edition's prefix followed by the account service's own reason: the address must be an
  // HTTP(S) service address without credentials, query or fragment.
  const std::string want =
      "initializing Quorvel account service: Quorvel 账号地址必须为不带凭据、查询参数或片段的 "
      "HTTP(S) 服务地址";
  // These four calls all go through Account(), so each has to return the kept error word for word.
  EXPECT_EQ(source->Current(Context::Background()).error().Message(), want);
  EXPECT_EQ(source->RefreshRejected(Context::Background(), "t").error().Message(), want);
  EXPECT_EQ(broken->WebAccountID(Context::Background()).error().Message(), want);
  EXPECT_EQ(broken->AccountUnavailable().Message(), want);

  // Initialize is never called here, so there is no kept error and no service either; the message
  // is the one for a service that was not initialised.
  auto uninitialised = std::make_shared<CommercialEdition>(CommercialIdentity(),
                                                           std::make_unique<CommercialRuntime>());
  EXPECT_EQ(
      uninitialised->QuorvelCredentialSource()->Current(Context::Background()).error().Message(),
      "Quorvel 账号服务未初始化");
  // Closing needs no account service, and a second Close succeeds like the first.
  PLUVO_EXPECT_OK(uninitialised->Close());
  PLUVO_EXPECT_OK(uninitialised->Close());
}

TEST_F(CommercialCredentialTest, MarketplaceBaseFallsBackToTheWebBase) {
  auto edition = std::make_shared<CommercialEdition>(CommercialIdentity(),
                                                     std::make_unique<CommercialRuntime>());
  // Three spaces trim to an empty base, so the web base takes its place. Whether the account
  // service accepts the blank address does not matter, since the fallback is settled before it is
  // built.
  PLUVO_ASSERT_OK(edition->Initialize({.kolvane_base_url = fake_.url(),
                                       .kolvane_api_base_url = "   ",
                                       .credential_store = store_}));
  EXPECT_EQ(edition->MarketplaceBaseURL(), fake_.url());
}

// Accepts whatever arrives and keeps nothing. The test that uses it expects a refusal, so only the
// returned error is of interest.
class DiscardingSink final : public httpclient::ResponseSink {
 public:
  Error OnHead(const httpclient::Response&) override { return Error(); }
  Error OnBody(std::string_view) override { return Error(); }
};

// Follows one web generation through the source: prepare with the browser, read the credential
// without it, then have a request refused before it leaves.
TEST_F(CommercialCredentialTest, TheWebTargetSendsGenerationThroughTheAccount) {
  // The cookie "s=ok" is the one that counts as signed in; tests that need a signed-out browser
  // send "s=old" instead.
  ServeBrowserSession(fake_, "s=ok");
  fake_.server().Post("/api/v1/account/web-generation/operations", [](const httplib::Request&,
                                                                      httplib::Response& res) {
    Envelope(res, {{"accessToken", "lease-token"}, {"subjectId", "user-1"}, {"expiresIn", 600}});
  });
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url(), /*web_mode=*/true);
  std::shared_ptr<core::QuorvelCredentialSource> source = edition->QuorvelCredentialSource();
  // Stands in for what the middleware and the routes would bind: the browser's cookie and origin,
  // and the account already known for it. No session memo is set.
  const Context browser = domain::WithAccount(
      commercialruntime::account::WithWebRequest(
          Context::Background(), {.cookie = "s=ok", .origin = "https://studio.example"}),
      "user-1");
  EXPECT_EQ(*edition->WebAccountID(browser), "user-1");

  auto* prepare = dynamic_cast<core::QuorvelWebGenerationPreparation*>(source.get());
  ASSERT_NE(prepare, nullptr);
  // Has to run with the browser's context, since the execution contexts used later hold no cookie
  // with which a lease could be opened.
  PLUVO_ASSERT_OK(prepare->PrepareWebGeneration(browser, "exec-1", "p-1", "m", "image", "d", 1));

  // Later, without the browser: the execution's lease stands for the account.
  const Context execution = domain::WithAccount(
      domain::WithAccountGenerationExecution(Context::Background(), {.execution_id = "exec-1"}),
      "user-1");
  Result<core::QuorvelCredential> current = source->Current(execution);
  PLUVO_ASSERT_OK(current);
  // A fixed marker, not the "lease-token" the fake issued, so callers of Current never see the
  // lease's real token.
  EXPECT_EQ(current->access_token, "web-generation");
  EXPECT_EQ(current->subject_id, "user-1");
  EXPECT_EQ(current->operation_id, "exec-1");
  EXPECT_EQ(current->benefit_source, "");
  // In web mode a rejected token leads back to Current and not to a refresh. The fake would answer
  // a refresh with 500, and the count of 0 below confirms that none was tried.
  PLUVO_ASSERT_OK(source->RefreshRejected(execution, "web-generation"));
  EXPECT_EQ(fake_.Count("POST /api/v1/desktop-auth/sessions/refresh"), 0);

  // A request refused before it leaves carries the generation side's not-sent mark.
  auto* web = dynamic_cast<core::QuorvelWebGeneration*>(source.get());
  ASSERT_NE(web, nullptr);
  DiscardingSink sink;
  // The base address is not HTTP, so the request is turned down before a connection is made. The
  // message says that the web generation service address is invalid.
  Error refused = web->OpenWebGenerationRequest(execution, "ftp://x", "POST", "/v1/images", 0, "{}",
                                                httpclient::Headers(), sink);
  EXPECT_EQ(refused.Message(), "Web 生成服务地址无效");
  // The account's own not-sent error must come out with the generation side's mark, because that
  // mark is what permits another attempt.
  EXPECT_TRUE(core::WebGenerationRequestNotSent(refused));
}

// The agent's model request of a web run goes from the model connections' bridge through the
// edition's source to the model service, with a credential issued for the run and nothing of
// the browser's.
TEST_F(CommercialCredentialTest, AWebRunsModelRequestReachesTheModelServiceAsTheRun) {
  ServeBrowserSession(fake_, "s=ok");
  // The fake's handlers run on its server threads, so everything they record for the test is read
  // and written under this lock.
  std::mutex mu;
  json issued_for;
  std::string upstream_authorization, upstream_cookie, upstream_body;
  fake_.server().Post("/api/v1/agent/web/credentials", [&](const httplib::Request& req,
                                                           httplib::Response& res) {
    std::lock_guard lock(mu);
    // Parsing without exceptions: a malformed body gives a discarded value that fails the checks
    // below instead of throwing inside the handler.
    issued_for = json::parse(req.body, nullptr, false);
    Envelope(res, {{"accessToken", "run-credential"}, {"subjectId", "user-1"}, {"expiresIn", 60}});
  });
  fake_.server().Post("/model/v1/responses",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        // Records what the model service really receives, to compare it with what
                        // the caller handed in.
                        upstream_authorization = req.get_header_value("Authorization");
                        upstream_cookie = req.get_header_value("Cookie");
                        upstream_body = req.body;
                        res.set_content("data: {}\n\n", "text/event-stream");
                      });
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url(), /*web_mode=*/true);
  // Uses the adapter that the server itself puts between the edition's source and the model
  // connections, so the whole path from bridge to account is covered.
  auto made = service::providerconnection::models::Connections::Create(
      {.quorvel_base_url = fake_.url("/model"),
       .quorvel_credentials =
           std::make_shared<app::runtimemodule::PiQuorvelCredentialSourceAdapter>(
               edition->QuorvelCredentialSource())});
  PLUVO_ASSERT_OK(made);
  std::unique_ptr<service::providerconnection::models::Connections> connections =
      std::move(made).value();

  const Context browser = commercialruntime::account::WithWebRequest(
      Context::Background(), {.cookie = "s=ok", .origin = "https://studio.example"});
  // The session and run ids set here must turn up in the request for a credential, which is issued
  // for this one run.
  const Context run = domain::WithAccountAgentRun(domain::WithAccount(browser, "user-1"),
                                                  {.session_id = "s-1", .run_id = "r-1"});
  httpclient::Headers header;
  header.Set("Content-Type", "application/json");
  // Put in on purpose. The browser's cookie must be dropped on the way, and the empty upstream
  // cookie checked below proves it.
  header.Set("Cookie", "s=ok");
  // Collects the chunks as they are handed over. The body is expected here, through on_chunk,
  // exactly as the fake sent it.
  std::string streamed;
  Result<httpclient::Response> sent =
      connections->OpenQuorvelRequest(run, "POST", "/v1/responses", R"({"model":"m"})", header,
                                      {.on_chunk = [&](std::string_view chunk) -> Error {
                                        streamed.append(chunk);
                                        return Error();
                                      }});
  PLUVO_ASSERT_OK(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(streamed, "data: {}\n\n");
  {
    std::lock_guard lock(mu);
    // The credential was asked for as a run, with the ids taken from the context and not from the
    // request's headers.
    EXPECT_EQ(issued_for["purpose"], "run");
    EXPECT_EQ(issued_for["sessionId"], "s-1");
    EXPECT_EQ(issued_for["runId"], "r-1");
    // The bearer token is the one the fake issued for the run, so the caller never needs to hold
    // it.
    EXPECT_EQ(upstream_authorization, "Bearer run-credential");
    EXPECT_EQ(upstream_cookie, "");
    EXPECT_EQ(upstream_body, R"({"model":"m"})");
  }

  // Signed out (the cookie no longer resolves): nothing is issued or sent.
  const int issued = fake_.Count("POST /api/v1/agent/web/credentials");
  // The account id and the run are the same as before; only the cookie differs. The id in the
  // context alone must not be enough to get a credential.
  const Context gone = domain::WithAccountAgentRun(
      domain::WithAccount(commercialruntime::account::WithWebRequest(
                              Context::Background(), {.cookie = "s=old", .origin = "x"}),
                          "user-1"),
      {.session_id = "s-1", .run_id = "r-1"});
  EXPECT_FALSE(
      connections->OpenQuorvelRequest(gone, "POST", "/v1/responses", "{}", header, {}).ok());
  // An unchanged count shows the refusal came before the credential was asked for, not from a
  // failed model request.
  EXPECT_EQ(fake_.Count("POST /api/v1/agent/web/credentials"), issued);
}

// A web generation's operation is opened under the browser's sign-in before anything of it
// is sent: afterwards its execution alone stands for the account, and a lease that cannot be
// opened reports the authorisation's own failure.
TEST_F(CommercialCredentialTest, AWebGenerationOpensItsLeaseUnderTheBrowsersSignIn) {
  ServeBrowserSession(fake_, "s=ok");
  std::mutex mu;
  std::vector<json> operations;
  // The test changes this between calls while the fake's handler reads it on another thread, hence
  // the atomic.
  std::atomic<int> operation_status{200};
  fake_.server().Post("/api/v1/account/web-generation/operations", [&](const httplib::Request& req,
                                                                       httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      operations.push_back(json::parse(req.body, nullptr, false));
    }
    // The body is the same for each status, so a refusal has to be recognised by the status and
    // not by a missing token.
    Envelope(res, {{"accessToken", "lease-token"}, {"subjectId", "user-1"}, {"expiresIn", 86400}},
             operation_status.load());
  });
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url(), /*web_mode=*/true);
  std::shared_ptr<core::QuorvelCredentialSource> source = edition->QuorvelCredentialSource();
  // The pointer cast shares ownership with the source, so the opener can keep using it by itself.
  auto open = app::generationwiring::webtransport::WebGenerationLeaseOpener(
      std::dynamic_pointer_cast<core::QuorvelWebGenerationPreparation>(source));

  const Context browser = domain::WithAccount(
      commercialruntime::account::WithWebRequest(
          Context::Background(), {.cookie = "s=ok", .origin = "https://studio.example"}),
      "user-1");
  // Adds only the execution and its project. The account and the browser's cookie, if there are
  // any, come from the context passed in.
  const auto in_execution = [](const Context& ctx, const std::string& id) {
    return domain::WithAccountGenerationExecution(ctx, {.execution_id = id, .project_id = "p-1"});
  };
  generationengine::ModelRoute route;
  // The provider set on this route is what makes the opener ask for a lease; a copy with another
  // provider is used below to show the opposite.
  route.id = "quorvel:image:m";
  route.kind = "image";
  route.provider = "quorvel";
  route.model = "m";
  generationengine::Request request{.kind = "image", .route_id = route.id, .prompt = "a cat"};
  // Three images are requested, and the operation sent to the account service must carry the same
  // number as its count.
  request.params["n"] = ::pluvo::json::Value(nlohmann::ordered_json(3));

  // Before the lease the execution alone is not the account.
  const Context later =
      domain::WithAccount(in_execution(Context::Background(), "exec-1"), "user-1");
  // The account id and execution id are both present, but no lease exists yet. The answer is the
  // sign-in error, which asks the user to log in again.
  EXPECT_EQ(source->Current(later).error().Message(), "Quorvel 登录已失效，请重新登录");

  PLUVO_ASSERT_OK(open(in_execution(browser, "exec-1"), "exec-1", "p-1", route, request));
  {
    std::lock_guard lock(mu);
    // Asserted before the element is read, because indexing an empty vector is undefined
    // behaviour.
    ASSERT_EQ(operations.size(), 1u);
    const json& sent = operations[0];
    EXPECT_EQ(sent["operationId"], "exec-1");
    EXPECT_EQ(sent["projectId"], "p-1");
    EXPECT_EQ(sent["model"], "m");
    EXPECT_EQ(sent["kind"], "image");
    EXPECT_EQ(sent["count"], 3);
    // Only the digest's length is checked, so the test does not depend on how the request is
    // serialised.
    EXPECT_EQ(sent["requestDigest"].get<std::string>().size(), 64u);
    // No source was selected in this test, yet one must be sent. A missing key reads as an empty
    // string here, so a missing and an empty source both fail.
    EXPECT_FALSE(sent.value("benefitSource", "").empty());
  }
  // The very context that failed before the lease now succeeds, without a cookie: the lease is
  // what changed.
  Result<core::QuorvelCredential> current = source->Current(later);
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(current->operation_id, "exec-1");
  // The same operation again costs nothing.
  PLUVO_ASSERT_OK(open(in_execution(browser, "exec-1"), "exec-1", "p-1", route, request));
  // The second opening was answered from the lease already held, so the count stays at 1.
  EXPECT_EQ(fake_.Count("POST /api/v1/account/web-generation/operations"), 1);

  // Other providers' routes open nothing.
  generationengine::ModelRoute local = route;
  local.provider = "comfyui";
  // Succeeds without opening anything, which lets callers use the opener for each route without
  // testing the provider first.
  PLUVO_ASSERT_OK(open(in_execution(browser, "exec-2"), "exec-2", "p-1", local, request));
  EXPECT_EQ(fake_.Count("POST /api/v1/account/web-generation/operations"), 1);

  // A refused authorisation says so, not that the browser signed out.
  operation_status = 503;
  // Uses a new execution id, since "exec-1" would be answered from its existing lease and never
  // reach the 503. The message says that web generation authorisation is unavailable for now.
  EXPECT_EQ(
      open(in_execution(browser, "exec-3"), "exec-3", "p-1", route, request).error().Message(),
      "Web 生成授权暂不可用（HTTP 503）");
  // The browser that signed out meanwhile gets the sign-in error and nothing is asked.
  const Context signed_out =
      domain::WithAccount(commercialruntime::account::WithWebRequest(
                              Context::Background(), {.cookie = "s=old", .origin = "x"}),
                          "user-1");
  // Counted after the refused attempt, which did reach the fake, so that only a request made for
  // "exec-4" could change it.
  const int asked = fake_.Count("POST /api/v1/account/web-generation/operations");
  EXPECT_EQ(
      open(in_execution(signed_out, "exec-4"), "exec-4", "p-1", route, request).error().Message(),
      "Quorvel 登录已失效，请重新登录");
  EXPECT_EQ(fake_.Count("POST /api/v1/account/web-generation/operations"), asked);

  // An operation that never becomes an execution is undone: its lease no longer stands for
  // the account, and the lease of another operation still does.
  operation_status = 200;
  // The status is back to 200, otherwise this opening would fail like "exec-3". Its result holds a
  // function that undoes the opening.
  auto undo = open(in_execution(browser, "exec-5"), "exec-5", "p-1", route, request);
  PLUVO_ASSERT_OK(undo);
  // Checks that there is something to call. Running an empty std::function would throw.
  ASSERT_TRUE(*undo);
  const Context fifth =
      domain::WithAccount(in_execution(Context::Background(), "exec-5"), "user-1");
  // Shows that the lease works before it is undone, so the failure afterwards can only come from
  // the undo.
  PLUVO_ASSERT_OK(source->Current(fifth));
  PLUVO_ASSERT_OK((*undo)(browser));
  EXPECT_FALSE(source->Current(fifth).ok());
  // "exec-1" belongs to the same account, so the undo has to remove a single operation's lease and
  // not all of them.
  PLUVO_ASSERT_OK(source->Current(later));
}

// The web account's model list through the real account: a refused credential and a model
// service without the list each name their reason for the web client.
TEST_F(CommercialCredentialTest, AWebAccountsModelListSaysWhyItIsMissing) {
  ServeBrowserSession(fake_, "s=ok");
  // Starts with a refusal, and the loop sets it for each row. It is atomic because the handler
  // reads it on a server thread.
  std::atomic<int> credential_status{403};
  fake_.server().Post(
      "/api/v1/agent/web/credentials", [&](const httplib::Request&, httplib::Response& res) {
        Envelope(res,
                 {{"accessToken", "models-credential"}, {"subjectId", "user-1"}, {"expiresIn", 60}},
                 credential_status.load());
      });
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url(), /*web_mode=*/true);
  // The fake has no handler below this path, so a model list request gets 404, which is what the
  // second row expects.
  auto made = service::providerconnection::models::Connections::Create(
      {.quorvel_base_url = fake_.url("/no-model-service"),
       .quorvel_credentials =
           std::make_shared<app::runtimemodule::PiQuorvelCredentialSourceAdapter>(
               edition->QuorvelCredentialSource()),
       .account_model_selector = [](std::string_view, const auto&) {
         // An empty selection is enough, as both rows are expected to fail over the credential or
         // the list itself.
         return Result<std::vector<service::providerconnection::models::pluginapi_model>>(
             std::vector<service::providerconnection::models::pluginapi_model>{});
       }});
  PLUVO_ASSERT_OK(made);
  const Context browser = domain::WithAccount(
      commercialruntime::account::WithWebRequest(
          Context::Background(), {.cookie = "s=ok", .origin = "https://studio.example"}),
      "user-1");
  const modelplugins::pluginapi::AgentContribution account{.connection_id = "quorvel"};

  // The first row refuses the credential, so the reason is "authorization" with the fake's 403.
  // The second grants it and lets the list request run into the 404, so the reason is "endpoint".
  struct Case {
    int credential_status;
    std::string reason;
    int upstream_status;
  } cases[] = {{403, "authorization", 403}, {200, "endpoint", 404}};
  for (const Case& c : cases) {
    credential_status = c.credential_status;
    // The same connections object serves both rows, so the second also shows that an earlier
    // refusal is not remembered.
    auto got = (*made)->AccountAgentModels(browser, &account);
    ASSERT_FALSE(got.ok()) << c.reason;
    // Looks for the typed error inside the returned one. The null check comes before the fields
    // are read, and prints the message when the type does not match.
    const auto* catalog = As<domain::AgentModelCatalogError>(got.error());
    ASSERT_NE(catalog, nullptr) << got.error().Message();
    EXPECT_EQ(catalog->reason, c.reason);
    EXPECT_EQ(catalog->upstream_status, c.upstream_status);
  }
}

TEST_F(CommercialCredentialTest, TheWebMiddlewareCarriesTheBrowsersSignIn) {
  // Says whom the browser's cookie belongs to: 1 or 2 for that user, 0 for signed out.
  std::atomic<int> resolves_to{1};
  fake_.server().Get(
      "/api/auth/get-session", [&](const httplib::Request& req, httplib::Response& res) {
        const int who = resolves_to.load();
        // Another cookie and a signed-out browser get the same 401, so the account service cannot
        // tell them apart.
        if (req.get_header_value("Cookie") != "s=ok" || who == 0) {
          res.status = 401;
          return;
        }
        const std::string id = "user-" + std::to_string(who);
        // Each successful lookup also renews the cookie, which lets the test see whose answer the
        // renewal reaches.
        res.set_header("Set-Cookie", "s=renewed; Path=/");
        res.set_content(BrowserSessionRecord(Time::Now(), id).dump(), "application/json");
      });
  // Initialize has to set web mode before the middleware is made below; otherwise the variant that
  // binds nothing would be installed.
  std::shared_ptr<CommercialEdition> edition = Make(fake_.url(), /*web_mode=*/true);
  httpserver::Router router;
  router.Use(edition->HTTPMiddleware());
  std::mutex mu;
  std::string origin, bound_cookie;
  std::vector<std::string> checks;
  // The binder, the verifier and a context are copied out of the handler so they can be used after
  // the answer, as long-lived work would do.
  domain::AccountRunBinder bind_run;
  domain::AccountVerifier verify_later;
  Context request_ctx;
  router.Get("/probe", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    const Context& ctx = req.Context();
    // The account call's cookie update reaches this answer; the request's later steps read
    // the session its first one got.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*edition->WebAccountID(ctx), "user-1");
    const commercialruntime::account::WebRequest* web =
        commercialruntime::account::WebRequestFrom(ctx);
    const domain::AccountRunBinder* bind = domain::AccountRunBinderFrom(ctx);
    const domain::AccountVerifier* verify = domain::AccountVerifierFrom(ctx);
    ASSERT_NE(web, nullptr);
    ASSERT_NE(bind, nullptr);
    ASSERT_NE(verify, nullptr);
    std::lock_guard lock(mu);
    origin = web->origin;
    // Starts from an empty context, so the cookie found on the result can only have come from the
    // binder.
    const Context run = (*bind)(Context::Background());
    bound_cookie = commercialruntime::account::WebRequestFrom(run)->cookie;
    // The verifier compares the looked-up user with the account in the context it is given, so the
    // account has to be bound first.
    const Context signed_in = domain::WithAccount(ctx, "user-1");
    // User 1 matches, user 2 is a different account, and 0 has no session. The last two must give
    // the same message. Each round asks anew although the context still holds the request's own
    // session.
    for (int who : {1, 2, 0}) {
      resolves_to = who;
      Error err = (*verify)(signed_in);
      checks.push_back(err ? err.Message() : "ok");
    }
    resolves_to = 1;
    bind_run = *bind;
    verify_later = *verify;
    // Keeps the request's values but drops its cancellation, so the check made after the answer
    // can still send its lookup.
    request_ctx = WithoutCancel(signed_in);
    w.WriteHeader(204);
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get("/probe", {{"Cookie", "s=ok"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // The renewal from the request's own lookup reaches the answer. The checks bind no header, so
  // cookies renewed by them have nowhere to go.
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "s=renewed; Path=/");
  // Held to the end of the test. The fake's session handler uses only the atomic and never this
  // lock, so the later lookups cannot block on it.
  std::lock_guard lock(mu);
  // No Origin and no configured origin: the request's own host, as the client sent it.
  EXPECT_EQ(origin, "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(bound_cookie, "s=ok");
  EXPECT_EQ(checks, (std::vector<std::string>{"ok", "account session is no longer valid",
                                              "account session is no longer valid"}));
  // One lookup for the request, and one for each check: a check never reads the request's.
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 1 + 3);

  // The browser signs out once the request is answered. A run the request started, bound now,
  // still acts as the account the request verified, and only as that one, without asking; a
  // check of the request's own long-lived answer asks and loses it.
  resolves_to = 0;
  // Bound after the request has ended, so this depends on the session still being carried at that
  // point.
  const Context run = bind_run(Context::Background());
  EXPECT_FALSE(verify_later(domain::WithAccount(run, "user-1")));
  // The carried session belongs to user 1, so a context naming another account is refused without
  // a request, and the count on the next line stays at 4.
  EXPECT_EQ(verify_later(domain::WithAccount(run, "user-2")).Message(),
            "account session is no longer valid");
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 1 + 3);
  // The same cookie as the run, but this context holds the request's own session and not a carried
  // one. The verifier therefore asks again, gets the 401 and refuses, which is the fifth lookup
  // counted below.
  EXPECT_EQ(verify_later(request_ctx).Message(), "account session is no longer valid");
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 1 + 3 + 1);
}

}  // namespace
}  // namespace pluvo::extensions::commercial
