#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::TestServer;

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
      : rejections_(rejections), server_([this](Request& req, ResponseWriter& w) {
          Handle(req, w);
        }) {}
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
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
  TestServer server_;
};

class Credentials final : public generation::core::QuorvelCredentialSource {
 public:
  Result<generation::core::QuorvelCredential> Current(const Context&) override {
    return generation::core::QuorvelCredential{.benefit_source = "wallet", .access_token = " old "};
  }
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

struct Bridge {
  explicit Bridge(std::string base) {
    auto made = Connections::Create({.quorvel_base_url = std::move(base),
                                     .quorvel_credentials = credentials});
    EXPECT_TRUE(made.ok());
    connections = *std::move(made);
  }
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
  for (const httpclient::Headers& header : {httpclient::Headers(), other}) {
    Result<httpclient::Response> got =
        bridge.connections->OpenQuorvelRequest(Context(), "GET", "/models", "", header);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrBridgeUnauthorized));
    EXPECT_EQ(got.error().Message(), "Quorvel bridge request is unauthorized");
  }
  Result<httpclient::Response> put =
      bridge.connections->OpenQuorvelRequest(Context(), "PUT", "/models", "", bridge.Authorized());
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(Is(put.error(), ErrInvalidSettings));
  EXPECT_TRUE(gateway.seen().empty());
}

TEST(AccountBridgeTest, ForwardsOnlyTheListedHeadersWithTheAccountsOwn) {
  Gateway gateway;
  Bridge bridge(gateway.url("/v1/"));
  httpclient::Headers header = bridge.Authorized();
  header.Set("Cookie", "session=pi");
  header.Set("X-Request-Id", "req-1");
  Context ctx = domain::WithAccountAgentRun(Context(), {.session_id = "", .run_id = "run-7"});
  PLUVO_ASSERT_OK(bridge.connections->OpenQuorvelRequest(ctx, "POST", "/v1/responses?stream=1#f",
                                                         "{}", header));
  std::vector<Seen> seen = gateway.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/responses");
  EXPECT_EQ(seen[0].query, "stream=1");
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[0].request_id, "req-1");
  EXPECT_EQ(seen[0].benefit, "wallet");
  EXPECT_EQ(seen[0].billing, "agent:run-7");
}

TEST(AccountBridgeTest, ARejectedTokenIsRefreshedOnceAndTheSameBodySentAgain) {
  Gateway gateway(/*rejections=*/1);
  Bridge bridge(gateway.url());
  Result<httpclient::Response> got = bridge.connections->OpenQuorvelRequest(
      Context(), "POST", "/v1/responses", R"({"input":"hi"})", bridge.Authorized());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  std::vector<Seen> seen = gateway.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"input":"hi"})");
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh");
  EXPECT_EQ(bridge.credentials->rejected(), std::vector<std::string>{"old"});

  // A second rejection goes back to pi as it came.
  Gateway twice(/*rejections=*/2);
  Bridge again(twice.url());
  Result<httpclient::Response> rejected = again.connections->OpenQuorvelRequest(
      Context(), "GET", "/models", "", again.Authorized());
  ASSERT_TRUE(rejected.ok()) << rejected.error().Message();
  EXPECT_EQ(rejected->status, 401);
  EXPECT_EQ(twice.seen().size(), 2u);
}

TEST(AccountBridgeTest, ARedirectIsPassedBackNotFollowed) {
  Gateway gateway;
  Bridge bridge(gateway.url("/v1"));
  Result<httpclient::Response> got = bridge.connections->OpenQuorvelRequest(
      Context(), "GET", "/v1/models/redirect", "", bridge.Authorized());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 302);
  ASSERT_EQ(gateway.seen().size(), 1u);
}

TEST(AccountBridgeTest, UpstreamURLsKeepToTheAllowedPaths) {
  struct Case {
    std::string base;
    std::string path;
    std::string url;  // empty: refused as not allowed
  };
  const std::vector<Case> cases = {
      {"https://gw.example.com/v1", "/v1/responses", "https://gw.example.com/v1/responses"},
      {"https://gw.example.com", "/v1/responses", "https://gw.example.com/v1/responses"},
      {"https://gw.example.com/api/", "models/user?x=1", "https://gw.example.com/api/models/user?x=1"},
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
      EXPECT_EQ(got.error().Message(), "model connection settings are invalid: bridge path is not allowed");
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.url);
    }
  }
  // The same refusal through the bridge, before anything is sent.
  Gateway gateway;
  Bridge bridge(gateway.url());
  Result<httpclient::Response> off = bridge.connections->OpenQuorvelRequest(
      Context(), "POST", "/chat/completions", "{}", bridge.Authorized());
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().Message().find("bridge path is not allowed"), std::string::npos);
  EXPECT_TRUE(gateway.seen().empty());
}

TEST(AccountBridgeTest, WithoutACredentialSourceTheAccountIsUnavailable) {
  auto made = Connections::Create({.quorvel_base_url = "https://gw.example.com"});
  ASSERT_TRUE(made.ok());
  httpclient::Headers header;
  header.Set("Authorization", "Bearer " + (*made)->BridgeToken());
  Result<httpclient::Response> got =
      (*made)->OpenQuorvelRequest(Context(), "GET", "/models", "", header);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrAccountUnavailable));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
