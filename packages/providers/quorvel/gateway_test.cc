/*
 * Drives the gateway client, mostly against a local fake server, and checks what a caller sees:
 * body, status and error text. Account plays the signed-in user and records the tokens reported as
 * rejected, RecordingTransport keeps the outgoing headers, and the fake's handlers capture what
 * arrived or choose the answer. Tables cover base URLs, credentials, failure statuses and the
 * small value helpers. The other request tests run several calls in sequence on shared objects, so
 * the order of their steps matters. Expected messages are written out as literals, so a change of
 * wording fails here.
 */
#include "packages/providers/quorvel/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/generationengine/failures.h"
#include "packages/providers/quorvel/testing_gateway.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;

using testing::FakeGateway;

// The signed-in account: hands out "t", and "fresh" once the gateway rejected a token.
class Account : public CredentialSource {
 public:
  Result<Credential> Current(const Context&) override {
    // The token is read on each call, so a test can change it before a request. The empty benefit
    // source differs from the "b" of a refreshed credential, which lets a handler tell the two
    // apart by header.
    return Credential{.access_token = token, .subject_id = "subject-1", .benefit_source = ""};
  }
  Result<Credential> RefreshRejected(const Context&, std::string_view rejected) override {
    std::lock_guard lock(mu);
    // Recorded before the failure switch is looked at, so a failing refresh leaves its trace as
    // well.
    rejected_tokens.emplace_back(rejected);
    if (refresh_fails) return Error("account service down: secret-refresh-detail");
    // The token field stays as it was: the next Current hands out the old token again, and a later
    // request goes through the rejection anew.
    return Credential{.access_token = "fresh", .subject_id = "subject-1", .benefit_source = "b"};
  }

  std::string token = "t";
  bool refresh_fails = false;
  std::mutex mu;
  std::vector<std::string> rejected_tokens;
};

// The real transport, keeping the headers of each request as they were handed to it.
class RecordingTransport : public httpclient::Transport {
 public:
  Error RoundTrip(const Context& ctx, const httpclient::Request& request,
                  std::chrono::milliseconds timeout, httpclient::ResponseSink& sink) override {
    {
      std::lock_guard lock(mu);
      // The headers are copied before the request is passed on, so they are kept even when the
      // exchange fails.
      sent.push_back(request.headers);
    }
    return httpclient::CurlTransport()->RoundTrip(ctx, request, timeout, sink);
  }
  std::mutex mu;
  std::vector<httpclient::Headers> sent;
};

Gateway NewGateway(const std::string& base, std::shared_ptr<Account> account) {
  // Client and time-outs are left unset, so requests made through this helper run on the values
  // from WithDefaults.
  return Gateway(Config{.base_url = base, .credentials = std::move(account)});
}

TEST(QuorvelBaseURL, AcceptsHTTPSAndLoopbackHTTPOnly) {
  struct Case {
    std::string raw;
    std::string want;  // empty: refused with want_error
    std::string want_error;
  };
  const std::string invalid = "Quorvel 服务地址无效";
  const std::string insecure = "Quorvel 服务地址必须使用 HTTPS，本机开发地址除外";
  const std::vector<Case> cases = {
      {"  https://gw.example.test/api//  ", "https://gw.example.test/api", ""},
      {"https://gw.example.test//", "https://gw.example.test", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", ""},
      {"http://127.8.0.1:80/v1", "http://127.8.0.1:80/v1", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://[::1]:5000", "http://[::1]:5000", ""},
      {"http://example.com", "", insecure},
      {"http://LOCALHOST:80", "", insecure},
      {"http://10.0.0.1", "", insecure},
      {"ftp://localhost", "", insecure},
      {"https://gw.example.test/api?x=1", "", invalid},
      {"https://gw.example.test/api#top", "", invalid},
      {"https://user:pw@gw.example.test", "", invalid},
      {"https:///path-only", "", invalid},
      {"", "", invalid},
  };
  for (const Case& c : cases) {
    Result<std::string> got = APIBaseURL(c.raw);
    // ASSERT leaves the test at the first mismatch, so neither error() nor the value is read from
    // a result of the wrong kind. The raw URL in the message names the failing row.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.raw;
    } else {
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(QuorvelCredential, CleansTheTokenAndRefusesBrokenAccounts) {
  struct Case {
    std::string name;
    Credential credential;
    std::string expected_subject;
    std::string want_token;  // empty: refused with want_error
    std::string want_error;
  };
  const std::string sign_in = "请登录 Quorvel 账号后再生成";
  const std::string changed = "Quorvel 账号已变化，未继续原账号的生成或结果回取";
  // Each row gives token and subject; the other fields stay empty. The sizes sit on both sides of
  // the limits: 16384 bytes pass and 16385 fail, 256 pass and 257 fail. "\xc2\x85" is U+0085, a C1
  // control, while 账号 contains the byte 8F inside a character and must pass.
  const std::vector<Case> cases = {
      {"plain", {"abc", "s"}, "", "abc", ""},
      {"bearer prefix dropped once", {" Bearer abc ", "s"}, "", "abc", ""},
      {"lower-case prefix kept", {"bearer abc", "s"}, "", "", sign_in},
      {"blank inside", {"Bearer a b", "s"}, "", "", sign_in},
      {"blank token", {" \t ", "s"}, "", "", sign_in},
      {"token of 16384 bytes", {std::string(16384, 'x'), "s"}, "", std::string(16384, 'x'), ""},
      {"token of 16385 bytes", {std::string(16385, 'x'), "s"}, "", "", sign_in},
      {"subject of 256 bytes", {"abc", std::string(256, 's')}, "", "abc", ""},
      {"subject of 257 bytes", {"abc", std::string(257, 's')}, "", "", sign_in},
      {"subject with leading blank", {"abc", " s"}, "", "", sign_in},
      {"subject with a C1 control", {"abc", "s\xc2\x85"}, "", "", sign_in},
      {"subject with non-ASCII text", {"abc", "账号"}, "", "abc", ""},
      {"expected subject matches", {"abc", "s"}, "s", "abc", ""},
      {"another account", {"abc", "s"}, "other", "", changed},
  };
  for (const Case& c : cases) {
    Result<Credential> got = ValidateCredential(c.credential, c.expected_subject);
    // An empty want_token can stand for refusal because a credential with an empty token is never
    // accepted.
    if (c.want_token.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->access_token, c.want_token) << c.name;
    }
  }
}

TEST(QuorvelRequest, SendsTheAccountHeadersAndReturnsTheBody) {
  // Declared before the fake gateway, whose handlers hold references to them, so they are
  // destroyed after it.
  testing::GatewayRequest seen_get, seen_post;
  FakeGateway gateway({
      {"GET", "/models/user",
       [&](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
         seen_get = req;
         res.Content(R"({"data":["m"]})", "application/json");
       }},
      {"POST", "/images",
       [&](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
         seen_post = req;
         // A 202 shows that success is wider than 200, and echoing the body shows that the posted
         // text arrived unchanged.
         res.status = 202;
         res.Content(req.body, "application/json");
       }},
  });
  auto account = std::make_shared<Account>();
  // The account's own "Bearer " must not be doubled: the header expected below is "Bearer t", not
  // "Bearer Bearer t".
  account->token = "Bearer t";
  auto transport = std::make_shared<RecordingTransport>();
  // The trailing slash must vanish, or the request would go to "//models/user" and miss the
  // registered path.
  Gateway client(Config{.base_url = gateway.url() + "/",
                        .credentials = account,
                        .client = httpclient::Client({.transport = transport})});

  int status = 0;
  Result<Response> got =
      client.Request(Context::Background(), "", "GET", "/models/user", "", "", &status);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, R"({"data":["m"]})");
  EXPECT_EQ(status, 200);
  // Absence gets its own text, so a header that arrived with an empty value can be told from one
  // that was not sent.
  auto header = [](const testing::GatewayRequest& r, const std::string& name) -> std::string {
    return r.FindHeader(name).value_or("<absent>");
  };
  EXPECT_EQ(header(seen_get, "Authorization"), "Bearer t");
  EXPECT_EQ(header(seen_get, "X-Title"), "quorvel-pluvo");
  EXPECT_EQ(header(seen_get, "User-Agent"), "quorvel-pluvo");
  EXPECT_EQ(header(seen_get, "Accept"), "application/json");
  ASSERT_EQ(transport->sent.size(), 1u);
  // An empty benefit source is still sent as a header. It is checked on both sides: as handed to
  // the transport, and as received by the fake.
  EXPECT_TRUE(transport->sent[0].Has("X-Quorvel-Benefit-Source"));
  EXPECT_EQ(transport->sent[0].Get("X-Quorvel-Benefit-Source"), "");
  EXPECT_EQ(header(seen_get, "X-Quorvel-Benefit-Source"), "");
  // A GET carries no Content-Type, and an empty key adds no Idempotency-Key; the POST below has
  // both.
  EXPECT_EQ(header(seen_get, "Content-Type"), "<absent>");
  EXPECT_EQ(header(seen_get, "Idempotency-Key"), "<absent>");

  // The expected subject equals the account's, so the call goes ahead. status_out is left out
  // here, and the status is read from the response.
  got = client.Request(Context::Background(), "subject-1", "POST", "/images", R"({"p":1})", "k1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 202);
  EXPECT_EQ(got->body, R"({"p":1})");
  EXPECT_EQ(header(seen_post, "Content-Type"), "application/json");
  EXPECT_EQ(header(seen_post, "Idempotency-Key"), "k1");

  // The account signed in is subject-1, so the check fails while the credential is read, before a
  // request is built.
  got = client.Request(Context::Background(), "someone-else", "GET", "/models/user", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel 账号已变化，未继续原账号的生成或结果回取");
}

TEST(QuorvelRequest, RefreshesARejectedTokenOnce) {
  std::atomic<int> hits{0};
  std::mutex mu;
  std::vector<std::string> tokens;
  bool reject_always = false;
  FakeGateway gateway({
      {"GET", "/models/user",
       [&](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
         ++hits;
         {
           std::lock_guard lock(mu);
           tokens.push_back(req.Header("Authorization"));
         }
         // With reject_always off, "Bearer t" gets a 401 and "Bearer fresh" is accepted, which
         // makes one refresh enough. With it on, the fresh token fails too.
         if (reject_always || req.Header("Authorization") != "Bearer fresh") {
           res.status = 401;
           res.Content(R"({"error":{"message":"token t is not valid"}})", "application/json");
           return;
         }
         // The retry must take its benefit source from the refreshed credential as well, not just
         // the token.
         EXPECT_EQ(req.Header("X-Quorvel-Benefit-Source"), "b");
         res.Content("ok", "text/plain");
       }},
  });

  auto account = std::make_shared<Account>();
  Gateway client = NewGateway(gateway.url(), account);
  Result<Response> got = client.Request(Context::Background(), "", "GET", "/models/user", "", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer t", "Bearer fresh"}));
  // The source is told the bare token, without the "Bearer " of the header.
  EXPECT_EQ(account->rejected_tokens, std::vector<std::string>{"t"});

  // Second phase: both tokens are refused. The counters are cleared so that they describe the next
  // call alone.
  reject_always = true;
  hits = 0;
  account->rejected_tokens.clear();
  int status = 0;
  got = client.Request(Context::Background(), "", "GET", "/models/user", "", "", &status);
  ASSERT_FALSE(got.ok());
  // Two hits and a single refresh prove that the second 401 ends the call instead of starting
  // another round.
  EXPECT_EQ(hits.load(), 2);
  EXPECT_EQ(account->rejected_tokens, std::vector<std::string>{"t"});
  EXPECT_EQ(status, 401);
  auto [failure, recognised] = generationengine::FailureFromError(got.error());
  ASSERT_TRUE(recognised);
  // This is the table's row for 401, not the sign-in error: the refresh itself worked, and the
  // gateway refused its result.
  EXPECT_EQ(failure.code, "authentication");
  EXPECT_EQ(failure.message, "Quorvel 登录或模型权限不可用，请检查账号");

  // A refresh that fails is the sign-in error, without the source's own words.
  account->refresh_fails = true;
  got = client.Request(Context::Background(), "", "GET", "/models/user", "", "", &status);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrSignInRequired()));
  // The status stays 401 because the gateway did answer; what failed was the refresh after it.
  EXPECT_EQ(status, 401);
  EXPECT_EQ(got.error().Message().find("secret-refresh-detail"), std::string::npos);
}

TEST(QuorvelRequest, MapsFailureStatusesWithoutCarryingTheBody) {
  std::atomic<int> redirect_target_hits{0};
  FakeGateway gateway({
      {"GET", R"(/status/(\d+))",
       [&](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
         // The path chooses the status, so one handler serves nearly the whole table. A body given
         // in the query replaces the default, whose words must not turn up in an error.
         res.status = std::stoi(req.matches[1]);
         // The redirect gets a working target, so a client that followed it would be counted at
         // /landing.
         if (res.status == 302) res.headers.emplace_back("Location", "/landing");
         res.Content(req.Param("body").value_or(R"({"message":"secret-body t subject-1"})"),
                     "application/json");
       }},
      {"GET", "/big409",
       [&](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
         res.status = 409;
         // The code at the front would select auth_session_limit if it were read. The 16 * 1024
         // padding bytes plus the JSON around them exceed the 16 KiB cap, so the body is discarded
         // and the plain request_conflict row is expected.
         std::string body = R"({"error":{"code":200009},"pad":")";
         body.append(16 * 1024, 'x');
         body += "\"}";
         res.Content(body, "application/json");
       }},
      {"GET", "/landing",
       [&](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
         ++redirect_target_hits;
         res.Content("followed", "text/plain");
       }},
  });
  struct Case {
    std::string path;
    int status;
    std::string code;
    std::string reason;
    std::string message;
    bool retryable;
  };
  // The 409 rows vary where the code stands (nested or top level) and how it is written (number,
  // digits in a string, symbolic name). Retryable is true for 429 and 503 alone.
  const std::vector<Case> cases = {
      {"/status/302", 302, "provider_http_error", "provider_error", "Quorvel 图片请求失败", false},
      {"/status/403", 403, "authentication", "authentication",
       "Quorvel 登录或模型权限不可用，请检查账号", false},
      {"/status/402", 402, "insufficient_quota", "insufficient_quota",
       "Quorvel 额度不足，请检查账号额度", false},
      {"/status/422", 422, "invalid_parameter", "invalid_parameter",
       "Quorvel 拒绝了图片参数，请检查后重试", false},
      {R"(/status/409?body={"error":{"code":200009}})", 409, "auth_session_limit", "authentication",
       "Quorvel AI 账户会话已达上限，需要管理员处理", false},
      {R"(/status/409?body={"code":200009})", 409, "auth_session_limit", "authentication",
       "Quorvel AI 账户会话已达上限，需要管理员处理", false},
      {R"(/status/409?body={"error":{"code":"AUTH_SESSION_RECOVERY_REQUIRED"}})", 409,
       "auth_session_recovery_required", "authentication",
       "Quorvel AI 账户会话需要管理员核对后恢复", false},
      {R"(/status/409?body={"code":"400005"})", 409, "idempotency_conflict", "conflict",
       "Quorvel 幂等请求冲突，请保留原记录并核对", false},
      // An error object without a code hides the top-level one.
      {R"(/status/409?body={"code":200009,"error":{}})", 409, "request_conflict", "conflict",
       "Quorvel 请求冲突，请保留原记录并核对", false},
      {"/big409", 409, "request_conflict", "conflict", "Quorvel 请求冲突，请保留原记录并核对",
       false},
      {"/status/429", 429, "rate_limited", "rate_limited", "Quorvel 请求受限，请稍后重试", true},
      {"/status/503", 503, "provider_http_error", "provider_error",
       "Quorvel 服务暂不可用，请核对原请求后再操作", true},
      {"/status/404", 404, "provider_http_error", "provider_error", "Quorvel 图片请求失败", false},
  };
  Gateway client = NewGateway(gateway.url(), std::make_shared<Account>());
  for (const Case& c : cases) {
    int status = 0;
    Result<Response> got =
        client.Request(Context::Background(), "", "GET", c.path, "", "", &status);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
    // Looks for the typed error inside the returned one, so that its fields can be checked and not
    // just its text.
    const auto* http = As<generationengine::HTTPError>(got.error());
    ASSERT_NE(http, nullptr) << c.path;
    EXPECT_EQ(http->provider, "quorvel") << c.path;
    EXPECT_EQ(http->status_code, c.status) << c.path;
    EXPECT_EQ(http->code, c.code) << c.path;
    EXPECT_EQ(http->reason, c.reason) << c.path;
    EXPECT_EQ(http->message, c.message) << c.path;
    // The body field repeats the message: the received body is dropped there too, not merely left
    // out of the printed text.
    EXPECT_EQ(http->body, c.message) << c.path;
    EXPECT_EQ(http->retryable, c.retryable) << c.path;
    const std::string text = got.error().Message();
    // Covers the default body's text, the subject, the authorization scheme and the padding key of
    // /big409.
    for (const char* secret : {"secret-body", "subject-1", "Bearer", "pad"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.path << ": " << text;
    }
  }
  // Checked after the loop so that it covers every request of the table, the 302 included.
  EXPECT_EQ(redirect_target_hits.load(), 0);
}

TEST(QuorvelRequest, BoundsTheSuccessBodyAndReportsLostAnswers) {
  FakeGateway gateway({
      {"GET", R"(/bytes/(\d+))",
       [&](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
         res.Content(std::string(std::stoull(req.matches[1]), 'a'), "application/octet-stream");
       }},
  });
  Gateway client = NewGateway(gateway.url(), std::make_shared<Account>());
  // 64 << 20 is 67108864 bytes. This size must pass whole, and one byte more must fail, which pins
  // the comparison in the chunk handler to "greater than".
  const std::string limit = std::to_string(kMaxResponseBytes);
  Result<Response> got =
      client.Request(Context::Background(), "", "GET", "/bytes/" + limit, "", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body.size(), static_cast<size_t>(kMaxResponseBytes));

  got = client.Request(Context::Background(), "", "GET",
                       "/bytes/" + std::to_string(kMaxResponseBytes + 1), "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel 图片响应超过大小限制");

  // Nothing listens on the discard port: the outcome is unknown to this client.
  Gateway nowhere = NewGateway("http://127.0.0.1:9", std::make_shared<Account>());
  // Starts at -1 so that the 0 expected below proves that the call wrote it.
  int status = -1;
  got = nowhere.Request(Context::Background(), "", "POST", "/images", "{}", "", &status);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrResponseIncomplete())) << got.error().Message();
  EXPECT_EQ(status, 0);

  // No credential source is set, so the call ends with the sign-in error before the working server
  // is contacted.
  Gateway signed_out = Gateway(Config{.base_url = gateway.url()});
  got = signed_out.Request(Context::Background(), "", "GET", "/bytes/1", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrSignInRequired()));
}

TEST(QuorvelValues, ErrorCodesNumbersAndDigests) {
  // An empty expectation means that no usable code was found: an error object without one, a value
  // that is neither string nor number, text that is not JSON, or no text. 2.50e1 must keep its
  // spelling and not become 25.
  const std::vector<std::pair<std::string, std::string>> codes = {
      {R"({"error":{"code":200009}})", "200009"},
      {R"({"code":"AUTH_SESSION_LIMIT"})", "AUTH_SESSION_LIMIT"},
      {R"({"code":2.50e1})", "2.50e1"},
      {R"({"code":200009,"error":{}})", ""},
      {R"({"code":true})", ""},
      {R"({"code":null})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& [body, want] : codes) EXPECT_EQ(ProviderErrorCode(body), want) << body;

  struct NumberCase {
    nlohmann::ordered_json value;
    int want;  // -1: refused
  };
  // 0 and 100 are the accepted ends of the range. 3.0 passes as a whole number and "7" as a number
  // inside a string; true and null are refused, not read as 1 and 0.
  const std::vector<NumberCase> numbers = {
      {3.0, 3}, {"7", 7},  {0, 0},    {100, 100}, {2.5, -1},
      {-1, -1}, {101, -1}, {"x", -1}, {true, -1}, {nullptr, -1},
  };
  for (const NumberCase& c : numbers) {
    Result<int> got = Integer(json::Value(c.value));
    // -1 can mark refusal because accepted values start at 0.
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.value.dump();
      EXPECT_EQ(got.error().Message(), "invalid number");
    } else {
      ASSERT_TRUE(got.ok()) << c.value.dump();
      EXPECT_EQ(*got, c.want);
    }
  }

  const std::string d = Digest("abc");
  // The well-known SHA-256 test value for "abc", so the hash and its lower-case form are checked
  // against a fixed reference.
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ValidDigest(d));
  std::string upper = d;
  // The digest begins with 'b', so this changes nothing but the case. The next check drops one
  // character, which leaves 63 valid digits and tests the length alone.
  upper[0] = 'B';
  EXPECT_FALSE(ValidDigest(upper));
  EXPECT_FALSE(ValidDigest(d.substr(1)));

  // Without a stored slot the answer is 0. The second check uses 2, which that default could not
  // produce.
  EXPECT_EQ(RequestSlot(Context::Background()), 0);
  EXPECT_EQ(RequestSlot(WithRequestSlot(Context::Background(), 2)), 2);
}

}  // namespace
}  // namespace pluvo::providers::quorvel
