/*
 * Exercises the account service against an in-process fake HTTP service and an in-memory
 * credential store, once as a desktop process and once as a web server acting for a browser.
 * Desktop tests put session records straight into the store or drive a sign-in through a loopback
 * callback; web tests wrap a context with a cookie and let the service resolve it to a session.
 * Handlers run on the fake's threads, so values they share with a test body sit behind a mutex or
 * an atomic. The injected clock decides whether records, sessions and leases have expired, so most
 * expiry checks need no sleeping. Request counts on the fake show when an answer came from memory
 * or the store instead of the network.
 */
#include "packages/commercialruntime/account/account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/commercialruntime/account/web_text.h"

namespace pluvo::commercialruntime::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::Envelope;
using testing::FakeService;
using testing::MemoryStore;
using testing::SessionRecord;

std::string At(Time t) { return FormatRFC3339(t); }

// A real HTTP GET to the callback server, answered status and body.
std::pair<int, std::string> Visit(int port, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  auto res = client.Get(target);
  // A request that gets no response at all, such as one to a closed port, comes back as status 0.
  // No HTTP answer has that status, so callers wait for 0 to learn that the callback server has
  // stopped.
  if (!res) return {0, ""};
  return {res->status, res->body};
}

int PortOf(const std::string& callback_uri) {
  return std::stoi(callback_uri.substr(std::string("http://127.0.0.1:").size()));
}

// Fixture for desktop mode. The store and the clock belong to the fixture and the service is built
// inside a test, so a test can plant records before a call and inspect what the call wrote.
// Services made here capture the fixture through the clock callback and must be gone before it is;
// tests hold them in locals, which end with the test body.
class AccountTest : public ::testing::Test {
 protected:
  // The clock is read once and no test using this fixture moves it. An offset such as 59 s before
  // expiry therefore stays exactly 59 s however slowly the test runs.
  void SetUp() override { now_ = Time::Now(); }

  // Starts the fake on the first call, so tests register their handlers first and then call this.
  // The URL is read after the start. Failure is recorded with EXPECT because ASSERT returns
  // without a value and cannot be used in a function that returns one.
  std::unique_ptr<Service> Make(std::string web_base = "") {
    if (!fake_started_) {
      fake_.Start();
      fake_started_ = true;
    }
    Result<std::unique_ptr<Service>> svc = Service::New({.web_mode = false,
                                                         .api_base_url = fake_.url(),
                                                         .web_base_url = std::move(web_base),
                                                         .client = nullptr,
                                                         .now = [this] { return Now(); },
                                                         .store = store_});
    EXPECT_TRUE(svc.ok()) << svc.error().Message();
    return svc.ok() ? std::move(svc).value() : nullptr;
  }
  // Locked because the fake's handler threads and the service's clock callback read the time as
  // well as the test body.
  Time Now() {
    std::lock_guard lock(clock_mu_);
    return now_;
  }
  // Writes the record directly under the session key, skipping the browser flow. The service picks
  // it up on its next call, so a test can change the stored session between two calls on the same
  // service. A false Error means the write succeeded.
  void SignIn(const json& record) { ASSERT_FALSE(store_->Set(kSessionKey, record.dump())); }

  FakeService fake_;
  bool fake_started_ = false;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::mutex clock_mu_;
  Time now_;
};

TEST(AccountBaseURLTest, NormalisesOrRefuses) {
  struct Case {
    std::string in, want, error;
  };
  const std::vector<Case> cases = {
      {" https://a.example.com ", "https://a.example.com/", ""},
      {"https://a.example.com/a//", "https://a.example.com/a/", ""},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/", ""},
      {"https://user:pw@a.example.com/", "",
       "Quorvel 账号地址必须为不带凭据、查询参数或片段的 HTTP(S) 服务地址"},
      {"https://a.example.com/?x=1", "",
       "Quorvel 账号地址必须为不带凭据、查询参数或片段的 HTTP(S) 服务地址"},
      {"ftp://a.example.com/", "",
       "Quorvel 账号地址必须为不带凭据、查询参数或片段的 HTTP(S) 服务地址"},
      {"not a url", "", "Quorvel 账号地址无效"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeBaseURL(c.in);
    if (c.error.empty()) {
      // ASSERT comes before the dereference below, because reading the value of a failed result
      // would hide which input failed.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error) << c.in;
    }
  }
}

// Plays the browser's part of a whole sign-in. BeginLogin posts a callback address, a state and a
// challenge; the test then visits that address with a code, and the service exchanges the code for
// a session that ends up in the store. The service is declared after the locals the handlers write
// to, so it is destroyed before them.
TEST_F(AccountTest, BrowserSignInThroughTheLoopbackCallback) {
  std::mutex mu;
  json authorization, exchange;
  fake_.server().Post("/api/v1/desktop-auth/authorizations", [&](const httplib::Request& req,
                                                                 httplib::Response& res) {
    std::lock_guard lock(mu);
    authorization = json::parse(req.body);
    Envelope(res, {{"expiresAt", At(Now().Add(600s))},
                   {"verificationUri", "https://elsewhere.example/desktop/authorize?flow=f1"}});
  });
  fake_.server().Post("/api/v1/desktop-auth/authorizations/exchange",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        exchange = json::parse(req.body);
                        // The exchange answer is a complete session record plus a status. The
                        // login completes here because that status is "approved"; the next test
                        // sends the same record with "pending" and the login fails.
                        json data = SessionRecord(Now());
                        data["status"] = "approved";
                        Envelope(res, data);
                      });
  std::unique_ptr<Service> svc = Make("https://web.example/base/");
  Result<LoginAttempt> attempt = svc->BeginLogin(Context::Background(), "");
  PLUVO_ASSERT_OK(attempt);
  EXPECT_EQ(attempt->status, "pending");
  // The id is what later GetLogin and CancelLogin calls use to find this attempt.
  EXPECT_EQ(attempt->login_id.size(), 24u);
  // The page is always the configured web base's, with the service's query.
  EXPECT_EQ(attempt->auth_url, "https://web.example/base/desktop/authorize?flow=f1");

  std::string callback_uri, state;
  {
    std::lock_guard lock(mu);
    callback_uri = authorization["callbackUri"];
    state = authorization["state"];
    EXPECT_EQ(state.size(), 43u);
  }
  // These two checks are assertions because PortOf below relies on the prefix: with another host
  // it would cut at the wrong place or throw.
  ASSERT_EQ(callback_uri.rfind("http://127.0.0.1:", 0), 0u) << callback_uri;
  ASSERT_TRUE(callback_uri.ends_with("/callback")) << callback_uri;
  const int port = PortOf(callback_uri);

  // Requests that do not fit must not use up the attempt. A wrong state is refused even with a
  // code, a code of "%20" is blank after decoding and trimming and counts as missing, and another
  // path is a 404 even with the right state.
  EXPECT_EQ(Visit(port, "/callback?state=bad&code=c"),
            (std::pair<int, std::string>{400, "Invalid login state"}));
  EXPECT_EQ(Visit(port, "/callback?state=" + state + "&code=%20"),
            (std::pair<int, std::string>{400, "Missing authorization code"}));
  EXPECT_EQ(Visit(port, "/other?state=" + state + "&code=c").first, 404);
  // After the three refusals the attempt is still pending, so the genuine callback that follows
  // can still finish it.
  EXPECT_EQ(svc->GetLogin(attempt->login_id)->status, "pending");

  // The code arrives with an encoded space on both sides. The exchange body checked further down
  // holds "the-code", so the service decodes and trims it before sending it on.
  auto [status, page] = Visit(port, "/callback?state=" + state + "&code=%20the-code%20");
  EXPECT_EQ(status, 200);
  EXPECT_NE(page.find("登录成功"), std::string::npos);
  // Polled, not read once: the page reaching the browser does not prove that the exchange has
  // finished and the session has been stored.
  PLUVO_ASSERT_EVENTUALLY(svc->GetLogin(attempt->login_id)->status == "completed");
  // The id is padded with blanks to show that GetLogin trims it. A finished attempt also stops
  // handing out the page address.
  Result<LoginAttempt> done = svc->GetLogin(" " + attempt->login_id + " ");
  PLUVO_ASSERT_OK(done);
  EXPECT_TRUE(done->auth_url.empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(exchange["authorizationCode"], "the-code");
    // The verifier hashes to the challenge sent first (S256).
    std::string verifier = exchange["codeVerifier"];
    // 43 characters is the shortest verifier PKCE allows, and also the length of 32 bytes in
    // unpadded base64url.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(internal::Base64URL(crypto::Sha256(verifier)), authorization["codeChallenge"]);
  }
  json stored = json::parse(store_->values()[std::string(kSessionKey)]);
  EXPECT_EQ(stored["tokenType"], "Bearer");
  EXPECT_EQ(stored["accessToken"], "access-1");
  Result<Credential> cred = svc->CurrentCredential(Context::Background());
  PLUVO_ASSERT_OK(cred);
  EXPECT_EQ(cred->subject_id, "user-1");
  // The first session this service sees gets revision 1. The revision tells one sign-in from the
  // next, even for the same account.
  EXPECT_EQ(cred->revision, 1u);
  // The callback server is gone once the attempt ended.
  PLUVO_ASSERT_EVENTUALLY(Visit(port, "/callback").first == 0);
  // Cancelling an ended attempt leaves it as it was.
  EXPECT_EQ(svc->CancelLogin(attempt->login_id)->status, "completed");
}

// Walks through the ways an attempt can end besides success: cancelled, refused at the exchange,
// timed out, or refused before it starts. All attempts share one service, and each ended one
// reports its own error text through GetLogin.
TEST_F(AccountTest, SignInAttemptsEndOnceAndCloseTheirCallback) {
  // Atomic because the handler reads it on a server thread while the test changes it between
  // logins.
  std::atomic<int> expires_in{600};
  std::string verification = "https://elsewhere.example/desktop/authorize?flow=f1";
  std::mutex mu;
  // Hold the values of the latest authorization; the next BeginLogin overwrites them. A test that
  // needs them for one attempt copies them right after starting it.
  std::string state, callback_uri;
  fake_.server().Post("/api/v1/desktop-auth/authorizations",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        json body = json::parse(req.body);
                        state = body["state"];
                        callback_uri = body["callbackUri"];
                        Envelope(res, {{"expiresAt", At(Now().Add(expires_in.load() * 1s))},
                                       {"verificationUri", verification}});
                      });
  fake_.server().Post("/api/v1/desktop-auth/authorizations/exchange",
                      [&](const httplib::Request&, httplib::Response& res) {
                        json data = SessionRecord(Now());
                        // The rest of the record is a full, usable session, so the status alone is
                        // what makes the login fail.
                        data["status"] = "pending";
                        Envelope(res, data);
                      });
  std::unique_ptr<Service> svc = Make("https://web.example/base/");
  const Context ctx = Context::Background();

  struct IntentCase {
    std::string intent, error;
  };
  // Intents are matched exactly: "login" and "signup" are accepted further down and the previous
  // test passes an empty one, while "LOGIN" is refused for its capitals. The refusal comes back
  // from BeginLogin itself, so there is no attempt to look up.
  for (const IntentCase& c : std::vector<IntentCase>{{"LOGIN", "Quorvel 登录意图无效"},
                                                     {"other", "Quorvel 登录意图无效"}}) {
    EXPECT_EQ(svc->BeginLogin(ctx, c.intent).error().Message(), c.error) << c.intent;
  }

  // Sign-up turns the page into the sign-up page that comes back to the authorize page.
  Result<LoginAttempt> signup = svc->BeginLogin(ctx, "signup");
  PLUVO_ASSERT_OK(signup);
  // The redirect is the authorize page's path and query, percent-encoded into one parameter.
  // Decoded it reads "/base/desktop/authorize?flow=f1"; without the encoding its "?" and "=" would
  // mix with the sign-up page's own query.
  EXPECT_EQ(signup->auth_url,
            "https://web.example/base/signup?reason=authorize&redirect=%2Fbase%2Fdesktop%2F"
            "authorize%3Fflow%3Df1");

  // A cancelled attempt stays cancelled; its callback no longer answers.
  Result<LoginAttempt> cancelled = svc->BeginLogin(ctx, "login");
  PLUVO_ASSERT_OK(cancelled);
  std::string cancelled_uri;
  {
    std::lock_guard lock(mu);
    // Copied now because the login started further down replaces callback_uri with its own.
    cancelled_uri = callback_uri;
  }
  EXPECT_EQ(svc->CancelLogin(cancelled->login_id)->status, "canceled");
  PLUVO_ASSERT_EVENTUALLY(Visit(PortOf(cancelled_uri), "/callback").first == 0);
  EXPECT_EQ(svc->GetLogin(cancelled->login_id)->error, "Quorvel 登录已取消");
  // An id that belongs to no attempt is a distinct error, so callers can tell it from an attempt
  // that ended as cancelled.
  EXPECT_TRUE(Is(svc->CancelLogin("nope").error(), ErrLoginNotFound()));

  // An exchange that is not approved fails the attempt.
  Result<LoginAttempt> pending = svc->BeginLogin(ctx, "login");
  PLUVO_ASSERT_OK(pending);
  std::string uri, pending_state;
  {
    std::lock_guard lock(mu);
    uri = callback_uri;
    pending_state = state;
  }
  // The browser gets a 200 page although this login goes on to fail. The outcome is visible
  // through GetLogin, not through the callback's status.
  EXPECT_EQ(Visit(PortOf(uri), "/callback?state=" + pending_state + "&code=c").first, 200);
  PLUVO_ASSERT_EVENTUALLY(svc->GetLogin(pending->login_id)->status == "failed");
  EXPECT_EQ(svc->GetLogin(pending->login_id)->error, "浏览器登录尚未完成，请重新登录");
  // A failed exchange leaves no session behind. The store answers an absent key with an ok result
  // holding an empty value, so the size is 0.
  EXPECT_FALSE(store_->Get(kSessionKey)->value.size());

  // The authorization's expiry ends the attempt.
  expires_in = 1;
  // The fixture's clock stands still, so reading it again would never show the expiry one second
  // ahead as passed. The test passes because the service ends the attempt after real time has
  // elapsed.
  Result<LoginAttempt> expiring = svc->BeginLogin(ctx, "login");
  PLUVO_ASSERT_OK(expiring);
  PLUVO_ASSERT_EVENTUALLY(svc->GetLogin(expiring->login_id)->status == "expired");
  EXPECT_EQ(svc->GetLogin(expiring->login_id)->error, "浏览器登录已超时，请重新登录");

  // An authorization already expired, or a page outside the authorize path, fails at once.
  expires_in = -5;
  // The expiry lies 5 s before the service's clock, so BeginLogin returns the error directly and
  // no attempt is left to poll.
  EXPECT_EQ(svc->BeginLogin(ctx, "login").error().Message(), "Quorvel 登录授权已过期，请重新登录");
  // Put back to a valid lifetime so that the next refusal can come only from the page address.
  expires_in = 600;
  {
    std::lock_guard lock(mu);
    verification = "https://elsewhere.example/other";
  }
  EXPECT_EQ(svc->BeginLogin(ctx, "login").error().Message(), "Quorvel 返回的登录地址无效");
}

// Pins the moment at which GetSession renews a session and what a failed renewal does to the
// stored one. The refresh uses the stored refresh token and replaces the record in the store.
TEST_F(AccountTest, SessionsRefreshShortlyBeforeTheyExpire) {
  std::atomic<int> refresh_status{200};
  fake_.server().Post("/api/v1/desktop-auth/sessions/refresh",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        // SessionRecord derives the refresh token from the access token, so
                        // "access-1" is stored together with "refresh-access-1". An EXPECT on a
                        // server thread still fails the running test.
                        EXPECT_EQ(json::parse(req.body)["refreshToken"], "refresh-access-1");
                        if (refresh_status != 200) {
                          res.status = refresh_status;
                          res.set_content(R"({"code":1,"message":"refused"})", "application/json");
                          return;
                        }
                        Envelope(res, SessionRecord(Now(), "access-2"));
                      });
  std::unique_ptr<Service> svc = Make();
  const Context ctx = Context::Background();

  struct Case {
    std::chrono::seconds ahead;
    bool refreshed;
  };
  // The two cases sit on either side of the limit. With the clock fixed, 61 s left is still long
  // enough and the token stays "access-1"; 59 s left triggers exactly one refresh and the store
  // holds "access-2".
  for (const Case& c : std::vector<Case>{{61s, false}, {59s, true}}) {
    SignIn(SessionRecord(Now(), "access-1", "user-1", c.ahead));
    // The fake counts over the whole test, so each case compares against the count taken just
    // before its call.
    int before = fake_.Count("POST /api/v1/desktop-auth/sessions/refresh");
    Result<std::optional<Session>> session = svc->GetSession(ctx);
    PLUVO_ASSERT_OK(session);
    ASSERT_TRUE(session->has_value());
    EXPECT_EQ(fake_.Count("POST /api/v1/desktop-auth/sessions/refresh") - before,
              c.refreshed ? 1 : 0)
        << c.ahead.count();
    json stored = json::parse(store_->values()[std::string(kSessionKey)]);
    EXPECT_EQ(stored["accessToken"], c.refreshed ? "access-2" : "access-1");
  }

  // A refresh refused with 403 signs out; a 500 keeps the session.
  SignIn(SessionRecord(Now(), "access-1", "user-1", 10s));
  // Set after a record with 10 s left has been stored, so the next GetSession has to refresh and
  // meets this status.
  refresh_status = 500;
  Result<std::optional<Session>> failed = svc->GetSession(ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "refused");
  // The error keeps the remote status beside the message, which lets callers tell a failing
  // service from a refusal. AsRemoteError gives null for other errors, hence the assertion before
  // it is read.
  ASSERT_NE(AsRemoteError(failed.error()), nullptr);
  EXPECT_EQ(AsRemoteError(failed.error())->status, 500);
  EXPECT_FALSE(store_->values()[std::string(kSessionKey)].empty());
  // The 500 left the record in place, so the next call tries the same refresh again without a new
  // sign-in and this time gets the refusal.
  refresh_status = 403;
  Result<std::optional<Session>> refused = svc->GetSession(ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrSignInExpired()));
  EXPECT_EQ(refused.error().Message(), "Quorvel 登录已失效，请重新登录");
  // The key is removed, not blanked: count looks for the entry itself.
  EXPECT_EQ(store_->values().count(std::string(kSessionKey)), 0u);
}

// A stored record that breaks a rule means "nobody is signed in": GetSession succeeds with an
// empty optional and deletes the record. Returning an error instead would leave the caller stuck
// on a record that fails on every read.
TEST_F(AccountTest, StoredRecordsOutsideTheRulesSignOut) {
  std::unique_ptr<Service> svc = Make();
  struct Case {
    std::string label;
    std::function<void(json&)> change;
  };
  // Each change breaks one field of an otherwise valid record. Token type is compared with its
  // capitals, blanks do not count as a token, and a refresh token that ended one second ago signs
  // out.
  const std::vector<Case> cases = {
      {"lower-case token type", [](json& r) { r["tokenType"] = "bearer"; }},
      {"blank access token", [](json& r) { r["accessToken"] = "  "; }},
      {"no email", [](json& r) { r["user"]["email"] = ""; }},
      {"unreadable expiry", [](json& r) { r["expiresAt"] = "soon"; }},
      {"refresh token expired", [this](json& r) { r["refreshExpiresAt"] = At(Now().Add(-1s)); }},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that no earlier change carries over and blurs which rule was
    // hit.
    json record = SessionRecord(Now());
    c.change(record);
    SignIn(record);
    Result<std::optional<Session>> session = svc->GetSession(Context::Background());
    PLUVO_ASSERT_OK(session);
    EXPECT_FALSE(session->has_value()) << c.label;
    EXPECT_EQ(store_->values().count(std::string(kSessionKey)), 0u) << c.label;
  }
  // The counterpart: the same record unchanged is accepted, so the results above came from the
  // changes, and earlier sign-outs do not block a new sign-in on the same service.
  SignIn(SessionRecord(Now()));
  EXPECT_TRUE(svc->GetSession(Context::Background())->has_value());
}

// Follows one credential through use, refresh, sign-out and a second sign-in. A refresh changes
// the token but keeps the revision; a new sign-in ends the older credential even if account and
// token are the same.
TEST_F(AccountTest, CredentialsBelongToOneSignIn) {
  fake_.server().Post("/api/v1/desktop-auth/sessions/revoke",
                      [&](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  fake_.server().Post("/api/v1/desktop-auth/sessions/refresh",
                      [&](const httplib::Request&, httplib::Response& res) {
                        Envelope(res, SessionRecord(Now(), "access-2"));
                      });
  std::unique_ptr<Service> svc = Make();
  const Context ctx = Context::Background();
  // With nothing in the store the answer is the same error as for a session that has run out, so
  // callers handle both in one way.
  EXPECT_TRUE(Is(svc->CurrentCredential(ctx).error(), ErrSignInExpired()));
  SignIn(SessionRecord(Now()));
  Result<Credential> first = svc->CurrentCredential(ctx);
  PLUVO_ASSERT_OK(first);
  bool ran = false;
  // WithCredential checks that the credential's sign-in is still the current one and then runs the
  // callback, whose Error it returns. The flag shows that the callback really ran, since an ok
  // result alone would not.
  PLUVO_ASSERT_OK(svc->WithCredential(*first, [&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);

  // Another caller refreshed already: the stored credential, no remote call.
  Result<Credential> unchanged = svc->RefreshRejected(ctx, "some-older-token");
  PLUVO_ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->access_token, "access-1");
  EXPECT_EQ(fake_.Count("POST /api/v1/desktop-auth/sessions/refresh"), 0);
  // The rejected token is the one in the store, so this time a real refresh takes place. The
  // caller names the token that was turned down, which is how the service avoids a second refresh
  // when somebody else has already replaced it.
  Result<Credential> refreshed = svc->RefreshRejected(ctx, "access-1");
  PLUVO_ASSERT_OK(refreshed);
  EXPECT_EQ(refreshed->access_token, "access-2");
  EXPECT_EQ(refreshed->revision, first->revision);

  // Signing out (the revocation failing) and in again as the same account moves the revision.
  PLUVO_ASSERT_OK(svc->Logout(ctx));
  // The revocation was sent once and answered 500, yet Logout succeeded and the local record is
  // gone. Signing out locally does not depend on the remote service.
  EXPECT_EQ(fake_.Count("POST /api/v1/desktop-auth/sessions/revoke"), 1);
  EXPECT_EQ(store_->values().count(std::string(kSessionKey)), 0u);
  // The new record has the same user and the same "access-1" token as the first credential.
  // Comparing tokens would accept the old credential; the changed revision makes it fail.
  SignIn(SessionRecord(Now()));
  // Reset because the earlier callback left it true, which would make the final check meaningless.
  ran = false;
  EXPECT_TRUE(Is(svc->WithCredential(*first,
                                     [&] {
                                       ran = true;
                                       return Error();
                                     }),
                 ErrSignInExpired()));
  EXPECT_FALSE(ran);
}

// Runs a table of raw answers through Usage to pin how an envelope is read, then checks which
// query parameters are sent.
TEST_F(AccountTest, EnvelopesAndUsageQueries) {
  struct Case {
    std::string label;
    int status;
    std::string body;
    std::string want_data;  // empty: fails
    std::string want_error;
    int want_status;
  };
  // Success needs both a good HTTP status and code 0, as a number or as the string "0". A data
  // member that is null still counts as data, while a missing one fails even on 200. A 500 with
  // code 0 is a failure. The message of a code 1 answer is trimmed, the one in a success envelope
  // on 500 is kept as sent, and a body that is not JSON falls back to a text with the status.
  const std::vector<Case> cases = {
      {"code 0 with data", 200, R"({"code":0,"data":{"a":1}})", R"({"a":1})", "", 0},
      {"code \"0\" with data", 200, R"({"code":"0","data":[1]})", "[1]", "", 0},
      {"code 0 with null data", 200, R"({"code":0,"data":null})", "null", "", 0},
      {"code 0 without data", 200, R"({"code":0})", "", "Quorvel 账号请求失败（200）", 200},
      {"code 1 with a padded message", 200, R"({"code":1,"message":"  busy  "})", "", "busy", 200},
      {"success envelope on 500", 500, R"({"code":0,"data":{},"message":" as sent "})", "",
       " as sent ", 500},
      {"no JSON on 502", 502, "<html>bad gateway</html>", "", "Quorvel 账号请求失败（502）", 502},
  };
  std::mutex mu;
  size_t index = 0;
  std::vector<std::string> queries;
  fake_.server().Get("/api/v1/account/usage",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu);
                       // The query is rebuilt from the decoded parameters, which httplib keeps
                       // sorted by name. The comparisons below therefore check names and values,
                       // not the order or spelling on the wire.
                       queries.push_back(httplib::detail::params_to_query_str(req.params));
                       EXPECT_EQ(req.get_header_value("Authorization"), "Bearer access-1");
                       res.status = cases[index].status;
                       res.set_content(cases[index].body, "application/json");
                     });
  std::unique_ptr<Service> svc = Make();
  const Context ctx = Context::Background();
  EXPECT_TRUE(Is(svc->Usage(ctx, "7").error(), ErrSignInExpired()));
  SignIn(SessionRecord(Now()));
  for (size_t i = 0; i < cases.size(); ++i) {
    {
      std::lock_guard lock(mu);
      // Selects the answer for the coming request. The lock is released before Usage is called;
      // holding it would leave the handler waiting on it while the test waits for the handler.
      index = i;
    }
    const Case& c = cases[i];
    Result<pluvo::json::Raw> got = svc->Usage(ctx, "7");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().Message();
      EXPECT_EQ(got->text(), c.want_data) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.label;
      ASSERT_NE(AsRemoteError(got.error()), nullptr) << c.label;
      EXPECT_EQ(AsRemoteError(got.error())->status, c.want_status) << c.label;
    }
  }
  {
    std::lock_guard lock(mu);
    // Back to the first case, so that the following calls get a successful answer and only their
    // queries matter.
    index = 0;
  }
  PLUVO_ASSERT_OK(svc->Usage(ctx, "7", "", "u1"));
  PLUVO_ASSERT_OK(svc->Usage(ctx, "30", "team:a b", ""));
  std::lock_guard lock(mu);
  // Asserted before indexing: size() - 2 is unsigned and would wrap around with fewer than two
  // entries.
  ASSERT_GE(queries.size(), 3u);
  EXPECT_EQ(queries[0], "days=7");
  // An empty source or member is left out of the query instead of being sent as an empty value:
  // the first call passes a member and no source, the second the reverse.
  EXPECT_EQ(queries[queries.size() - 2], "days=7&member=u1");
  EXPECT_EQ(queries.back(), "days=30&source=team%3Aa%20b");
}

// Covers how the billing source is chosen, stored and tied to an operation. Listing fills in a
// default, selecting replaces it, and an operation id keeps the source it got on first use.
TEST_F(AccountTest, BillingSourcesDefaultSelectAndPin) {
  std::mutex mu;
  // The default for this list is "team:a": personal would come first but is unavailable, and of
  // the two available teams "team:a" sorts before "team:b" although it is listed last.
  json options = json::array({{{"key", "team:b"},
                               {"name", "B"},
                               {"role", "member"},
                               {"available", true},
                               {"reason", nullptr}},
                              {{"key", "personal"},
                               {"name", "Me"},
                               {"role", "owner"},
                               {"available", false},
                               {"reason", "no credits"}},
                              {{"key", "team:a"},
                               {"name", "A"},
                               {"role", "member"},
                               {"available", true},
                               {"reason", nullptr}}});
  fake_.server().Get("/api/v1/account/benefit-sources",
                     [&](const httplib::Request&, httplib::Response& res) {
                       std::lock_guard lock(mu);
                       Envelope(res, options);
                     });
  fake_.server().Get("/api/v1/account/benefit-snapshot",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       // Echoes the requested source, so the snapshot text further down shows
                       // which one the service asked for.
                       Envelope(res, {{"source", req.get_param_value("source")}, {"credits", 5}});
                     });
  std::unique_ptr<Service> svc = Make();
  const Context ctx = Context::Background();
  SignIn(SessionRecord(Now()));

  Result<BenefitSources> listed = svc->ListBenefitSources(ctx);
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->selected, "team:a");
  const std::string selection_key = svc->SourceKey("user-1", "selection");
  // The store key is a readable prefix of 16 characters followed by 64, the length of a SHA-256
  // digest in hex, so it has the same length whatever the account id is.
  EXPECT_EQ(selection_key.size(), std::string("quorvel-benefit-").size() + 64);
  EXPECT_EQ(selection_key.rfind("quorvel-benefit-", 0), 0u);
  // Listing is not a pure read: the default it settled on has been written to the store as the
  // selection.
  EXPECT_EQ(store_->values()[selection_key], "team:a");

  // A well-formed key that is not in the list is reported as out of date, a malformed one such as
  // "Personal" as invalid. Neither reaches the snapshot endpoint, as the count of 0 shows.
  EXPECT_EQ(svc->SelectBenefitSource(ctx, "team:x").Message(), "权益来源已失效，请刷新后重新选择");
  EXPECT_EQ(svc->SelectBenefitSource(ctx, "Personal").Message(), "权益来源无效");
  EXPECT_EQ(fake_.Count("GET /api/v1/account/benefit-snapshot"), 0);
  PLUVO_ASSERT_OK(svc->SelectBenefitSource(ctx, "team:b"));
  // A selection that succeeds has read the snapshot of the chosen source once, and the store then
  // holds the new choice.
  EXPECT_EQ(fake_.Count("GET /api/v1/account/benefit-snapshot?source=team%3Ab"), 1);
  EXPECT_EQ(store_->values()[selection_key], "team:b");

  // An operation keeps the source it was first given.
  Result<std::string> pinned = svc->OperationBenefitSource(ctx, "user-1", "op-1");
  PLUVO_ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, "team:b");
  PLUVO_ASSERT_OK(svc->SelectBenefitSource(ctx, "team:a"));
  EXPECT_EQ(*svc->OperationBenefitSource(ctx, "user-1", "op-1"), "team:b");
  // With an empty operation id nothing is pinned, so the answer follows the current selection,
  // "team:a", while op-1 keeps "team:b".
  EXPECT_EQ(*svc->OperationBenefitSource(ctx, "user-1", ""), "team:a");
  // The account named by the caller must be the one signed in. Otherwise work of one account could
  // be charged to a source of another.
  EXPECT_TRUE(Is(svc->OperationBenefitSource(ctx, "user-2", "op-1").error(), ErrSignInExpired()));
  // Plants an unreadable pin. The service reports it instead of falling back to the current
  // selection, which could silently move a running operation to another source.
  PLUVO_ASSERT_OK(store_->Set(svc->SourceKey("user-1", "operation:op-2"), "garbage text"));
  EXPECT_EQ(svc->OperationBenefitSource(ctx, "user-1", "op-2").error().Message(),
            "任务权益记录无效");
  Result<pluvo::json::Raw> snapshot = svc->CommercialAccount(ctx);
  PLUVO_ASSERT_OK(snapshot);
  // Keys appear in sorted order because nlohmann's json keeps objects sorted when it writes them.
  EXPECT_EQ(snapshot->text(), R"({"credits":5,"source":"team:a"})");

  // Nothing usable: no selection, the stored one kept, and the source-required error.
  {
    std::lock_guard lock(mu);
    // Changes the list under the handler's mutex; the next listing then offers nothing usable.
    for (json& o : options) o["available"] = false;
  }
  listed = svc->ListBenefitSources(ctx);
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->selected, "");
  // Keeping the stored choice means it can take effect again once that source becomes available.
  EXPECT_EQ(store_->values()[selection_key], "team:a");
  EXPECT_TRUE(BenefitSourceRequired(svc->CurrentBenefitSource(ctx).error()));
}

// Tests the choice as a pure function of the options and the stored key, without a service. A
// stored key wins if it is available, then personal, then the smallest key; an empty result means
// nothing can be used.
TEST(AccountDefaultSourceTest, PrefersTheStoredThenPersonalThenTheSmallestKey) {
  auto option = [](std::string key, bool available) {
    return BenefitSourceOption{.key = std::move(key), .available = available};
  };
  struct Case {
    std::vector<BenefitSourceOption> options;
    std::string preferred, want;
  };
  const std::string long_team = "team:" + std::string(129, 'a');
  // With "team:b" stored but unavailable, personal takes over. Being available is not enough: a
  // team key with 129 characters after the colon and "Personal" with a capital are both malformed,
  // so that list yields nothing. A stored key that is not among the options is ignored as well.
  const std::vector<Case> cases = {
      {{option("team:b", true), option("personal", false), option("team:a", true)}, "", "team:a"},
      {{option("team:b", true), option("personal", true), option("team:a", true)}, "", "personal"},
      {{option("team:b", true), option("personal", true)}, "team:b", "team:b"},
      {{option("team:b", false), option("personal", true)}, "team:b", "personal"},
      {{option(long_team, true), option("Personal", true)}, "", ""},
      {{}, "personal", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultBenefitSource(c.options, c.preferred), c.want) << c.preferred;
  }
}

// An upload has two steps: the service asks for a signed address, then PUTs the file there and
// returns the final URL from the signature. The file checks come before the PUT, so a refused file
// sends nothing to the signed address.
TEST_F(AccountTest, ReferenceUploadsGoToTheSignedAddress) {
  std::atomic<int> put_status{200};
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> puts;  // content type, body size
  json signed_request;
  fake_.server().Post(
      "/api/v1/creator/oss/sign", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        signed_request = json::parse(req.body);
        // The bare signature, without an envelope.
        res.set_content(json{{"uploadUrl", fake_.url("/put/object")},
                             {"finalUrl", "https://cdn.example/object"},
                             {"headers", {{"content-type", "video/mp4"}, {"x-oss-meta", "m"}}}}
                            .dump(),
                        "application/json");
      });
  // Stands in for the storage host. It expects the signed headers to arrive, looked up without
  // regard to case, and no Authorization header, since the session's token must not travel to an
  // address outside the account service.
  fake_.server().Put("/put/object", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    puts.emplace_back(req.get_header_value("Content-Type"), req.body.size());
    EXPECT_EQ(req.get_header_value("X-Oss-Meta"), "m");
    EXPECT_FALSE(req.has_header("Authorization"));
    res.status = put_status;
    if (put_status != 200) res.set_content("  denied by policy  ", "text/plain");
  });
  std::unique_ptr<Service> svc = Make();
  const Context ctx = Context::Background();
  SignIn(SessionRecord(Now()));
  testsupport::TempDir dir;
  // Creates a file of a given size with ftruncate, which sets the length without writing data.
  // That makes the file at the limit quick to create, and the service still reads the full number
  // of zero bytes.
  auto file_of = [&](const std::string& name, off_t size) {
    std::string path = dir.Join(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const std::string at_limit = file_of("at-limit.mp4", kMaxReferenceBytes);
  const std::string over = file_of("over.mp4", kMaxReferenceBytes + 1);
  const std::string empty = file_of("empty.mp4", 0);
  const std::string small = file_of("small.mp4", 10);
  // The link points to a file that would be accepted on its own, so its refusal is due to its
  // being a link.
  std::filesystem::create_symlink(small, dir.Join("link.mp4"));

  // The default type is in capitals and is accepted as video. The filename is left empty, and the
  // name sent for signing is then taken from the path, as the "at-limit.mp4" check shows.
  auto upload = [&](std::string path, std::string kind = "video", std::string type = "VIDEO/MP4") {
    return svc->UploadReference(
        ctx, {.content_type = type, .filename = "", .kind = kind, .source_path = path});
  };
  Result<std::string> done = upload(at_limit);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(*done, "https://cdn.example/object");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(puts.size(), 1u);
    // The limit is inclusive: a file of exactly kMaxReferenceBytes arrives whole, and the case one
    // byte larger is refused below.
    EXPECT_EQ(puts[0], (std::pair<std::string, size_t>{"video/mp4", kMaxReferenceBytes}));
    EXPECT_EQ(signed_request["filename"], "at-limit.mp4");
    EXPECT_EQ(signed_request["size"], kMaxReferenceBytes);
  }

  struct Case {
    std::string label, path, kind, type, error;
  };
  // A link, a directory and a missing file share one message. Unlike the MIME type, the kind is
  // compared with its capitals, and the MIME type must belong to the kind given. A path of blanks
  // counts as no path.
  const std::vector<Case> cases = {
      {"one byte over", over, "video", "video/mp4", "单个参考素材大小必须在 1 字节到 200MB 之间"},
      {"empty", empty, "video", "video/mp4", "单个参考素材大小必须在 1 字节到 200MB 之间"},
      {"symbolic link", dir.Join("link.mp4"), "video", "video/mp4", "参考素材文件不存在或不可读取"},
      {"directory", dir.path(), "video", "video/mp4", "参考素材文件不存在或不可读取"},
      {"missing", dir.Join("none.mp4"), "video", "video/mp4", "参考素材文件不存在或不可读取"},
      {"kind in capitals", small, "VIDEO", "video/mp4", "参考素材类型无效"},
      {"type of another kind", small, "video", "image/png", "参考素材 MIME 类型与 video 不一致"},
      {"no path", " ", "video", "video/mp4", "参考素材路径无效"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = upload(c.path, c.kind, c.type);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().Message(), c.error) << c.label;
  }
  put_status = 403;
  // The storage host's plain text answer is trimmed and appended to the status, so its reason for
  // refusing reaches the user.
  EXPECT_EQ(upload(small).error().Message(), "OSS 上传失败（403）：denied by policy");
  std::lock_guard lock(mu);
  // Two PUTs in total, the first upload and the one answered 403. The eight refused files added
  // none.
  EXPECT_EQ(puts.size(), 2u);
}

// Links are built from the root of the web address: the "/base/" path that the sign-in page keeps
// is dropped here. In the recharge link the query comes before the fragment, as anything after "#"
// would not be sent to the server.
TEST_F(AccountTest, LinksReplaceTheWebBasePath) {
  std::unique_ptr<Service> svc = Make("https://web.example/base/");
  Result<AccountLinks> links = svc->Links();
  PLUVO_ASSERT_OK(links);
  EXPECT_EQ(links->subscription_url, "https://web.example/pluvo/pricing");
  EXPECT_EQ(links->recharge_url, "https://web.example/account?appId=pluvo#recharge");
  EXPECT_EQ(links->prompt_pack_publish_url, "https://web.example/account#promptPacks");
}

}  // namespace
}  // namespace pluvo::commercialruntime::account

namespace pluvo::commercialruntime::account {
namespace {

// Stands in for the headers of the answer to the browser. Replacing sets the whole list, so code
// that adds a cookie has to merge it with the existing lines first or those are lost.
class RecordedHeader final : public WebResponseHeader {
 public:
  std::vector<std::string> SetCookies() const override { return lines; }
  void ReplaceSetCookies(const std::vector<std::string>& replaced) override { lines = replaced; }
  std::vector<std::string> lines;
};

TEST(AccountWebCookieTest, OneLinePerCookieTheLastAtThePlaceOfTheFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> existing, fresh, want;
  };
  // A cookie is the same when name, domain, path and partitioning agree, with the domain compared
  // without case or leading dot. In the first case b=2 takes over b=1's place and c=1 goes to the
  // end. Lines that do not parse have no identity and are appended as they are. With no fresh
  // lines even existing duplicates stay, so the merge does not tidy up by itself.
  const std::vector<Case> cases = {
      {"same cookie by domain case and leading dot",
       {"a=1; Path=/", "b=1; Domain=Example.com; Path=/x"},
       {"b=2; Domain=.example.COM; Path=/x", "c=1"},
       {"a=1; Path=/", "b=2; Domain=.example.COM; Path=/x", "c=1"}},
      {"unparsable lines pass, even twice",
       {"garbage"},
       {"garbage", "=x"},
       {"garbage", "garbage", "=x"}},
      {"another path or partitioned is another cookie",
       {"a=1; Path=/"},
       {"a=2; Path=/b", "a=3; Path=/; Partitioned"},
       {"a=1; Path=/", "a=2; Path=/b", "a=3; Path=/; Partitioned"}},
      {"nothing new changes nothing", {"a=1", "a=2"}, {}, {"a=1", "a=2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeSetCookies(c.existing, c.fresh), c.want) << c.name;
}

// Fixture for web mode. The fake's session endpoint reads the cookie as a switch: "s=ok" is a good
// session and other values produce one kind of failure each. The service is the last member and so
// is destroyed first, while the clock offset, the store and the fake it uses still exist.
class AccountWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/api/auth/get-session",
                       [](const httplib::Request& req, httplib::Response& res) {
                         const std::string cookie = req.get_header_value("Cookie");
                         json session = {{"session",
                                          {{"id", "raw-session-id"},
                                           {"userId", "user-1"},
                                           {"expiresAt", FormatRFC3339(Time::Now().Add(3600s))}}},
                                         {"user",
                                          {{"id", "user-1"},
                                           {"name", "Ada"},
                                           {"email", "a@example.com"},
                                           {"emailVerified", true},
                                           {"image", nullptr}}}};
                         // 401 is the one error status here that means the browser is signed out.
                         // The others below are failures of the lookup.
                         if (cookie == "s=gone") {
                           res.status = 401;
                           return;
                         }
                         if (cookie == "s=broken") {
                           res.status = 500;
                           return;
                         }
                         // A rate limit and a path the service does not know say nothing
                         // of the session itself.
                         if (cookie == "s=limited") {
                           res.status = 429;
                           return;
                         }
                         if (cookie == "s=lost") {
                           res.status = 404;
                           return;
                         }
                         // The session then names user-2 while the user object still says user-1.
                         // The service has to notice the mismatch and refuse the answer.
                         if (cookie == "s=other") session["session"]["userId"] = "user-2";
                         if (cookie == "s=expired") {
                           session["session"]["expiresAt"] = FormatRFC3339(Time::Now().Add(-1s));
                         }
                         // Set only on answers that carry a session. Tests use it to see that a
                         // renewed cookie is passed back to the browser.
                         res.set_header("Set-Cookie", "s=renewed; Path=/");
                         res.set_content(session.dump(), "application/json");
                       });
    fake_.server().Post(
        "/api/auth/sign-out", [](const httplib::Request& req, httplib::Response& res) {
          // Answers 200 only if the browser's origin was forwarded, so a successful sign-out also
          // proves that the service sent it on.
          res.status = req.get_header_value("Origin") == "https://studio.example" ? 200 : 403;
          res.set_header("Set-Cookie", "s=; Path=/; Max-Age=0");
          res.set_content("{}", "application/json");
        });
    fake_.server().Get("/api/v1/account/benefit-snapshot",
                       [](const httplib::Request& req, httplib::Response& res) {
                         // The answer carries an accountSessionKey of its own. The service must
                         // replace it with the key it derived from the session; a test below
                         // compares the full text.
                         Envelope(res, {{"source", req.get_param_value("source")},
                                        {"accountSessionKey", "forged"},
                                        {"credits", 2}});
                       });
    testing::ServePersonalBenefitSource(fake_);
    fake_.Start();
    Result<std::unique_ptr<Service>> svc = Service::New(
        {.web_mode = true,
         .api_base_url = fake_.url(),
         .now = [this] { return Time::Now().Add(std::chrono::milliseconds(clock_ahead_ms_)); },
         .store = store_});
    PLUVO_ASSERT_OK(svc);
    svc_ = std::move(svc).value();
  }

  // Builds a context as a request handler would. It holds no memo, so each read of the session
  // asks the service anew. All contexts made here share header_, and cookies from earlier calls
  // stay in it until a test clears them.
  Context Browser(std::string cookie, std::string origin = "https://studio.example") {
    return WithWebRequest(
        Context::Background(),
        {.cookie = std::move(cookie), .origin = std::move(origin), .header = header_});
  }

  FakeService fake_;
  std::shared_ptr<RecordedHeader> header_ = std::make_shared<RecordedHeader>();
  std::shared_ptr<CredentialStore> store_ = std::make_shared<MemoryStore>();
  // How far the service's clock runs ahead of the wall clock.
  std::atomic<int64_t> clock_ahead_ms_{0};
  std::unique_ptr<Service> svc_;
};

// Sorts the outcomes of a lookup into three groups: a session, nobody signed in, and an error. The
// difference matters because a caller would sign the user out on the second but not on the third.
TEST_F(AccountWebTest, TheBrowsersSessionIsReadThroughItsCookie) {
  // No cookie: nobody, and nothing asked.
  Result<std::optional<Session>> none = svc_->GetSession(Browser(""));
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(svc_->GetSession(Context::Background())->has_value());
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 0);

  Result<std::optional<Session>> session = svc_->GetSession(Browser("s=ok"));
  PLUVO_ASSERT_OK(session);
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ((*session)->user.id, "user-1");
  // The session key is the SHA-256 of the raw session id, so the id itself, which the fake
  // returned, is not what the session exposes.
  EXPECT_EQ((*session)->session_key, crypto::Sha256Hex("raw-session-id"));
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session?disableCookieCache=true"), 1);
  EXPECT_EQ(header_->lines, std::vector<std::string>{"s=renewed; Path=/"});

  struct Case {
    std::string cookie, error;
  };
  // A server error, a rate limit and an unknown path say nothing about the user, so they are
  // errors and not a sign-out. An answer whose ids contradict each other gets its own message.
  for (const Case& c : std::vector<Case>{{"s=broken", "Quorvel Web 会话验证失败"},
                                         {"s=limited", "Quorvel Web 会话验证失败"},
                                         {"s=lost", "Quorvel Web 会话验证失败"},
                                         {"s=other", "Quorvel Web 会话无效"}}) {
    EXPECT_EQ(svc_->GetSession(Browser(c.cookie)).error().Message(), c.error) << c.cookie;
  }
  // Refused, run out or too long to be a session: signed out, not a failure of the service.
  const int asked = fake_.Count("GET /api/auth/get-session?disableCookieCache=true");
  for (const std::string& cookie :
       std::vector<std::string>{"s=gone", "s=expired", "s=" + std::string(64 << 10, 'x')}) {
    Result<std::optional<Session>> out = svc_->GetSession(Browser(cookie));
    PLUVO_ASSERT_OK(out);
    EXPECT_FALSE(out->has_value()) << cookie.substr(0, 10);
  }
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session?disableCookieCache=true"), asked + 2)
      << "the long cookie is not sent on";
}

TEST_F(AccountWebTest, SignOutAndAccountReadsGoThroughTheBrowserSession) {
  // A request other than GET needs the browser's origin; nothing is sent without it.
  EXPECT_EQ(svc_->Logout(Browser("s=ok", "")).Message(), "Web 账号操作需要同源请求");
  EXPECT_EQ(fake_.Count("POST /api/auth/sign-out"), 0);
  // Emptied so that the comparison below sees nothing but the cookie of this sign-out.
  header_->lines.clear();
  PLUVO_ASSERT_OK(svc_->Logout(Browser("s=ok")));
  EXPECT_EQ(header_->lines, std::vector<std::string>{"s=; Path=/; Max-Age=0"});

  Result<pluvo::json::Raw> snapshot = svc_->CommercialAccount(Browser("s=ok"));
  PLUVO_ASSERT_OK(snapshot);
  // The key is the one derived from the session and not the fake's "forged". The source is
  // "personal" although the test never selected one.
  EXPECT_EQ(snapshot->text(), R"({"accountSessionKey":")" + crypto::Sha256Hex("raw-session-id") +
                                  R"(","credits":2,"source":"personal"})");
  EXPECT_TRUE(Is(svc_->Usage(Browser("s=gone"), "30").error(), ErrSignInExpired()));
}

// Gathers a streamed answer. The body may arrive in several chunks, so they are appended; an empty
// Error tells the sender to go on. It does not reset itself, so a test that reuses it must check
// the first answer before the next call.
class CollectingSink final : public httpclient::ResponseSink {
 public:
  Error OnHead(const httpclient::Response& head) override {
    status = head.status;
    return Error();
  }
  Error OnBody(std::string_view chunk) override {
    body.append(chunk);
    return Error();
  }
  int status = 0;
  std::string body;
};

// Two levels of credentials. A browser request obtains a lease for an operation, which is stored;
// later requests need no browser and trade the lease's token for a short-lived one that is sent to
// the gateway. The handlers record what each step received.
TEST_F(AccountWebTest, GenerationLeasesAndPerRequestCredentials) {
  std::atomic<int> lease_seconds{86400}, request_seconds{60};
  std::mutex mu;
  json operation_body, request_body;
  std::string request_authorization, upstream_authorization, upstream_cookie;
  fake_.server().Post("/api/v1/account/web-generation/operations",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        operation_body = json::parse(req.body);
                        Envelope(res, {{"accessToken", "lease-token"},
                                       {"subjectId", "user-1"},
                                       {"expiresIn", lease_seconds.load()}});
                      });
  fake_.server().Post("/api/v1/account/web-generation/requests",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        request_body = json::parse(req.body);
                        request_authorization = req.get_header_value("Authorization");
                        Envelope(res, {{"accessToken", "request-token"},
                                       {"subjectId", "user-1"},
                                       {"expiresIn", request_seconds.load()}});
                      });
  fake_.server().Post("/gw/v1/images", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    upstream_authorization = req.get_header_value("Authorization");
    upstream_cookie = req.get_header_value("Cookie");
    res.set_content(R"({"ok":true})", "application/json");
  });
  const Context browser = Browser("s=ok");

  // A lease holds up to a day; asking again with the same parameters asks nobody.
  PLUVO_ASSERT_OK(
      svc_->PrepareWebGeneration(browser, "user-1", "op-1", "p-1", "m", "image", "digest", 2));
  EXPECT_EQ(fake_.Count("POST /api/v1/account/web-generation/operations"), 1);
  {
    std::lock_guard lock(mu);
    // The caller passed no source; the service looked up the account's current one and bound the
    // lease to it.
    EXPECT_EQ(operation_body["benefitSource"], "personal");
    EXPECT_EQ(operation_body["count"], 2);
  }
  // The context has no browser behind it and the call still succeeds without another request, so
  // the answer comes from the stored lease.
  PLUVO_ASSERT_OK(svc_->PrepareWebGeneration(Context::Background(), "user-1", "op-1", "p-1", "m",
                                             "image", "digest", 2));
  EXPECT_EQ(fake_.Count("POST /api/v1/account/web-generation/operations"), 1);
  // A count of 3 against the lease's 2 is an error, not a new lease: an operation id stands for
  // one fixed set of parameters.
  EXPECT_EQ(svc_->PrepareWebGeneration(browser, "user-1", "op-1", "p-1", "m", "image", "digest", 3)
                .Message(),
            "生成授权与原操作不匹配");
  Result<Credential> identity =
      svc_->WebGenerationIdentity(Context::Background(), "user-1", "op-1");
  PLUVO_ASSERT_OK(identity);
  // The token is a fixed word, not "lease-token". The identity tells callers whose operation it is
  // without giving them the lease's token.
  EXPECT_EQ(identity->access_token, "web-generation");
  EXPECT_TRUE(Is(svc_->WebGenerationIdentity(Context::Background(), "user-1", "").error(),
                 ErrSignInExpired()));

  // Within the operation the lease's token asks for a credential of this request alone; the
  // browser's cookie goes nowhere.
  httpclient::Headers header;
  header.Set("Content-Type", "application/json");
  header.Set("Cookie", "s=ok");
  CollectingSink sink;
  // The base ends in a slash and the path begins with one; the gateway is reached at
  // "/gw/v1/images" with a single slash between them.
  PLUVO_ASSERT_OK(svc_->OpenWebGenerationRequest(Context::Background(), "user-1", "op-1",
                                                 fake_.url("/gw/"), "POST", "/v1/images", 1, header,
                                                 "{}", sink));
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, R"({"ok":true})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(request_authorization, "Bearer lease-token");
    EXPECT_EQ(request_body["slot"], 1);
    // The credential is asked for with the digest of the exact body and the slot, which ties it to
    // this one request.
    EXPECT_EQ(request_body["bodyDigest"], crypto::Sha256Hex("{}"));
    EXPECT_EQ(upstream_authorization, "Bearer request-token");
    EXPECT_EQ(upstream_cookie, "");
  }

  // A day is too long for one request; failures before the send are marked as not sent.
  request_seconds = 86400;
  Error too_long =
      svc_->OpenWebGenerationRequest(Context::Background(), "user-1", "op-1", fake_.url("/gw/"),
                                     "POST", "/v1/images", 0, header, "{}", sink);
  // 86400 s was accepted for the lease above, but a request credential has a much lower limit. The
  // fake did issue the token, and the service still refuses to use it.
  EXPECT_EQ(too_long.Message(), "Web 生成授权凭据无效，请重新登录后重试");
  EXPECT_TRUE(WebRequestNotSent(too_long));
  request_seconds = 60;
  // In URL resolution a path that begins with two slashes names a new host, so joining it to the
  // base could send the request elsewhere. It is refused before anything goes to the gateway.
  Error doubled =
      svc_->OpenWebGenerationRequest(Context::Background(), "user-1", "op-1", fake_.url("/gw/"),
                                     "POST", "//evil/v1", 0, header, "{}", sink);
  EXPECT_TRUE(Is(doubled, ErrSignInExpired()));
  EXPECT_TRUE(WebRequestNotSent(doubled));
  // The final send failing may have reached the gateway: it is not marked.
  Error unreachable = svc_->OpenWebGenerationRequest(Context::Background(), "user-1", "op-1",
                                                     "http://127.0.0.1:9/gw", "POST", "/v1/images",
                                                     0, header, "{}", sink);
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(WebRequestNotSent(unreachable));
  EXPECT_TRUE(WebRequestNotSent(
      svc_->OpenWebGenerationRequest(Context::Background(), "user-1", "op-1", "ftp://x", "POST",
                                     "/v1/images", 0, header, "{}", sink)));

  // An ended lease is removed with its token once it is found.
  lease_seconds = 1;
  PLUVO_ASSERT_OK(
      svc_->PrepareWebGeneration(browser, "user-1", "op-2", "p-1", "m", "image", "digest", 1));
  // The lease must exist at first, or the removal checked below would prove nothing.
  EXPECT_FALSE(store_->Get(svc_->GenerationLeaseKey("user-1", "op-2"))->value.empty());
  // Moves the service's clock 1.1 s ahead, past the one-second lease, without sleeping.
  clock_ahead_ms_ = 1100;
  EXPECT_TRUE(Is(svc_->WebGenerationIdentity(Context::Background(), "user-1", "op-2").error(),
                 ErrSignInExpired()));
  EXPECT_TRUE(store_->Get(svc_->GenerationLeaseKey("user-1", "op-2"))->value.empty());

  // The stored lease holds its token only through the store, under a digest key.
  const std::string key = svc_->GenerationLeaseKey("user-1", "op-1");
  EXPECT_EQ(key.rfind("quorvel-web-generation-", 0), 0u);
  // The prefix is 23 characters and the digest 64, so account and operation ids of any length give
  // a key of 87.
  EXPECT_EQ(key.size(), std::string("quorvel-web-generation-").size() + 64);
}

// Discarding works on one pair of account and operation. Two leases of the same account are
// created so that the test can see the other one survive.
TEST_F(AccountWebTest, ADiscardedOperationLosesItsLeaseAndTokenAndNoOtherLease) {
  fake_.server().Post("/api/v1/account/web-generation/operations", [](const httplib::Request&,
                                                                      httplib::Response& res) {
    Envelope(res, {{"accessToken", "lease-token"}, {"subjectId", "user-1"}, {"expiresIn", 600}});
  });
  const Context browser = Browser("s=ok");
  for (const char* operation : {"op-kept", "op-gone"}) {
    PLUVO_ASSERT_OK(
        svc_->PrepareWebGeneration(browser, "user-1", operation, "p-1", "m", "image", "d", 1));
  }
  const std::string gone = svc_->GenerationLeaseKey("user-1", "op-gone");
  // The token lies inside the stored record, so removing the record removes the token with it.
  ASSERT_NE(store_->Get(gone)->value.find("lease-token"), std::string::npos);

  // Takes no context: the lease is removed from the store without a browser request.
  PLUVO_ASSERT_OK(svc_->DiscardWebGeneration("user-1", "op-gone"));
  EXPECT_EQ(store_->Get(gone)->value, "");
  EXPECT_TRUE(Is(svc_->WebGenerationIdentity(Context::Background(), "user-1", "op-gone").error(),
                 ErrSignInExpired()));
  PLUVO_EXPECT_OK(svc_->WebGenerationIdentity(Context::Background(), "user-1", "op-kept"));

  // Another account's discard of the same operation id reaches nothing of this one; a lease
  // already gone, or no operation at all, is nothing to remove.
  PLUVO_EXPECT_OK(svc_->DiscardWebGeneration("user-2", "op-kept"));
  PLUVO_EXPECT_OK(svc_->WebGenerationIdentity(Context::Background(), "user-1", "op-kept"));
  PLUVO_EXPECT_OK(svc_->DiscardWebGeneration("user-1", "op-gone"));
  PLUVO_EXPECT_OK(svc_->DiscardWebGeneration("user-1", ""));
  EXPECT_FALSE(store_->Get(svc_->GenerationLeaseKey("user-1", "op-kept"))->value.empty());
}

// Every step of one browser request reads the session its cookie resolved to once; concurrent
// steps wait for the first one's answer. A failure is not kept, an ended request keeps nothing,
// and a record without a memo (work of its own, a long-lived answer's re-check) always asks.
TEST_F(AccountWebTest, ABrowserRequestAsksForItsSessionOnce) {
  // Given without a query, this counts lookups whatever their query is. The service does send one,
  // as an earlier test checks.
  const std::string lookup = "GET /api/auth/get-session";
  // The memo is what links the steps of one request. Contexts given the same memo share its
  // answer, and a new memo starts with nothing.
  auto request = [&](const std::string& cookie, std::shared_ptr<WebSessionMemo> memo) {
    return WithWebRequest(Context::Background(), {.cookie = cookie,
                                                  .origin = "https://studio.example",
                                                  .header = header_,
                                                  .session = std::move(memo)});
  };
  auto memo = std::make_shared<WebSessionMemo>();
  const Context browser = request("s=ok", memo);
  // The billing snapshot reads the session itself, through the source listing and again for
  // the snapshot's key.
  PLUVO_ASSERT_OK(svc_->CommercialAccount(browser));
  // CommercialAccount has already filled the memo, so the eight threads read the kept answer at
  // the same time. Results are counted in an atomic and checked once after the joins.
  std::vector<std::thread> steps;
  std::atomic<int> signed_in{0};
  for (int i = 0; i < 8; ++i) {
    steps.emplace_back([&] {
      Result<std::optional<Session>> s = svc_->GetSession(browser);
      if (s.ok() && s->has_value() && (*s)->user.id == "user-1") ++signed_in;
    });
  }
  for (std::thread& t : steps) t.join();
  EXPECT_EQ(signed_in.load(), 8);
  EXPECT_EQ(fake_.Count(lookup), 1);
  // The cookie's update from that one lookup reached the browser's answer.
  EXPECT_EQ(header_->lines, std::vector<std::string>{"s=renewed; Path=/"});

  // Nobody signed in is an answer too.
  const Context anonymous = request("s=gone", std::make_shared<WebSessionMemo>());
  // The first read asks and learns that nobody is signed in; the second uses that kept answer. The
  // total goes from 1 to 2, not to 3.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(svc_->GetSession(anonymous)->has_value());
  EXPECT_EQ(fake_.Count(lookup), 2);

  struct Case {
    std::string name;
    Context ctx;
    int lookups;  // for two reads
  };
  auto ended = std::make_shared<WebSessionMemo>();
  const Context after = request("s=ok", ended);
  PLUVO_ASSERT_OK(svc_->GetSession(after));
  // Ended after a read has filled it, so the case shows that even an answer already held is no
  // longer used.
  ended->End();
  const std::vector<Case> cases = {
      {"a record without a memo", Browser("s=ok"), 2},
      {"a failed lookup", request("s=broken", std::make_shared<WebSessionMemo>()), 2},
      {"an ended request", after, 2},
  };
  for (const Case& c : cases) {
    // Taken per case since the count runs over the whole test. The expected 2 means that both
    // reads went to the service.
    const int before = fake_.Count(lookup);
    for (int i = 0; i < 2; ++i) (void)svc_->GetSession(c.ctx);
    EXPECT_EQ(fake_.Count(lookup) - before, c.lookups) << c.name;
  }
}

// A kept session is not read past its end: the service is asked again, and its answer counts.
TEST_F(AccountWebTest, AKeptSessionEndsWhenTheSessionDoes) {
  // Guards the clock below, which the test moves while the service reads it through the callback.
  // Both are declared before the service, which refers to them, and so outlive it.
  std::mutex mu;
  Time now = Time::Now();
  Result<std::unique_ptr<Service>> made = Service::New({.web_mode = true,
                                                        .api_base_url = fake_.url(),
                                                        .now =
                                                            [&] {
                                                              std::lock_guard lock(mu);
                                                              return now;
                                                            },
                                                        .store = store_});
  PLUVO_ASSERT_OK(made);
  const Context browser =
      WithWebRequest(Context::Background(), {.cookie = "s=ok",
                                             .origin = "https://studio.example",
                                             .session = std::make_shared<WebSessionMemo>()});
  PLUVO_ASSERT_OK((*made)->GetSession(browser));
  {
    std::lock_guard lock(mu);
    // The fake's sessions last one hour from the wall clock, so two hours ahead puts the kept one
    // past its end.
    now = now.Add(2h);
  }
  // Past its end the session is gone: the browser is signed out.
  Result<std::optional<Session>> ended = (*made)->GetSession(browser);
  // The second lookup returns a session that ends one hour after the real time, which is still an
  // hour behind the service's clock. The new answer has expired as well, so the result is signed
  // out and not an error.
  PLUVO_ASSERT_OK(ended);
  EXPECT_FALSE(ended->has_value());
  EXPECT_EQ(fake_.Count("GET /api/auth/get-session"), 2);
}

// Work a request starts (an agent run) carries what the request verified: its session and
// billing sources answer the run's reads without asking, until the session expires; then every
// read asks and nothing is kept. A run never stands for another account, and one carried from a
// request that verified nobody always asks.
TEST_F(AccountWebTest, WorkARequestStartsCarriesTheSessionItVerifiedUntilItExpires) {
  const std::string lookup = "GET /api/auth/get-session";
  const std::string listing = "GET /api/v1/account/benefit-sources";
  std::mutex mu;
  Time now = Time::Now();
  Result<std::unique_ptr<Service>> made = Service::New({.web_mode = true,
                                                        .api_base_url = fake_.url(),
                                                        .now =
                                                            [&] {
                                                              std::lock_guard lock(mu);
                                                              return now;
                                                            },
                                                        .store = store_});
  PLUVO_ASSERT_OK(made);
  Service& svc = **made;
  // Leaves the response header out, as work that outlives its request has no answer to put a
  // renewed cookie on.
  auto in = [](const std::string& cookie, std::shared_ptr<WebSessionMemo> memo) {
    return WithWebRequest(
        Context::Background(),
        {.cookie = cookie, .origin = "https://studio.example", .session = std::move(memo)});
  };
  auto request = std::make_shared<WebSessionMemo>();
  // Two contexts with one memo. The second call adds neither a lookup nor a listing, so the memo
  // keeps the billing sources as well as the session.
  PLUVO_ASSERT_OK(svc.ListBenefitSources(in("s=ok", request)));
  PLUVO_ASSERT_OK(svc.ListBenefitSources(in("s=ok", request)));
  EXPECT_EQ(fake_.Count(lookup), 1);
  EXPECT_EQ(fake_.Count(listing), 1);
  // The run binds after its request was answered.
  request->End();
  // Carry is called after End and still hands over what was verified. End therefore stops the
  // request's own use of the memo without discarding what a run needs.
  const Context run = in("s=ok", request->Carry());
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<Session>> session = svc.GetSession(run);
    PLUVO_ASSERT_OK(session);
    ASSERT_TRUE(session->has_value());
    EXPECT_EQ((*session)->user.id, "user-1");
  }
  // Pins a source for the run. It comes from the carried listing, so the listing count stays at 1.
  Result<std::string> pinned = svc.OperationBenefitSource(run, "user-1", "agent:run-1");
  PLUVO_ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, "personal");
  // The carried session belongs to user-1, and a request for user-2 is refused from memory: the
  // lookup count below has not moved.
  EXPECT_TRUE(
      Is(svc.OperationBenefitSource(run, "user-2", "agent:run-2").error(), ErrSignInExpired()));
  EXPECT_EQ(fake_.Count(lookup), 1);
  EXPECT_EQ(fake_.Count(listing), 1);
  // The request's own steps no longer read what it kept.
  (void)svc.GetSession(in("s=ok", request));
  EXPECT_EQ(fake_.Count(lookup), 2);

  auto nobody = std::make_shared<WebSessionMemo>();
  (void)svc.GetSession(in("s=gone", nobody));
  // The request asked once and found nobody, which brings the count to 3. Nothing verified is
  // carried over, so the run's two reads ask again and make it 5.
  const Context unverified = in("s=gone", nobody->Carry());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(svc.GetSession(unverified)->has_value());
  EXPECT_EQ(fake_.Count(lookup), 5);

  {
    std::lock_guard lock(mu);
    now = now.Add(2h);
  }
  // The carried session has passed its end, so both reads ask, making 7 lookups. The fake's new
  // session ends an hour before the service's clock, so each answer is signed out.
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<Session>> ended = svc.GetSession(run);
    PLUVO_ASSERT_OK(ended);
    EXPECT_FALSE(ended->has_value());
  }
  // The eighth lookup. Without a session the call stops there, so the carried sources are not used
  // and no listing is requested.
  EXPECT_TRUE(Is(svc.ListBenefitSources(run).error(), ErrSignInExpired()));
  EXPECT_EQ(fake_.Count(lookup), 8);
  EXPECT_EQ(fake_.Count(listing), 1);
}

// A model request is made with a short-lived credential fetched for it, never with the browser's
// cookie. The path and method decide whether it is a listing or a run; other combinations are
// refused with the error for an ended sign-in.
TEST_F(AccountWebTest, AgentModelRequestsGetACredentialOfTheirOwn) {
  std::atomic<int> expires_in{60};
  std::atomic<int> credential_status{200};
  std::mutex mu;
  json credential_body;
  std::string upstream_path, upstream_authorization, upstream_cookie;
  fake_.server().Post("/api/v1/agent/web/credentials", [&](const httplib::Request& req,
                                                           httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      credential_body = json::parse(req.body);
    }
    Envelope(
        res,
        {{"accessToken", "agent-token"}, {"subjectId", "user-1"}, {"expiresIn", expires_in.load()}},
        credential_status.load());
  });
  auto upstream = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A "?" is added if any parameter arrived, so comparing with the bare path also proves that
    // the query was dropped.
    upstream_path = req.path + (req.params.empty() ? "" : "?");
    upstream_authorization = req.get_header_value("Authorization");
    upstream_cookie = req.get_header_value("Cookie");
    res.set_content(R"({"data":[]})", "application/json");
  };
  fake_.server().Get("/model/v1/models", upstream);
  fake_.server().Post("/model/v1/responses", upstream);
  const Context browser = Browser("s=ok");
  httpclient::Headers header;
  header.Set("Accept", "application/json");
  header.Set("Cookie", "s=ok");

  // A listing drops its query; a base ending in /v1/ gets no second /v1.
  for (const std::string& base : {fake_.url("/model"), fake_.url("/model/v1/")}) {
    // "/model" and "/model/v1/" both lead to "/model/v1/models". Session and run ids are empty,
    // which a listing allows.
    Result<httpclient::Response> listed = svc_->OpenWebAgentRequest(
        browser, "user-1", "", "", base, "GET", "/v1/models?x=1", header, "", {});
    PLUVO_ASSERT_OK(listed);
    EXPECT_EQ(listed->status, 200);
    // Locked after the request has returned. The handlers take the same mutex, so holding it
    // during the call would block both sides; it is released at the end of each round for the same
    // reason.
    std::lock_guard lock(mu);
    EXPECT_EQ(upstream_path, "/model/v1/models") << base;
    EXPECT_EQ(upstream_authorization, "Bearer agent-token");
    EXPECT_EQ(upstream_cookie, "");
    EXPECT_EQ(credential_body["purpose"], "models");
  }
  // A run's answer streams to the caller's handler.
  std::string streamed;
  // A run names its session and run ids, and both the purpose and the run id show up in the
  // credential request. The handler appends because an answer can come in pieces.
  PLUVO_ASSERT_OK(svc_->OpenWebAgentRequest(browser, "user-1", "s-1", "r-1", fake_.url("/model"),
                                            "POST", "/v1/responses", header, "{}",
                                            {.on_chunk = [&](std::string_view chunk) -> Error {
                                              streamed.append(chunk);
                                              return Error();
                                            }}));
  EXPECT_EQ(streamed, R"({"data":[]})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(credential_body["purpose"], "run");
    EXPECT_EQ(credential_body["runId"], "r-1");
    EXPECT_EQ(credential_body["benefitSource"], "personal");
  }

  struct Refused {
    std::string name, method, path, run_id;
  };
  // A run needs its id, a listing must be a GET, and a path that is neither is refused. The second
  // case does pass a run id, so it is the method that fails it.
  for (const Refused& c : std::vector<Refused>{{"run without id", "POST", "/v1/responses", ""},
                                               {"listing posted", "POST", "/v1/models", "r-1"},
                                               {"other path", "GET", "/v1/files", ""}}) {
    EXPECT_TRUE(Is(svc_->OpenWebAgentRequest(browser, "user-1", "s-1", c.run_id,
                                             fake_.url("/model"), c.method, c.path, header, "", {})
                       .error(),
                   ErrSignInExpired()))
        << c.name;
  }
  // The cookie resolves to user-1, so asking on behalf of user-2 fails although the browser is
  // signed in.
  EXPECT_TRUE(Is(svc_->OpenWebAgentRequest(browser, "user-2", "", "", fake_.url("/model"), "GET",
                                           "/v1/models", header, "", {})
                     .error(),
                 ErrSignInExpired()));
  // The values just outside the accepted lifetimes: 0 is already over and 61 is one second above
  // the 60 that worked so far.
  for (int seconds : {0, 61}) {
    expires_in = seconds;
    EXPECT_TRUE(Is(svc_->OpenWebAgentRequest(browser, "user-1", "", "", fake_.url("/model"), "GET",
                                             "/v1/models", header, "", {})
                       .error(),
                   ErrSignInExpired()))
        << seconds;
  }
  // Restored so that the next failure can come only from the status.
  expires_in = 60;
  credential_status = 403;
  Error refused = svc_->OpenWebAgentRequest(browser, "user-1", "", "", fake_.url("/model"), "GET",
                                            "/v1/models", header, "", {})
                      .error();
  EXPECT_EQ(refused.Message(), "Web Agent authorization unavailable");
  // The message is the same general text, but the status stays readable from the error for callers
  // that react to a 403.
  EXPECT_EQ(WebAgentAuthorizationStatus(refused), 403);
  credential_status = 200;
  // The credential endpoint answers normally again; the base is refused because its scheme is not
  // HTTP.
  EXPECT_EQ(svc_->OpenWebAgentRequest(browser, "user-1", "", "", "ftp://x", "GET", "/v1/models",
                                      header, "", {})
                .error()
                .Message(),
            "Web Agent model service is not configured");
}

}  // namespace
}  // namespace pluvo::commercialruntime::account
