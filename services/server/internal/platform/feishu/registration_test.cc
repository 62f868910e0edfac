// The registration client against the fake accounts service on loopback: the ticket's
// interval and expiry rules, the verification link rule, and the poll answers by their
// error word and by what an approval carries.
#include "services/server/internal/platform/feishu/registration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"

namespace pluvo::platform::feishu {
namespace {

using nlohmann::json;
using testing::FakeOpenPlatform;

// The smallest init answer that lets Begin go on to its second request.
constexpr char kInit[] = R"({"supported_auth_methods":["client_secret"]})";

// The default link passes ValidVerificationLink, so a test that varies only the numbers gets a
// usable ticket.
std::string BeginAnswer(int interval, int expire_in,
                        const std::string& link = "https://open.feishu.cn/page/ob?code=1") {
  return json{{"device_code", "dc-secret"},
              {"verification_uri_complete", link},
              {"interval", interval},
              {"expire_in", expire_in}}
      .dump();
}

// Each Client() call builds a new client on the same fake, so answers and recorded requests
// outlast a client within one test.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationClient Client() { return RegistrationClient({.base_url = fake_.url()}); }
  FakeOpenPlatform fake_;
};

TEST_F(RegistrationTest, BeginSendsTheFormAndClampsIntervalAndExpiry) {
  struct Case {
    int interval;
    int expire_in;
    int want_interval;
    int want_expiry;
  };
  // The rows cover each side of both rules: 1 is raised to 2, 0 and -3 take the default 5, 60 is
  // cut to 30 and 7 is kept; expiries of 0, -1 and 3600 become 600, while 120 and 300 are kept.
  for (const Case& c : {Case{1, 3600, 2, 600}, Case{0, 0, 5, 600}, Case{-3, 120, 5, 120},
                        Case{60, 300, 30, 300}, Case{7, -1, 7, 600}}) {
    SCOPED_TRACE(c.interval);
    fake_.AnswerRegistration("init", {kInit});
    fake_.AnswerRegistration("begin", {BeginAnswer(c.interval, c.expire_in)});
    Result<RegistrationTicket> ticket = Client().Begin(Context());
    PLUVO_ASSERT_OK(ticket);
    EXPECT_EQ(ticket->device_code, "dc-secret");
    EXPECT_EQ(ticket->url, "https://open.feishu.cn/page/ob?code=1");
    EXPECT_EQ(ticket->interval.count(), c.want_interval);
    EXPECT_EQ(ticket->expires_in.count(), c.want_expiry);
  }
  // The fake records the requests of all rounds; the first two belong to the first row and show
  // that init goes out before begin.
  const std::vector<testing::Seen> seen = fake_.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/oauth/v1/app/registration");
  EXPECT_EQ(seen[0].body, "action=init");
  // Comparing the whole body pins the field order as well as the values.
  EXPECT_EQ(seen[1].body,
            "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info="
            "open_id");
}

// Each row spoils one step of Begin, and all must end in the same error kind. The status applies
// to the begin answer only; init is answered through the other call.
TEST_F(RegistrationTest, BeginFailsAsUnavailableOnUnusableAnswers) {
  struct Case {
    const char* name;
    std::string init;
    std::string begin;
    int status = 200;
  };
  // At 70000 characters the link alone takes the answer past the 65536-byte limit.
  const std::string too_long(70000, 'x');
  for (const Case& c : {
           Case{"no client secret method", R"({"supported_auth_methods":["pkce"]})",
                BeginAnswer(5, 600)},
           Case{"begin refused", kInit, R"({"error":"invalid_request"})"},
           Case{"status 500", kInit, BeginAnswer(5, 600), 500},
           Case{"not an object", kInit, "[1,2]"},
           Case{"over the size limit", kInit,
                R"({"device_code":"dc","verification_uri_complete":")" + too_long + R"("})"},
           Case{"no device code", kInit,
                R"({"verification_uri_complete":"https://open.feishu.cn/x"})"},
           Case{"foreign link", kInit, BeginAnswer(5, 600, "https://evil.example/feishu.cn")},
           Case{"interval of the wrong type", kInit,
                R"({"device_code":"dc","verification_uri_complete":"https://open.feishu.cn/x",)"
                R"("interval":"5"})"},
       }) {
    SCOPED_TRACE(c.name);
    fake_.AnswerRegistration("init", {c.init});
    fake_.Answer("/oauth/v1/app/registration#begin", c.begin, c.status);
    Result<RegistrationTicket> got = Client().Begin(Context());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrFeishuUnavailable)) << got.error().Message();
    // The device codes in these rows start with "dc", so finding that text in the message would
    // mean a code had leaked into it.
    EXPECT_EQ(got.error().Message().find("dc"), std::string::npos) << got.error().Message();
  }
}

// Nothing is expected to listen on port 1, so the connection itself fails; Begin must report it
// like an unusable answer.
TEST_F(RegistrationTest, BeginFailsWhenTheServiceIsGone) {
  RegistrationClient client({.base_url = "http://127.0.0.1:1"});
  Result<RegistrationTicket> got = client.Begin(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrFeishuUnavailable));
}

TEST(VerificationLinkTest, OnlyHttpsLinksOnFeishusWebDomain) {
  // The last two rows need the host lowercased and the standard port stripped before the domain is
  // compared.
  for (const char* ok : {"https://feishu.cn/x", "https://open.feishu.cn/page?x=1",
                         "https://OPEN.Feishu.CN/a", "https://open.feishu.cn:443/a"}) {
    EXPECT_TRUE(ValidVerificationLink(ok)) << ok;
  }
  // Several rows contain the domain text in the wrong place: without a dot before it, as the front
  // of another domain, or only in the query.
  for (const char* bad :
       {"http://open.feishu.cn/a", "https://user@open.feishu.cn/a", "https://u:p@feishu.cn/a",
        "https://open.feishu.cn:8443/a", "https://evilfeishu.cn/a", "https://feishu.cn.evil.com/a",
        "https://evil.com/?feishu.cn", "ftp://feishu.cn/a", "not a url", ""}) {
    EXPECT_FALSE(ValidVerificationLink(bad)) << bad;
  }
  // The prefix has 23 characters, so the link is 4123 long, over the 4096 limit, though its host
  // is fine.
  EXPECT_FALSE(ValidVerificationLink("https://open.feishu.cn/" + std::string(4100, 'a')));
}

// Starts from one complete approval and spoils a single part at a time, so each failing row has
// one cause.
TEST_F(RegistrationTest, PollMapsTheAnswerToAResultState) {
  const json approval = {{"client_id", "cli_new"},
                         {"client_secret", "s3cret"},
                         {"user_info", {{"open_id", "ou_owner"}, {"tenant_brand", "feishu"}}}};
  struct Case {
    std::string answer;
    const char* state;
    int status = 200;
  };
  // The client id is removed because a complete approval would be authorized whatever its brand;
  // only then does "lark" lead to unsupported.
  json lark = approval;
  lark.erase("client_id");
  lark["user_info"]["tenant_brand"] = "lark";
  json bad_app = approval;
  // The brand stays "feishu" in this and the next two variants, so they must end as failed and not
  // as unsupported.
  bad_app["client_id"] = "cli_a/b";
  json bad_user = approval;
  bad_user["user_info"]["open_id"] = "on_x";
  json no_secret = approval;
  no_secret["client_secret"] = "";
  for (const Case& c : {
           Case{approval.dump(), "authorized"},
           Case{R"({"error":"authorization_pending"})", "pending", 400},
           Case{R"({"error":"slow_down"})", "slow_down", 400},
           Case{R"({"error":"access_denied"})", "denied", 400},
           Case{R"({"error":"expired_token"})", "expired", 400},
           Case{R"({"error":"server_error"})", "failed", 400},
           Case{lark.dump(), "unsupported"},
           Case{bad_app.dump(), "failed"},
           Case{bad_user.dump(), "failed"},
           Case{no_secret.dump(), "failed"},
       }) {
    SCOPED_TRACE(c.answer);
    fake_.Answer("/oauth/v1/app/registration#poll", c.answer, c.status);
    Result<RegistrationResult> got = Client().Poll(Context(), "dc-1");
    // Denied, expired and failed are still successful calls; the outcome is in the state.
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->state, c.state);
    if (got->state == "authorized") {
      EXPECT_EQ(got->app_id, "cli_new");
      EXPECT_EQ(got->app_secret, "s3cret");
      EXPECT_EQ(got->open_id, "ou_owner");
    } else {
      // Several of these answers do carry a secret, for example the one with the bad app id, and
      // it must not reach the result.
      EXPECT_TRUE(got->app_secret.empty());
    }
  }
  EXPECT_EQ(fake_.Requests().back().body, "action=poll&device_code=dc-1&tp=ob_app");

  // The body is readable and would give the failed state with status 200; it is the 502 that turns
  // the poll into an error.
  fake_.Answer("/oauth/v1/app/registration#poll", "{}", 502);
  Result<RegistrationResult> failed = Client().Poll(Context(), "dc-1");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrFeishuUnavailable));
}

}  // namespace
}  // namespace pluvo::platform::feishu
