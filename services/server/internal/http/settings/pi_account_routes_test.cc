// The pi account routes over loopback HTTP through the real route table, with the real pi
// account manager running the real pi and the manager tests' sign-in extension.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/pi_account.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::settings {
namespace {

using nlohmann::json;
namespace piaccount = service::providerconnection::piaccount;

// Each test gets its own temporary pi home, manager, server and client. A test shapes the
// behaviour through plugin_ and a scenario.json in the pi home, then speaks only HTTP.
class PiAccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures the fixture and reads plugin_ when it is called, so a test can switch the
    // plug-in on after SetUp has built the manager.
    manager_ = std::make_shared<piaccount::Manager>(
        PLUVO_NPM_DIR "/node_modules/.bin/pi", home_, PLUVO_PIACCOUNT_TESTDATA "/auth_extension.ts",
        piaccount::Manager::Hooks{.plugin_available = [this] { return plugin_; }});
    routes::Handlers handlers;
    // Only the pi account is supplied. The other dependencies stay null, so tests on this fixture
    // must keep to the pi-account routes.
    handlers.feature_routes.push_back(Routes(NewSettings(
        nullptr, nullptr, nullptr, std::make_shared<ManagerPiAccount>(manager_), nullptr, {})));
    router_.emplace();
    routes::Register(*router_, handlers);
    // A registration error ends the set-up here, before a server starts on an incomplete route
    // table.
    PLUVO_ASSERT_OK(router_->Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router_->AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // The wait is long because a request may have to start a real pi process and wait for what it
    // says.
    client_->set_read_timeout(60, 0);
  }
  void TearDown() override {
    // The client goes first, then the server, and the manager is closed last, so no route can call
    // into it while it closes.
    client_.reset();
    server_.reset();
    PLUVO_EXPECT_OK(manager_->Close(Context::Background()));
  }
  static std::pair<int, json> Read(const httplib::Result& res) {
    // No answer at all becomes status 0 with null JSON, which matches no expected status, so the
    // test fails on a comparison instead of reading an absent response.
    if (!res) return {0, json()};
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order. The sign-in tests create the directory themselves before they write into it.
  const std::string home_ = dir_.Join("pi");
  // Starts as false, so a test that wants a sign-in has to set it first.
  bool plugin_ = false;
  std::shared_ptr<piaccount::Manager> manager_;
  std::optional<httpserver::Router> router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PiAccountRoutesTest, AnswersWithoutAPluginAndRefusesBadRequests) {
  struct Case {
    std::pair<int, json> got;
    int status;
    std::string message;
  };
  // The requests are sent while this array is being built, in row order, and the loop below only
  // compares. The forceBrowser rows show the order of the checks: TRUE and 1 are refused with 400
  // although no plug-in is there, while the exact word true passes and then meets the missing
  // plug-in as 503.
  const Case cases[] = {
      {Read(client_->Get("/api/v1/settings/pi-account")), 200, "成功"},
      {Read(client_->Post("/api/v1/settings/pi-account/login?forceBrowser=TRUE")), 400,
       "forceBrowser must be true or false"},
      {Read(client_->Post("/api/v1/settings/pi-account/login?forceBrowser=1")), 400,
       "forceBrowser must be true or false"},
      {Read(client_->Post("/api/v1/settings/pi-account/login?forceBrowser=true")), 503,
       std::string(response::kUnavailableMessage)},
      // Without its plug-in a sign-in is refused at once, without asking pi for a status.
      {Read(client_->Post("/api/v1/settings/pi-account/login")), 503,
       std::string(response::kUnavailableMessage)},
      {Read(client_->Get("/api/v1/settings/pi-account/login/pi-login-0123456789abcdef")), 404,
       "Pi login attempt was not found"},
      {Read(client_->Delete("/api/v1/settings/pi-account/login/pi-login-0123456789abcdef")), 404,
       "Pi login attempt was not found"},
      {Read(client_->Post("/api/v1/settings/pi-account/login/pi-login-0123456789abcdef/input",
                          R"({"value":"code"})", "application/json")),
       400, "Pi login input is invalid or no longer requested"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, c.status) << c.got.second;
    EXPECT_EQ(c.got.second["message"], c.message) << c.got.second;
  }
  // A missing plug-in is no error for reading the account: it answers 200 as logged out and still
  // names the pi home.
  EXPECT_EQ(cases[0].got.second["data"]["status"], "loggedOut");
  EXPECT_EQ(cases[0].got.second["data"]["piHome"], home_);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/runs.log"));  // no pi was started
  auto strict = Read(client_->Post("/api/v1/settings/pi-account/login/x/input",
                                   R"({"value":"a","other":1})", "application/json"));
  EXPECT_EQ(strict.first, 400);
}

TEST_F(PiAccountRoutesTest, BeginsReadsAndCancelsASignIn) {
  plugin_ = true;
  std::filesystem::create_directories(home_);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // request that starts pi is sent.
  std::ofstream(home_ + "/scenario.json") << R"({"login":"hang"})";
  auto begun = Read(client_->Post("/api/v1/settings/pi-account/login?forceBrowser=true"));
  // An assertion that stops the test, since the lines below need the login id from this answer.
  ASSERT_EQ(begun.first, 200) << begun.second;
  const std::string id = begun.second["data"]["loginId"];
  EXPECT_EQ(begun.second["data"]["status"], "pending");
  EXPECT_EQ(begun.second["data"]["authUrl"], "https://auth.example.test/authorize?state=s1");
  auto read = Read(client_->Get("/api/v1/settings/pi-account/login/" + id));
  EXPECT_EQ(read.second["data"]["loginId"], id);
  auto canceled = Read(client_->Delete("/api/v1/settings/pi-account/login/" + id));
  EXPECT_EQ(canceled.first, 200);
  // The whole object is compared, so a field left over from the pending attempt, such as authUrl,
  // would fail the test.
  EXPECT_EQ(canceled.second["data"],
            (json{{"shared", false}, {"loginId", id}, {"status", "canceled"}}));
  // Without the login part and an id, DELETE signs the account out instead of cancelling an
  // attempt.
  auto out = Read(client_->Delete("/api/v1/settings/pi-account"));
  EXPECT_EQ(out.first, 200);
  EXPECT_EQ(out.second["data"]["status"], "loggedOut");
}

// A pi that never tells its status: the sign-in's check gives up within its bound and
// answers that the service is unavailable, not a fault of the server; no sign-in starts.
TEST_F(PiAccountRoutesTest, APiThatNeverTellsItsStatusAnswersUnavailable) {
  plugin_ = true;
  std::filesystem::create_directories(home_);
  std::ofstream(home_ + "/scenario.json") << R"({"status":"silent"})";
  auto begun = Read(client_->Post("/api/v1/settings/pi-account/login"));
  // The check must give up within the client's 60 second read limit; beyond it Read would return
  // status 0 instead of 503.
  EXPECT_EQ(begun.first, 503) << begun.second;
  EXPECT_EQ(begun.second["message"], std::string(response::kUnavailableMessage)) << begun.second;
  // With the plug-in present, reading the account fails as well when pi stays silent, unlike the
  // 200 with loggedOut that the first test gets without a plug-in.
  auto account = Read(client_->Get("/api/v1/settings/pi-account"));
  EXPECT_EQ(account.first, 503) << account.second;
}

}  // namespace
}  // namespace pluvo::http::settings
