// The commercial edition through the real executable: the edition header, the account routes
// against a fake business service on loopback, browser sign-in through the announced callback
// port, and a business-service address that cannot be used.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/httpserver/testing/raw_client.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::FakeService;

// The sign-in test passes the first three through the flow, the web-target test sends the cookie,
// and both then search files and output for them. Each value has to be distinctive: a short or
// common one could turn up by chance and fail the search.
constexpr char kAccessToken[] = "access-token-4f1c9a";
constexpr char kRefreshToken[] = "refresh-token-9b2e77";
constexpr char kAuthorizationCode[] = "authorization-code-51d0";
constexpr char kBrowserCookie[] = "s=browser-cookie-7f3a";

std::string At(pluvo::Time t) { return pluvo::FormatRFC3339(t); }

// Built afresh for each exchange, so both expiries lie ahead of the current time: the access token
// has 3600 s left and the refresh token 720 h, which is 30 days. Fixed dates would one day be in
// the past.
json ApprovedSession() {
  const pluvo::Time now = pluvo::Time::Now();
  return json{{"status", "approved"},
              {"expiresAt", At(now.Add(3600s))},
              {"user",
               {{"id", "user-1"},
                {"name", "Ada"},
                {"email", "ada@example.com"},
                {"emailVerified", true},
                {"image", nullptr}}},
              {"accessToken", kAccessToken},
              {"refreshToken", kRefreshToken},
              {"refreshExpiresAt", At(now.Add(720h))},
              {"tokenType", "Bearer"}};
}

// A status of 0 means that no HTTP answer arrived; no server sends it, so any check of the status
// then fails with a plain message.
struct AccountAnswer {
  int status = 0;
  std::string cache_control;
  json body;
};

// Opens a new client for each call and sends no cookie, so whatever sign-in these calls see is
// held by the server. A method other than GET or DELETE goes out as a POST, and the body is used
// for the POST alone.
AccountAnswer CallAccount(int port, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  // Bounds the wait for a server that accepts the request but stays silent; the call then ends
  // with status 0 instead of hanging the test.
  client.set_read_timeout(10s);
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body, "application/json");
  // A failed transfer leaves the result without a response, and reading through it below would be
  // invalid.
  if (!res) return {};
  // With exceptions switched off, a body that is not JSON becomes a discarded value, so the caller
  // can still compare the status and print the answer.
  return {res->status, res->get_header_value("Cache-Control"),
          json::parse(res->body, nullptr, false)};
}

// Every byte the server left below root, for looking for secrets in the clear.
std::string BytesBelow(const std::string& root) {
  std::string all;
  // The iterator throws when root does not exist, so a caller that may come too early has to check
  // first, as FileLogs does.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on disk, which matters for databases searched for
    // plain text.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// Runs a fake business service inside the test process and points the child server at it. The
// fake's handlers run on its own threads while the test body runs on another, so what they record
// is shared under mu_. Tests that need further routes add them before starting the child, so none
// of its requests can arrive while the routes change.
class CommercialEditionTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    fake_.server().Post("/api/v1/desktop-auth/authorizations", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The callback address and the state are known to the server that sends them, so the body is
      // kept for the test to play the browser's part with them.
      authorization_ = json::parse(req.body);
      Envelope(res, {{"expiresAt", At(pluvo::Time::Now().Add(600s))},
                     {"verificationUri", "https://web.example/desktop/authorize?flow=f1"}});
    });
    fake_.server().Post("/api/v1/desktop-auth/authorizations/exchange",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          // Any code is approved here; the sign-in test compares the recorded one
                          // with what the browser brought.
                          exchange_ = json::parse(req.body);
                          Envelope(res, ApprovedSession());
                        });
    fake_.server().Get("/api/v1/account/usage",
                       [](const httplib::Request& req, httplib::Response& res) {
                         // Echoes the query parameter as text, which lets a test see the number of
                         // days the server asked for when its own caller named none.
                         Envelope(res, {{"days", req.get_param_value("days")}, {"tasks", 3}});
                       });
    fake_.server().Get("/api/v1/account/usage/tasks",
                       [](const httplib::Request&, httplib::Response& res) {
                         // An upstream failure whose body is not even JSON, to see what the server
                         // makes of it for its own caller.
                         res.status = 500;
                         res.set_content("upstream broke", "text/plain");
                       });
    pluvo::commercialruntime::testing::ServePersonalBenefitSource(fake_);
    fake_.server().Get("/api/v1/account/benefit-snapshot",
                       [](const httplib::Request& req, httplib::Response& res) {
                         Envelope(res, {{"source", req.get_param_value("source")}});
                       });
    fake_.Start();
  }

  // Takes the list by value, so a caller's variables are kept and the two addresses are appended
  // to a copy. API calls reach the fake on loopback, while the web address has the same host as
  // the verification address the fake hands out.
  std::vector<std::string> CommercialEnv(std::vector<std::string> extra = {}) const {
    extra.push_back("QUORVEL_KOLVANE_API_BASE_URL=" + fake_.url("/"));
    extra.push_back("QUORVEL_KOLVANE_BASE_URL=https://web.example");
    return Env(extra);
  }

  // Gives an empty string while the log directory does not exist yet, so it can be polled from the
  // moment the child starts. Each call reads the files again.
  std::string FileLogs() const {
    const std::string dir = Workspace() + "/.quorvel-pluvo/logs";
    return std::filesystem::exists(dir) ? BytesBelow(dir) : "";
  }

  FakeService fake_;
  std::mutex mu_;
  // Last request bodies received by the two sign-in handlers. Those write them on the fake's
  // threads, so read them with mu_ held; they stay null until a request has come.
  json authorization_, exchange_;
};

TEST_F(CommercialEditionTest, SignedOutAnswersAndStrictBodies) {
  Child child({"--workspace", Workspace()}, CommercialEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  httplib::Result health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_header_value("X-Quorvel-Edition"), "commercial");

  AccountAnswer session = CallAccount(port, "GET", "/api/v1/account/session");
  EXPECT_EQ(session.status, 200);
  // Being signed out is an ordinary answer here, status 200 with null data, and not an error.
  EXPECT_TRUE(session.body["data"].is_null()) << session.body;
  EXPECT_EQ(session.cache_control, "no-store");

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string message;  // a part of the answer's message
  };
  // Each oversized body holds a string of 1,048,576 letters, one MiB by itself, and 13 bytes of
  // JSON around it, so it is just past the limit. The benefit-source rows also show an order: a
  // readable body gets as far as the 401 for being signed out, extra key included, while an
  // oversized or empty one is refused with 400 before that.
  const std::vector<Case> cases = {
      {"undeclared key", "POST", "/api/v1/account/login", R"({"intent":"login","x":1})", 400,
       R"(json: unknown field "x")"},
      {"two values", "POST", "/api/v1/account/login", R"({"intent":"login"}{"intent":"login"})",
       400, "request body must contain one JSON value"},
      {"not json after the value", "POST", "/api/v1/account/reference-uploads",
       R"({"kind":"image"} trailing)", 400, "request body must contain one JSON value"},
      {"beyond one MiB", "POST", "/api/v1/account/login",
       R"({"intent":")" + std::string(size_t{1} << 20, 'a') + R"("})", 400, "too large"},
      {"unknown login", "GET", "/api/v1/account/login/nope", "", 404, "Quorvel 登录任务不存在"},
      {"unknown login, cancelled", "DELETE", "/api/v1/account/login/nope", "", 404,
       "Quorvel 登录任务不存在"},
      {"benefit source signed out", "POST", "/api/v1/account/benefit-source",
       R"({"source":"personal","extra":true})", 401, "Quorvel 登录已失效，请重新登录"},
      {"benefit source beyond one MiB", "POST", "/api/v1/account/benefit-source",
       R"({"source":")" + std::string(size_t{1} << 20, 'a') + R"("})", 400, "too large"},
      {"benefit source without body", "POST", "/api/v1/account/benefit-source", "", 400,
       "invalid request"},
  };
  for (const Case& c : cases) {
    AccountAnswer got = CallAccount(port, c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    // The JSON code repeats the HTTP status, so one expected number serves both checks.
    EXPECT_EQ(got.body["code"], c.status) << c.name;
    // A missing message reads as an empty string, in which no expected text is found, so the case
    // fails with its name instead of throwing.
    EXPECT_NE(got.body.value("message", "").find(c.message), std::string::npos)
        << c.name << ": " << got.body;
    EXPECT_EQ(got.cache_control, "no-store") << c.name;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);
}

// The address has a scheme the account service cannot work with. Startup must go on regardless:
// the health answer is ready, and the account routes answer 503 for themselves.
TEST_F(CommercialEditionTest, AnUnusableServiceAddressLeavesTheStudioRunning) {
  Child child({"--workspace", Workspace()}, Env({"QUORVEL_KOLVANE_API_BASE_URL=ftp://x"}));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  json health = Health(port);
  EXPECT_EQ(health["data"]["ready"], true) << health;

  for (const std::string path : {"/api/v1/account/session", "/api/v1/account/usage"}) {
    AccountAnswer got = CallAccount(port, "GET", path);
    EXPECT_EQ(got.status, 503) << path;
    EXPECT_EQ(got.body["message"], "Quorvel 账号服务暂不可用，请检查账号服务地址后重启") << path;
    EXPECT_EQ(got.cache_control, "no-store") << path;
  }
  const std::string warning = "Quorvel account unavailable; local workspace startup continues";
  // The record may reach the file later than the answers reach the client, so the files are read
  // repeatedly until it shows up.
  PLUVO_ASSERT_EVENTUALLY(FileLogs().find(warning) != std::string::npos);
  // Logged once (the log file holds every record once), with the kept cause.
  const std::string logs = FileLogs();
  // The first and the last occurrence are at the same position exactly when there is one. The wait
  // above has already found the text, so two failed searches cannot pass as equal.
  EXPECT_EQ(logs.find(warning), logs.rfind(warning)) << logs;
  EXPECT_NE(logs.find("initializing Quorvel account service: "), std::string::npos) << logs;
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);
}

// Follows one sign-in across three parties: the login route makes the server register an
// authorization with the fake, the test acts as the browser on the callback port, and the server
// then exchanges the code for a session. The account routes are tried with that session, and after
// sign-out and exit the secrets are searched for.
TEST_F(CommercialEditionTest, SignInThroughTheRoutesAndTheBrowserCallback) {
  Child child({"--workspace", Workspace()}, CommercialEnv());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);

  AccountAnswer begun = CallAccount(port, "POST", "/api/v1/account/login", R"({"intent":"login"})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(begun.cache_control, "no-store");
  const json& attempt = begun.body["data"];
  EXPECT_EQ(attempt["status"], "pending");
  // This is the address the fake returned, so its handler has run and authorization_ is filled by
  // the time it is read below.
  EXPECT_EQ(attempt["authUrl"], "https://web.example/desktop/authorize?flow=f1");
  const std::string login_id = attempt["loginId"];

  std::string callback_uri, state;
  {
    // Copied out in a short scope because the exchange handler takes the same mutex; holding it
    // during the browser's request would block the exchange.
    std::lock_guard lock(mu_);
    callback_uri = authorization_["callbackUri"];
    state = authorization_["state"];
  }
  const std::string prefix = "http://127.0.0.1:";
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test. It has to pass before the port is cut out behind the prefix.
  ASSERT_EQ(callback_uri.rfind(prefix, 0), 0u) << callback_uri;
  // The conversion stops at the first character that is not a digit, so a rest of "49152/callback"
  // gives 49152.
  const int callback_port = std::stoi(callback_uri.substr(prefix.size()));

  // The browser comes back to the announced port.
  httplib::Client browser("127.0.0.1", callback_port);
  httplib::Result page =
      browser.Get("/callback?state=" + state + "&code=" + std::string(kAuthorizationCode));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page by itself does not show that the attempt has finished, so its status is polled; the
  // session checks below depend on it.
  PLUVO_ASSERT_EVENTUALLY(
      CallAccount(port, "GET", "/api/v1/account/login/" + login_id).body["data"]["status"] ==
      "completed");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(exchange_["authorizationCode"], kAuthorizationCode);
  }

  AccountAnswer session = CallAccount(port, "GET", "/api/v1/account/session");
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.body["data"]["user"]["id"], "user-1");
  EXPECT_EQ(session.body["data"]["user"]["name"], "Ada");
  EXPECT_EQ(session.body["data"]["user"]["email"], "ada@example.com");

  AccountAnswer usage = CallAccount(port, "GET", "/api/v1/account/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(usage.cache_control, "no-store");
  // The request named no number of days, so the 30 comes from the server. It is a string because
  // the fake echoes the query text.
  EXPECT_EQ(usage.body["data"]["days"], "30");
  EXPECT_EQ(fake_.Count("GET /api/v1/account/usage?days=30"), 1);

  AccountAnswer tasks = CallAccount(port, "GET", "/api/v1/account/usage/tasks");
  // The fake's 500 becomes a 502 with a general message, and its own text is not passed on. The
  // count below also shows the paging the server fills in: page 1 with 20 entries.
  EXPECT_EQ(tasks.status, 502) << tasks.body;
  EXPECT_EQ(tasks.body["message"], "Quorvel 账号服务暂不可用");
  EXPECT_EQ(fake_.Count("GET /api/v1/account/usage/tasks?page=1&pageSize=20"), 1);

  // An undeclared key is ignored; the service judges the source.
  AccountAnswer chosen = CallAccount(port, "POST", "/api/v1/account/benefit-source",
                                     R"({"source":"personal","extra":1})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body["data"]["selected"], "personal");
  AccountAnswer refused =
      CallAccount(port, "POST", "/api/v1/account/benefit-source", R"({"source":"team:none"})");
  EXPECT_EQ(refused.status, 400) << refused.body;

  // Signed out, the session is gone again.
  AccountAnswer out = CallAccount(port, "DELETE", "/api/v1/account/session");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body["data"]["loggedOut"], true);
  EXPECT_TRUE(CallAccount(port, "GET", "/api/v1/account/session").body["data"].is_null());
  // The child is stopped before the search, so its files and output are complete when they are
  // read.
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);

  // Neither the databases (journals included) nor the logs nor any answer above hold a
  // token or the authorization code in the clear.
  const std::string stored = BytesBelow(dir_);
  const std::string answers =
      begun.body.dump() + session.body.dump() + usage.body.dump() + chosen.body.dump();
  for (const char* secret : {kAccessToken, kRefreshToken, kAuthorizationCode}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(child.Stderr().find(secret), std::string::npos) << secret;
    EXPECT_EQ(child.Stdout().find(secret), std::string::npos) << secret;
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
  }
}

// In the web target the account comes from the cookie on each request, with no login attempt to
// begin or poll. The fake tells three cookies apart: the known one yields a user, "s=broken" a
// 500, and anything else a 401.
TEST_F(CommercialEditionTest, TheWebTargetSignsInThroughTheBrowsersCookie) {
  fake_.server().Get("/api/auth/get-session",
                     [](const httplib::Request& req, httplib::Response& res) {
                       const std::string cookie = req.get_header_value("Cookie");
                       if (cookie == "s=broken") {
                         res.status = 500;
                         return;
                       }
                       if (cookie != kBrowserCookie) {
                         res.status = 401;
                         return;
                       }
                       // Sent without the Envelope helper that the other account answers use:
                       // session and user stand at the top level.
                       json answer = {{"session",
                                       {{"id", "raw-session-id"},
                                        {"userId", "user-1"},
                                        {"expiresAt", At(pluvo::Time::Now().Add(3600s))}}},
                                      {"user",
                                       {{"id", "user-1"},
                                        {"name", "Ada"},
                                        {"email", "ada@example.com"},
                                        {"emailVerified", true},
                                        {"image", nullptr}}}};
                       res.set_content(answer.dump(), "application/json");
                     });
  fake_.server().Post("/api/auth/sign-out", [](const httplib::Request&, httplib::Response& res) {
    // The server is expected to hand this header on to the browser unchanged, so the check after
    // sign-out compares the same text.
    res.set_header("Set-Cookie", "s=; Path=/; Max-Age=0");
    res.set_content("{}", "application/json");
  });
  Child child({"--workspace", Workspace()},
              CommercialEnv(WebTargetEnv({"QUORVEL_WEB_ORIGIN=https://studio.example"})));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);

  // The desktop's sign-in routes do not exist here.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/account/login"},
           {"GET", "/api/v1/account/login/a"},
           {"DELETE", "/api/v1/account/login/a"},
           {"POST", "/api/v1/account/reference-uploads"}}) {
    AccountAnswer got = CallAccount(port, method, path, "{}");
    EXPECT_EQ(got.status, 404) << method << " " << path << ": " << got.body;
    // The message matters as much as the status: on the desktop an unknown login is a 404 too, but
    // with another text, so the status alone would not show that the route is absent.
    EXPECT_EQ(got.body["message"], "api route not found") << path;
  }

  // Without a cookie nobody is asked and nobody is signed in.
  httplib::Result anonymous = client.Get("/api/v1/projects");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(anonymous->body.find("请先登录 Quorvel 账号"), std::string::npos) << anonymous->body;
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 0);
  AccountAnswer nobody = CallAccount(port, "GET", "/api/v1/account/session");
  EXPECT_EQ(nobody.status, 200) << nobody.body;
  EXPECT_TRUE(nobody.body["data"].is_null());
  EXPECT_EQ(nobody.cache_control, "no-store");

  httplib::Result signed_in = client.Get("/api/v1/projects", {{"Cookie", kBrowserCookie}});
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
  EXPECT_EQ(signed_in->get_header_value("X-Quorvel-Account-ID"), "user-1");
  // A lower bound, since the test does not fix how often the server looks a cookie up.
  EXPECT_GE(fake_.Count("GET /api/auth/get-session?disableCookieCache=true"), 1);

  httplib::Result unverified = client.Get("/api/v1/projects", {{"Cookie", "s=broken"}});
  ASSERT_TRUE(unverified);
  // A service that fails to answer is kept apart from one that rejects the cookie: the 500 leads
  // to 503, not to the 401 of a signed-out caller.
  EXPECT_EQ(unverified->status, 503);
  EXPECT_NE(unverified->body.find("Quorvel 账号服务暂不可用"), std::string::npos)
      << unverified->body;

  httplib::Result session = client.Get("/api/v1/account/session", {{"Cookie", kBrowserCookie}});
  ASSERT_TRUE(session);
  json shown = json::parse(session->body, nullptr, false);
  EXPECT_EQ(shown["data"]["user"]["id"], "user-1") << session->body;
  // The page gets a key of 64 characters in place of the service's session id, which must not
  // appear anywhere in the answer.
  EXPECT_EQ(shown["data"]["sessionKey"].get<std::string>().size(), 64u);
  EXPECT_EQ(session->body.find("raw-session-id"), std::string::npos);

  httplib::Result out =
      client.Delete("/api/v1/account/session",
                    {{"Cookie", kBrowserCookie}, {"Origin", "https://studio.example"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200) << out->body;
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "s=; Path=/; Max-Age=0");
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);

  // The forwarded cookie and the raw session id stay out of every log and file.
  const std::string stored = BytesBelow(dir_) + child.Stderr() + child.Stdout();
  for (const char* secret : {kBrowserCookie, "raw-session-id"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

// Opens a stream under one account, lets it live through repeated checks, then gives the same
// cookie to another account and expects the server to close the connection.
TEST_F(CommercialEditionTest, ANotificationStreamLastsWhileTheCookieIsTheSameAccount) {
  // The handler below captures these locals by reference and runs on the fake's threads. The child
  // is declared after them, so it is destroyed first and sends no request once they are gone.
  std::mutex user_mu;
  std::string user = "user-1";
  std::atomic<int> lookups{0};
  fake_.server().Get(
      "/api/auth/get-session", [&](const httplib::Request& req, httplib::Response& res) {
        ++lookups;
        if (req.get_header_value("Cookie") != "s=ok") {
          res.status = 401;
          return;
        }
        std::string id;
        {
          std::lock_guard lock(user_mu);
          id = user;
        }
        json answer = {
            {"session",
             {{"id", "sid"}, {"userId", id}, {"expiresAt", At(pluvo::Time::Now().Add(3600s))}}},
            {"user",
             {{"id", id},
              {"name", nullptr},
              {"email", "a@example.com"},
              {"emailVerified", true},
              {"image", nullptr}}}};
        res.set_content(answer.dump(), "application/json");
      });
  // The stream checks the account every second instead of every 30 s.
  Child child({"--workspace", Workspace()},
              CommercialEnv(WebTargetEnv({"QUORVEL_EVENT_STREAM_ACCOUNT_CHECK_SECONDS=1"})));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);

  // An event stream has no end to wait for, so a raw connection is used: it can read just the head
  // and then watch whether the server closes.
  pluvo::httpserver::testing::RawClient stream(port);
  ASSERT_TRUE(
      stream.Send("GET /api/v1/generation/notifications/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Cookie: s=ok\r\n\r\n"));
  const std::string head = stream.ReadUntil("\r\n\r\n", 5s);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  // It outlives the checks while the cookie is the same account's.
  const int opened = lookups;
  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return lookups >= opened + 2; }));
  EXPECT_FALSE(stream.ClosedByPeer(100ms));

  // The same cookie now belongs to another account: the stream ends at its next check.
  {
    std::lock_guard lock(user_mu);
    user = "user-2";
  }
  // Checks come every second in this setup, so ten seconds leave ample room on a slow machine.
  EXPECT_TRUE(stream.ClosedByPeer(10s));
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0);
}

}  // namespace
