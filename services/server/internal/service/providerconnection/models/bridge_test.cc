#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/domain/request_memo.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::TestServer;

// Holds owned copies, so a record stays valid after its request is gone. A header the request did
// not carry is recorded as an empty string, which is how a dropped Cookie shows up.
struct Seen {
  std::string path;
  std::string query;
  std::string body;
  std::string authorization;
  std::string cookie;
  std::string request_id;
  std::string benefit;
  std::string billing;
};

// The online gateway: records each request; answers 401 to the first `rejections` calls,
// a redirect on /v1/models/redirect, else 200 "ok".
class Gateway {
 public:
  explicit Gateway(int rejections = 0)
      : rejections_(rejections),
        server_([this](Request& req, ResponseWriter& w) { Handle(req, w); }) {}
  std::string url(std::string_view path = "") const { return server_.url(path); }
  // Returns a copy taken under the lock, so a test can go through the records while the server is
  // still up.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Rejected requests are recorded too: a call that is refused once and then retried leaves two
  // entries. The copy is built before locking and the answer written after unlocking, so the mutex
  // covers just the list and the counter.
  void Handle(Request& req, ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    Seen s{.path = req.Path(),
           .query = req.RawQuery(),
           .body = body.ok() ? std::string(*body) : "",
           .authorization = req.Header().Get("Authorization"),
           .cookie = req.Header().Get("Cookie"),
           .request_id = req.Header().Get("X-Request-Id"),
           .benefit = req.Header().Get("X-Quorvel-Benefit-Source"),
           .billing = req.Header().Get("X-Quorvel-Billing-Operation")};
    bool reject = false;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      // With rejections_ at 1, the first request takes it to 0 and gets the 401, and the second
      // falls through to the normal answer. Testing and decrementing under one lock keeps two
      // concurrent requests from using up the same rejection.
      if (rejections_ > 0) {
        --rejections_;
        reject = true;
      }
    }
    if (reject) {
      w.WriteHeader(401);
      w.Write("rejected").Ignore();
      return;
    }
    // The target is on this same server, so a client that followed the redirect would leave a
    // second entry in seen_.
    if (s.path == "/v1/models/redirect") {
      w.Header().Set("Location", url("/v1/models/elsewhere"));
      w.WriteHeader(302);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("ok").Ignore();
  }

  std::mutex mu_;
  int rejections_;
  std::vector<Seen> seen_;
  // Declared last so that the mutex, counter and list its handler uses are built before the server
  // and destroyed after it.
  TestServer server_;
};

class Credentials final : public generation::core::QuorvelCredentialSource {
 public:
  Result<generation::core::QuorvelCredential> Current(const Context&) override {
    // The padding is deliberate test input: the tests expect "Bearer old" upstream and "old" in
    // rejected(), so the token has to be trimmed before it is used or reported.
    return generation::core::QuorvelCredential{.benefit_source = "wallet", .access_token = " old "};
  }
  // Hands out a different token from Current, so the Authorization header of each upstream request
  // shows which of the two methods supplied it. The refused token is kept for the test to compare.
  Result<generation::core::QuorvelCredential> RefreshRejected(const Context&,
                                                              std::string_view rejected) override {
    std::lock_guard lock(mu_);
    rejected_.push_back(std::string(rejected));
    return generation::core::QuorvelCredential{.benefit_source = "wallet", .access_token = "fresh"};
  }
  std::vector<std::string> rejected() {
    std::lock_guard lock(mu_);
    return rejected_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> rejected_;
};

// The bridge's answer with the body it passed on gathered.
Result<httpclient::Response> Open(Connections& connections, const Context& ctx,
                                  std::string_view method, std::string_view path,
                                  std::string_view body, const httpclient::Headers& header) {
  // Both callbacks write to these locals by reference, and the totals are read once the call has
  // returned. On an error the text gathered so far is dropped with them.
  std::string relayed;
  int heads = 0;
  Result<httpclient::Response> head =
      connections.OpenQuorvelRequest(ctx, method, path, body, header,
                                     {.on_head = [&](const httpclient::Response&) -> Error {
                                        ++heads;
                                        return Error();
                                      },
                                      .on_chunk = [&](std::string_view chunk) -> Error {
                                        relayed.append(chunk);
                                        return Error();
                                      }});
  if (!head.ok()) return head;
  // A successful call must report its head exactly once, even when a first answer was rejected and
  // the request sent again. This is EXPECT because the ASSERT macros return void and cannot be
  // used in a function that returns a Result.
  EXPECT_EQ(heads, 1);
  head->body = std::move(relayed);
  return head;
}

struct Bridge {
  // The member initializer of credentials runs before this body, so the source exists when Create
  // receives it. The pointer is shared, which lets a test ask the same object afterwards which
  // tokens were rejected.
  explicit Bridge(std::string base) {
    auto made = Connections::Create(
        {.quorvel_base_url = std::move(base), .quorvel_credentials = credentials});
    EXPECT_TRUE(made.ok());
    connections = *std::move(made);
  }
  // Takes the token from the Connections that will check it, so the headers belong to this Bridge
  // and each test takes them from the one it calls.
  httpclient::Headers Authorized() const {
    httpclient::Headers h;
    h.Set("Authorization", "Bearer " + connections->BridgeToken());
    return h;
  }
  std::shared_ptr<Credentials> credentials = std::make_shared<Credentials>();
  std::unique_ptr<Connections> connections;
};

TEST(AccountBridgeTest, OnlyTheBridgeTokenAndGetOrPostGetThrough) {
  Gateway gateway;
  Bridge bridge(gateway.url("/v1"));
  httpclient::Headers other;
  other.Set("Authorization", "Bearer not-the-token");
  // A missing header and a wrong token must give the same error and the same message.
  for (const httpclient::Headers& header : {httpclient::Headers(), other}) {
    Result<httpclient::Response> got =
        Open(*bridge.connections, Context(), "GET", "/models", "", header);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrBridgeUnauthorized));
    EXPECT_EQ(got.error().Message(), "Quorvel bridge request is unauthorized");
  }
  // This call carries the right token, so the method alone causes the refusal, and the error is
  // ErrInvalidSettings instead of ErrBridgeUnauthorized.
  Result<httpclient::Response> put =
      Open(*bridge.connections, Context(), "PUT", "/models", "", bridge.Authorized());
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(Is(put.error(), ErrInvalidSettings));
  // None of the three calls may have reached the gateway: the token and method checks come before
  // anything is sent.
  EXPECT_TRUE(gateway.seen().empty());
}

TEST(AccountBridgeTest, ForwardsOnlyTheListedHeadersWithTheAccountsOwn) {
  Gateway gateway;
  // The base ends in "/v1/" and the path below starts with "/v1/", yet the gateway must see
  // "/v1/responses": the shared prefix appears once and the slashes do not double. The query goes
  // through and the fragment "#f" is cut off.
  Bridge bridge(gateway.url("/v1/"));
  httpclient::Headers header = bridge.Authorized();
  header.Set("Cookie", "session=pi");
  header.Set("X-Request-Id", "req-1");
  // The run id reaches the gateway as the billing operation, "run-7" becoming "agent:run-7", here
  // with an empty session id.
  Context ctx = domain::WithAccountAgentRun(Context(), {.session_id = "", .run_id = "run-7"});
  PLUVO_ASSERT_OK(Open(*bridge.connections, ctx, "POST", "/v1/responses?stream=1#f", "{}", header));
  std::vector<Seen> seen = gateway.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/responses");
  EXPECT_EQ(seen[0].query, "stream=1");
  // The caller's Authorization held the bridge token; upstream it has been replaced by the
  // account's access token, so the bridge token stays local.
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[0].request_id, "req-1");
  EXPECT_EQ(seen[0].benefit, "wallet");
  EXPECT_EQ(seen[0].billing, "agent:run-7");
}

TEST(AccountBridgeTest, ARejectedTokenIsRefreshedOnceAndTheSameBodySentAgain) {
  // One rejection gives this sequence: send with "old", receive 401, call RefreshRejected("old"),
  // send with "fresh", receive 200.
  Gateway gateway(/*rejections=*/1);
  Bridge bridge(gateway.url());
  Result<httpclient::Response> got = Open(*bridge.connections, Context(), "POST", "/v1/responses",
                                          R"({"input":"hi"})", bridge.Authorized());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  // The rejected answer never reaches pi.
  EXPECT_EQ(got->body, "ok");
  std::vector<Seen> seen = gateway.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"input":"hi"})");
  // The body must still be there in full for the second send; if the first attempt had used it up,
  // this entry would be empty.
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh");
  EXPECT_EQ(bridge.credentials->rejected(), std::vector<std::string>{"old"});

  // A second rejection goes back to pi as it came.
  Gateway twice(/*rejections=*/2);
  Bridge again(twice.url());
  Result<httpclient::Response> rejected =
      Open(*again.connections, Context(), "GET", "/models", "", again.Authorized());
  ASSERT_TRUE(rejected.ok()) << rejected.error().Message();
  EXPECT_EQ(rejected->status, 401);
  EXPECT_EQ(rejected->body, "rejected");
  // Two entries mean the first send and one retry. The second 401 ends the exchange, so a token
  // that stays refused cannot cause a loop of refreshes.
  EXPECT_EQ(twice.seen().size(), 2u);
}

// A gateway streaming a model answer: the first event, then the last only once the bridge's
// caller has seen the first (or after 10 s, which the test then reports).
class StreamingGateway {
 public:
  // The handler holds back the last event until SawFirst is called from the bridge's on_chunk. A
  // bridge that gathered the whole answer before relaying would leave it waiting until the
  // timeout, and the recorded flag would be false.
  StreamingGateway()
      : server_([this](Request& req, ResponseWriter& w) {
          (void)req.Body();
          w.Header().Set("Content-Type", "text/event-stream");
          w.Header().Set("Cache-Control", "no-cache");
          w.WriteHeader(200);
          w.Write("data: first\n\n").Ignore();
          // Pushes the first event out now. Left in a buffer, it could not reach the caller and
          // the wait below would run out whatever the bridge did.
          w.Flush().Ignore();
          std::unique_lock lock(mu_);
          // The predicate is tested before waiting, so a SawFirst that came earlier is not missed,
          // and its final value is the result: true if the event was seen, false after ten seconds
          // without it.
          seen_first_before_last_ =
              cv_.wait_for(lock, std::chrono::seconds(10), [this] { return seen_first_; });
          // Released before the last write, so that a SawFirst call made by the relay does not
          // have to wait for the server's output.
          lock.unlock();
          w.Write("data: last\n\n").Ignore();
        }) {}
  std::string url(std::string_view path = "") const { return server_.url(path); }
  void SawFirst() {
    std::lock_guard lock(mu_);
    seen_first_ = true;
    cv_.notify_all();
  }
  bool SeenFirstBeforeLast() {
    std::lock_guard lock(mu_);
    return seen_first_before_last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_first_ = false;
  bool seen_first_before_last_ = false;
  // Last for the same reason as in Gateway: the handler uses the mutex, the condition variable and
  // both flags.
  TestServer server_;
};

TEST(AccountBridgeTest, AStreamedAnswerIsPassedOnAsItArrives) {
  StreamingGateway gateway;
  Bridge bridge(gateway.url("/v1"));
  std::string relayed;
  std::string content_type;
  // Calls the bridge directly instead of through Open, because the test has to react while the
  // answer is still arriving.
  Result<httpclient::Response> head = bridge.connections->OpenQuorvelRequest(
      Context(), "POST", "/v1/responses", R"({"stream":true})", bridge.Authorized(),
      {.on_head = [&](const httpclient::Response& h) -> Error {
         content_type = h.headers.Get("Content-Type");
         return Error();
       },
       .on_chunk = [&](std::string_view chunk) -> Error {
         relayed.append(chunk);
         // Searches the gathered text, not the chunk, since an event may be split over several
         // chunks. Once "first" is in, each later chunk calls SawFirst again, which just sets a
         // flag that is already true.
         if (relayed.find("first") != std::string::npos) gateway.SawFirst();
         return Error();
       }});
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(relayed, "data: first\n\ndata: last\n\n");
  EXPECT_TRUE(gateway.SeenFirstBeforeLast());
}

TEST(AccountBridgeTest, ARedirectIsPassedBackNotFollowed) {
  Gateway gateway;
  Bridge bridge(gateway.url("/v1"));
  Result<httpclient::Response> got =
      Open(*bridge.connections, Context(), "GET", "/v1/models/redirect", "", bridge.Authorized());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The caller gets the 302 itself. The single record below shows that the Location was not
  // requested.
  EXPECT_EQ(got->status, 302);
  ASSERT_EQ(gateway.seen().size(), 1u);
}

TEST(AccountBridgeTest, UpstreamURLsKeepToTheAllowedPaths) {
  struct Case {
    std::string base;
    std::string path;
    std::string url;  // empty: refused as not allowed
  };
  // The accepted rows show how base and path join: "/v1" on both sides appears once, a base
  // without it keeps the path's own, and "/api/" plus "models/user?x=1" meets at one slash with
  // the query kept. The refused rows cover a trailing slash, an empty segment, "." and "..", a
  // percent escape, a backslash, an endpoint outside the list and "/modelsx", which shares a
  // prefix with "/models" but not a whole segment.
  const std::vector<Case> cases = {
      {"https://gw.example.com/v1", "/v1/responses", "https://gw.example.com/v1/responses"},
      {"https://gw.example.com", "/v1/responses", "https://gw.example.com/v1/responses"},
      {"https://gw.example.com/api/", "models/user?x=1",
       "https://gw.example.com/api/models/user?x=1"},
      {"https://gw.example.com", "/models", "https://gw.example.com/models"},
      {"https://gw.example.com", "/models/", ""},
      {"https://gw.example.com", "/models//x", ""},
      {"https://gw.example.com", "/models/./x", ""},
      {"https://gw.example.com", "/models/../admin", ""},
      {"https://gw.example.com", "/models/a%2e", ""},
      {"https://gw.example.com", "/models/a\\b", ""},
      {"https://gw.example.com", "/chat/completions", ""},
      {"https://gw.example.com", "/modelsx", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = BridgeUpstreamURL(c.base, c.path);
    if (c.url.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_TRUE(Is(got.error(), ErrInvalidSettings));
      EXPECT_EQ(got.error().Message(),
                "model connection settings are invalid: bridge path is not allowed");
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.url);
    }
  }
  // The same refusal through the bridge, before anything is sent.
  Gateway gateway;
  Bridge bridge(gateway.url());
  // Token and method are both acceptable here, so the path is the one thing left to refuse.
  Result<httpclient::Response> off =
      Open(*bridge.connections, Context(), "POST", "/chat/completions", "{}", bridge.Authorized());
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().Message().find("bridge path is not allowed"), std::string::npos);
  EXPECT_TRUE(gateway.seen().empty());
}

TEST(AccountBridgeTest, WithoutACredentialSourceTheAccountIsUnavailable) {
  auto made = Connections::Create({.quorvel_base_url = "https://gw.example.com"});
  ASSERT_TRUE(made.ok());
  httpclient::Headers header;
  // A valid token gets the call past the bridge check, so the failure comes from the absent
  // credential source.
  header.Set("Authorization", "Bearer " + (*made)->BridgeToken());
  Result<httpclient::Response> got = Open(**made, Context(), "GET", "/models", "", header);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrAccountUnavailable));
}

// The web target's account source: records what the bridge hands it and answers "streamed"
// in two pieces.
class WebRequester final : public generation::core::QuorvelCredentialSource,
                           public WebAgentRequester {
 public:
  // Owns its strings because the arguments arrive as views, which need not outlive the call.
  struct Call {
    std::string base_url, method, path, body, request_id;
  };
  // Fails on purpose, as does RefreshRejected: a web request that asked for a desktop credential
  // would end in this error instead of an answer.
  Result<generation::core::QuorvelCredential> Current(const Context&) override {
    return Error("no desktop credential in the web target");
  }
  Result<generation::core::QuorvelCredential> RefreshRejected(const Context&,
                                                              std::string_view) override {
    return Error("no desktop credential in the web target");
  }
  Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view base_url, std::string_view method, std::string_view path,
      std::string_view body, const httpclient::Headers& header,
      const httpclient::StreamHandler& answer) override {
    // Recorded before any callback runs, so the call is counted even if on_head or on_chunk
    // returns an error and PLUVO_TRY leaves early.
    calls.push_back({std::string(base_url), std::string(method), std::string(path),
                     std::string(body), header.Get("X-Request-Id")});
    account = domain::AccountID(ctx);
    httpclient::Response head{.status = 200};
    PLUVO_TRY(answer.on_head(head));
    // Two pieces, so the "streamed" that the test compares shows that the chunks are joined in
    // order.
    PLUVO_TRY(answer.on_chunk("stre"));
    PLUVO_TRY(answer.on_chunk("amed"));
    return head;
  }
  std::vector<Call> calls;
  std::string account;
};

TEST(AccountBridgeTest, AWebAccountsRequestsGoThroughItsRequester) {
  // The account in the context is what selects the web route; the calls below differ from the
  // desktop ones in this and in carrying no Authorization header.
  const Context web = domain::WithAccount(Context(), "user-1");
  httpclient::Headers header;
  header.Set("X-Request-Id", "req-1");

  // A source that cannot send web requests leaves the account unavailable.
  Bridge plain("https://gw.example.com/v1");
  EXPECT_TRUE(Is(Open(*plain.connections, web, "POST", "/v1/responses", "{}", header).error(),
                 ErrAccountUnavailable));

  auto requester = std::make_shared<WebRequester>();
  auto made = Connections::Create(
      {.quorvel_base_url = "https://gw.example.com/v1", .quorvel_credentials = requester});
  ASSERT_TRUE(made.ok());
  // No bridge token: the web agent bridge authorised the run before.
  Result<httpclient::Response> got =
      Open(**made, web, "POST", "/v1/responses?stream=1", "{\"input\":[]}", header);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->body, "streamed");
  ASSERT_EQ(requester->calls.size(), 1u);
  // The requester gets the base URL and the path as separate values, with the query still on the
  // path.
  EXPECT_EQ(requester->calls[0].base_url, "https://gw.example.com/v1");
  EXPECT_EQ(requester->calls[0].method, "POST");
  EXPECT_EQ(requester->calls[0].path, "/v1/responses?stream=1");
  EXPECT_EQ(requester->calls[0].body, "{\"input\":[]}");
  EXPECT_EQ(requester->calls[0].request_id, "req-1");
  EXPECT_EQ(requester->account, "user-1");

  // Paths off the bridge never reach the account.
  for (std::string_view path : {"/v1/files", "/v1/responses/../files", "/v1/models/%2e%2e"}) {
    EXPECT_TRUE(Is(Open(**made, web, "GET", path, "", header).error(), ErrInvalidSettings)) << path;
  }
  EXPECT_EQ(requester->calls.size(), 1u);
}

// The web account's model list as the requester answers it: a failure of its own, or an
// answer with a status and a body.
class CatalogRequester final : public generation::core::QuorvelCredentialSource,
                               public WebAgentRequester {
 public:
  Result<generation::core::QuorvelCredential> Current(const Context&) override {
    return Error("no desktop credential in the web target");
  }
  Result<generation::core::QuorvelCredential> RefreshRejected(const Context&,
                                                              std::string_view) override {
    return Error("no desktop credential in the web target");
  }
  Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view, std::string_view, std::string_view, std::string_view,
      const httpclient::Headers&, const httpclient::StreamHandler& answer) override {
    // Counted before the outcome is chosen, so reads that fail or time out are included.
    ++opened;
    if (wait_for_deadline) {
      // Blocks until the context ends and returns its error, so wait_for_deadline needs a context
      // that has a deadline or gets cancelled.
      ctx.Wait();
      return ctx.Err();
    }
    // A default Error counts as no failure. A set one wins over status and body, and neither
    // callback is called.
    if (failure) return failure;
    httpclient::Response head{.status = status};
    // The head callback is optional in this fake, while on_chunk is called whatever the status, so
    // an error answer also delivers its body.
    if (answer.on_head) PLUVO_TRY(answer.on_head(head));
    PLUVO_TRY(answer.on_chunk(body));
    return head;
  }
  // Is looks through wrapping, so the sentinel is still found after Errorf has put it behind
  // "agent credential: %w".
  bool BenefitSourceRequired(const Error& err) const override { return Is(err, BenefitRequired()); }
  // Tells three situations apart: -1 when the error is no authorization refusal, 0 for a refusal
  // without an HTTP status, and otherwise the status received, such as 403.
  int AuthorizationStatus(const Error& err) const override {
    const auto* refused = As<Refused>(err);
    return refused ? refused->status : -1;
  }

  struct Refused {
    int status = 0;
  };
  static const Error& BenefitRequired() {
    // One instance for the whole process, so the case that wraps the sentinel and the check that
    // looks for it share the same error.
    static const Error err = Sentinel("请先在账户页选择有效的权益来源");
    return err;
  }

  Error failure;
  bool wait_for_deadline = false;
  int status = 200;
  std::string body;
  // Atomic because six threads may reach the requester at once in the memo test. The other
  // settings are plain fields and are set before the calls that read them.
  std::atomic<int> opened{0};
};

TEST(AccountBridgeTest, AWebAccountsModelListFailuresNameTheirReason) {
  const modelplugins::pluginapi::AgentContribution account{.connection_id = "quorvel"};
  struct Case {
    std::string name;
    std::function<void(CatalogRequester&)> set;
    bool selector = true;
    std::string reason;
    int upstream_status = 0;
  };
  // One byte over the limit, the smallest catalog that is too large.
  const std::string too_large(static_cast<size_t>(kMaxModelCatalogBytes) + 1, 'x');
  const std::vector<Case> cases = {
      {"billing source required",
       [](CatalogRequester& r) {
         r.failure = Errorf("agent credential: %w", CatalogRequester::BenefitRequired());
       },
       true, "benefit_source_required"},
      {"credential refused",
       [](CatalogRequester& r) {
         r.failure = WithPayload("Web Agent authorization unavailable",
                                 CatalogRequester::Refused{.status = 403});
       },
       true, "authorization", 403},
      {"credential request not sent",
       [](CatalogRequester& r) {
         // The default status 0 still gives the reason "authorization", because only -1 means that
         // the error is something else. The upstream status reported is then 0.
         r.failure =
             WithPayload("Web Agent authorization unavailable", CatalogRequester::Refused{});
       },
       true, "authorization", 0},
      {"deadline passed", [](CatalogRequester& r) { r.wait_for_deadline = true; }, true, "timeout"},
      {"model service unreachable",
       [](CatalogRequester& r) { r.failure = Error("connection refused"); }, true, "connection"},
      {"401", [](CatalogRequester& r) { r.status = 401; }, true, "unauthorized", 401},
      {"403", [](CatalogRequester& r) { r.status = 403; }, true, "forbidden", 403},
      {"404", [](CatalogRequester& r) { r.status = 404; }, true, "endpoint", 404},
      {"502", [](CatalogRequester& r) { r.status = 502; }, true, "upstream", 502},
      {"unreadable catalog", [](CatalogRequester& r) { r.body = "not a catalog"; }, true,
       "invalid"},
      {"catalog beyond 4 MiB", [&](CatalogRequester& r) { r.body = too_large; }, true, "invalid"},
      {"no selector", [](CatalogRequester& r) { r.body = "[]"; }, false, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester = std::make_shared<CatalogRequester>();
    c.set(*requester);
    ConnectionsOptions options{.quorvel_base_url = "https://gw.example.com/v1",
                               .quorvel_credentials = requester};
    if (c.selector) {
      // Accepts just the text "[]", so "not a catalog" becomes an error here. The case without a
      // selector sends "[]" as well, which leaves the absent selector as its one cause of failure.
      options.account_model_selector = [](std::string_view catalog,
                                          const modelplugins::pluginapi::AgentContribution&)
          -> Result<std::vector<pluginapi_model>> {
        if (catalog != "[]") return Error("catalog is not a list");
        return std::vector<pluginapi_model>{};
      };
    }
    auto made = Connections::Create(std::move(options));
    ASSERT_TRUE(made.ok());
    // Only the deadline case may run out of time: elsewhere a slow machine must not turn
    // the reason into a timeout.
    auto [ctx, cancel] = WithTimeout(
        domain::WithAccount(Context(), "user-1"),
        requester->wait_for_deadline ? std::chrono::milliseconds(50) : std::chrono::minutes(1));
    Result<std::vector<pluginapi_model>> got = (*made)->AccountAgentModels(ctx, &account);
    cancel();
    ASSERT_FALSE(got.ok());
    // The reason travels as a typed payload on the error. The checks below also require the
    // error's message to be the payload's own text, so the two cannot drift apart.
    const auto* catalog = As<domain::AgentModelCatalogError>(got.error());
    ASSERT_NE(catalog, nullptr) << got.error().Message();
    EXPECT_EQ(catalog->reason, c.reason);
    EXPECT_EQ(catalog->upstream_status, c.upstream_status);
    EXPECT_EQ(got.error().Message(), catalog->Error());
  }

  // On the desktop the errors stay as they were.
  auto requester = std::make_shared<CatalogRequester>();
  requester->status = 502;
  auto desktop = Connections::Create(
      {.quorvel_base_url = "https://gw.example.com/v1", .quorvel_credentials = requester});
  ASSERT_TRUE(desktop.ok());
  // No account in this context, so the desktop route applies: the result is the plain
  // ErrAccountUnavailable with no catalog payload, whereas a 502 on the web route is named
  // "upstream".
  Result<std::vector<pluginapi_model>> got = (*desktop)->AccountAgentModels(Context(), &account);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrAccountUnavailable));
  EXPECT_EQ(As<domain::AgentModelCatalogError>(got.error()), nullptr);
}

// One web request reads the account's model list once, whichever of its steps asks and on
// whichever thread; the answer (a refusal too) is the request's, while a step cut short by its
// own deadline leaves the list to the next step. Outside a request's memo every call asks; a run
// the request started reads what the request was answered.
TEST(AccountBridgeTest, AWebRequestReadsTheAccountsModelListOnce) {
  const modelplugins::pluginapi::AgentContribution account{.connection_id = "quorvel"};
  auto requester = std::make_shared<CatalogRequester>();
  requester->body = "[]";
  auto made = Connections::Create(
      {.quorvel_base_url = "https://gw.example.com/v1",
       .quorvel_credentials = requester,
       .account_model_selector = [](std::string_view,
                                    const modelplugins::pluginapi::AgentContribution&)
           -> Result<std::vector<pluginapi_model>> {
         return std::vector<pluginapi_model>{{.id = "text-1"}};
       }});
  ASSERT_TRUE(made.ok());
  Connections& connections = **made;
  const Context signed_in = domain::WithAccount(Context(), "user-1");
  // Each call wraps the same signed-in account, so the contexts differ in their memo alone, and
  // two contexts share answers when they share a memo.
  auto in_request = [&](std::shared_ptr<domain::RequestMemo> memo) {
    return domain::WithRequestMemo(signed_in, std::move(memo));
  };

  const Context request = in_request(std::make_shared<domain::RequestMemo>());
  std::vector<std::thread> steps;
  std::atomic<int> listed{0};
  for (int i = 0; i < 6; ++i) {
    // The threads only count good answers; the expectations run after the joins. Joining also
    // keeps the locals captured by reference alive for as long as a thread uses them.
    steps.emplace_back([&] {
      Result<std::vector<pluginapi_model>> got = connections.AccountAgentModels(request, &account);
      if (got.ok() && got->size() == 1 && (*got)[0].id == "text-1") ++listed;
    });
  }
  for (std::thread& t : steps) t.join();
  EXPECT_EQ(listed.load(), 6);
  // Six callers got the list from one read: those that came while it was under way must have
  // waited for it instead of starting their own.
  EXPECT_EQ(requester->opened.load(), 1);

  struct Case {
    std::string name;
    std::function<void(CatalogRequester&)> set;
    Context ctx;
    int opened;  // for two calls
  };
  auto ended = std::make_shared<domain::RequestMemo>();
  // Ended before anything was asked, so it has no answer to give or to carry on.
  ended->End();
  // A run binds after its request was answered.
  domain::RequestMemoFrom(request)->End();
  // This memo already holds the list read by the six threads. Carry takes that answer into the
  // run, so the case expects 0 new reads even though the requester is by then set to 502.
  const Context carried = in_request(domain::RequestMemoFrom(request)->Carry());
  // Nothing was asked in the first request, so nothing is carried, and each of the run's two calls
  // reads the list itself.
  const Context carried_unasked = in_request(ended->Carry());
  const std::vector<Case> cases = {
      {"a refusal is the request's answer", [](CatalogRequester& r) { r.status = 502; },
       in_request(std::make_shared<domain::RequestMemo>()), 1},
      {"no memo", [](CatalogRequester&) {}, signed_in, 2},
      {"an ended request", [](CatalogRequester&) {}, in_request(ended), 2},
      {"a run of the answered request", [](CatalogRequester& r) { r.status = 502; }, carried, 0},
      {"a run of a request that never asked", [](CatalogRequester&) {}, carried_unasked, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one requester, so the 502 set by an earlier case has to be undone first.
    requester->status = 200;
    c.set(*requester);
    // The requester's counter keeps running across cases, so the difference is what counts. The
    // results are discarded: a remembered refusal shows as one read for two calls.
    const int before = requester->opened;
    for (int i = 0; i < 2; ++i) (void)connections.AccountAgentModels(c.ctx, &account);
    EXPECT_EQ(requester->opened.load() - before, c.opened);
  }

  // The step whose deadline passed does not answer for the next one.
  requester->status = 200;
  requester->wait_for_deadline = true;
  // A new memo, so the call that times out is the first to ask and no stored answer can hide the
  // timeout.
  const Context shared = in_request(std::make_shared<domain::RequestMemo>());
  {
    auto [short_ctx, cancel] = WithTimeout(shared, std::chrono::milliseconds(20));
    EXPECT_FALSE(connections.AccountAgentModels(short_ctx, &account).ok());
    cancel();
  }
  requester->wait_for_deadline = false;
  // Same memo, but without the short deadline. Had the timeout been stored as the request's
  // answer, this call would get that error back; instead it reads the list again and succeeds.
  Result<std::vector<pluginapi_model>> next = connections.AccountAgentModels(shared, &account);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->size(), 1u);
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
