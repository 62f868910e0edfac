#include "services/server/internal/app/generationwiring/webtransport/web_generation_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/loopback_server.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/app/generationwiring/webtransport/online_provider_credentials.h"

namespace pluvo::app::generationwiring::webtransport {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string method;
  std::string target;  // path and raw query as the server got them
  std::string authorization;
  std::string body;
};

// A real HTTP server on a loopback port chosen by the system that records what reaches it
// and answers every request with 201 and "from <name>".
class RecordingLoopbackServer {
 public:
  explicit RecordingLoopbackServer(std::string name)
      : name_(std::move(name)), server_([this](testsupport::LoopbackServer::Exchange& x) {
          const testsupport::LoopbackServer::Request& req = x.request();
          const std::vector<std::string> line = strings::Split(req.request_line, " ");
          {
            std::lock_guard lock(mu_);
            seen_.push_back({line.empty() ? "" : line[0], line.size() < 2 ? "" : line[1],
                             req.Header("Authorization"), req.body});
          }
          const std::string body = "from " + name_;
          x.Send("HTTP/1.1 201 Created\r\nX-Answered-By: " + name_ +
                 "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body);
        }) {}

  std::string Origin() const { return server_.Origin(); }
  int port() const { return server_.port(); }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  testsupport::LoopbackServer server_;  // last: stopped before what its handler touches
};

struct WebCall {
  std::string base_url;
  std::string method;
  std::string target;
  int slot = 0;
  size_t body_size = 0;
  std::string body_head;  // the first bytes, enough to compare small bodies
  std::string authorization;
  bool had_deadline = false;
};

// The account service's side: records each call, then either fails with the given error or
// sends the request on to a real loopback server (the account service's own upstream) and
// streams its answer back into the sink.
class RecordingWebGeneration : public service::generation::core::QuorvelWebGeneration {
 public:
  explicit RecordingWebGeneration(std::string upstream = "") : upstream_(std::move(upstream)) {}

  Error OpenWebGenerationRequest(const Context& ctx, std::string_view base_url,
                                 std::string_view method, std::string_view target, int slot,
                                 std::string body, const httpclient::Headers& header,
                                 httpclient::ResponseSink& sink) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(base_url), std::string(method), std::string(target), slot,
                        body.size(), body.substr(0, 64), header.Get("Authorization"),
                        ctx.Deadline().has_value()});
    }
    if (fail_) return fail_;
    httpclient::Request forward{.method = std::string(method),
                                .url = upstream_ + std::string(target),
                                .headers = header,
                                .body = std::move(body)};
    Result<httpclient::Response> head = httpclient::Client().Stream(
        ctx, forward,
        {.on_head = [&](const httpclient::Response& r) { return sink.OnHead(r); },
         .on_chunk = [&](std::string_view chunk) { return sink.OnBody(chunk); }});
    return head.ok() ? Error() : head.error();
  }

  void FailWith(Error err) { fail_ = std::move(err); }
  std::vector<WebCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string upstream_;
  Error fail_;
  mutable std::mutex mu_;
  std::vector<WebCall> calls_;
};

TEST(WebGenerationClientTest, BaseURLMustBeSecureOrLoopback) {
  struct Case {
    std::string base;
    std::optional<std::string> refused;  // the message, or accepted
  } cases[] = {
      {"https://gw.example.com/api/", std::nullopt},
      {"https://gw.example.com", std::nullopt},
      {"http://127.0.0.1:9", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.8.9.10:80/gw", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://localhost:8080/", std::nullopt},
      {"http://[::1]", std::nullopt},
      {"http://[::1]:9/gw", std::nullopt},
      {"http://example.com", "Web 生成服务远端地址必须使用 HTTPS"},
      {"http://10.0.0.1:9", "Web 生成服务远端地址必须使用 HTTPS"},
      {"http://localhost.example.com", "Web 生成服务远端地址必须使用 HTTPS"},
      {"http://[::2]:9", "Web 生成服务远端地址必须使用 HTTPS"},
      {"ftp://gw.example.com", "Web 生成服务远端地址必须使用 HTTPS"},
      {"ws://127.0.0.1:9", "Web 生成服务远端地址必须使用 HTTPS"},
      {"https://gw.example.com/?a=1", "Web 生成服务地址无效"},
      {"https://gw.example.com/#top", "Web 生成服务地址无效"},
      {"https://user:secret@gw.example.com", "Web 生成服务地址无效"},
      {"https://", "Web 生成服务地址无效"},
      {"gw.example.com/api", "Web 生成服务地址无效"},
      {"", "Web 生成服务地址无效"},
      {"https://gw example.com", "Web 生成服务地址无效"},
      {"https://gw.example.com:8x", "Web 生成服务地址无效"},
  };
  auto source = std::make_shared<RecordingWebGeneration>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Result<httpclient::Client> client = WebGenerationClient(c.base, source, {});
    if (!c.refused) {
      PLUVO_EXPECT_OK(client);
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), *c.refused);
  }
  EXPECT_TRUE(Is(WebGenerationClient("http://example.com", source, {}).error(),
                 ErrWebGenerationRequiresHTTPS()));
  EXPECT_FALSE(WebGenerationClient("https://gw.example.com", nullptr, {}).ok());
}

TEST(WebGenerationClientTest, GatewayRequestsGoThroughTheAccountService) {
  RecordingLoopbackServer gateway("gateway");
  RecordingLoopbackServer account("account");
  auto source = std::make_shared<RecordingWebGeneration>(account.Origin() + "/relay");
  Result<httpclient::Client> client =
      WebGenerationClient(gateway.Origin() + "/gw//", source, {.timeout = 30s});
  PLUVO_ASSERT_OK(client);

  httpclient::Request request{.method = "POST",
                              .url = gateway.Origin() + "/gw/v1/images%2Fx?size=2&n=a%20b",
                              .body = "{\"prompt\":\"cat\"}"};
  request.headers.Set("Authorization", "Bearer account-token");
  Context ctx = provider::WithRequestSlot(Context::Background(), 3);
  Result<httpclient::Response> response = client->Do(ctx, request);
  PLUVO_ASSERT_OK(response);

  // The answer is the account service's, and nothing went to the gateway itself.
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "from account");
  EXPECT_EQ(response->headers.Get("X-Answered-By"), "account");
  EXPECT_TRUE(gateway.Seen().empty());

  std::vector<WebCall> calls = source->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].base_url, gateway.Origin() + "/gw");
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/v1/images%2Fx?size=2&n=a%20b");
  EXPECT_EQ(calls[0].slot, 3);
  EXPECT_EQ(calls[0].body_head, "{\"prompt\":\"cat\"}");
  EXPECT_EQ(calls[0].authorization, "Bearer account-token");
  EXPECT_TRUE(calls[0].had_deadline) << "the client's time limit bounds the account call";

  std::vector<SeenRequest> relayed = account.Seen();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].target, "/relay/v1/images%2Fx?size=2&n=a%20b");
  EXPECT_EQ(relayed[0].body, "{\"prompt\":\"cat\"}");

  // Without a slot in the context the slot is 0.
  PLUVO_ASSERT_OK(client->Do(Context::Background(), {.url = gateway.Origin() + "/gw/v1/models"}));
  ASSERT_EQ(source->Calls().size(), 2u);
  EXPECT_EQ(source->Calls()[1].slot, 0);
  EXPECT_EQ(source->Calls()[1].target, "/v1/models");
}

TEST(WebGenerationClientTest, OtherAddressesUseTheFallbackUnlessTheyCarryCredentials) {
  RecordingLoopbackServer gateway("gateway");
  RecordingLoopbackServer elsewhere("elsewhere");
  auto source = std::make_shared<RecordingWebGeneration>();
  Result<httpclient::Client> client = WebGenerationClient(gateway.Origin() + "/gw", source, {});
  PLUVO_ASSERT_OK(client);

  struct Case {
    std::string url;
    std::string server;  // who must get the request; empty: nobody
  } cases[] = {
      {gateway.Origin() + "/gw", "gateway"},      // the base path itself is not below it
      {gateway.Origin() + "/gwx/v1", "gateway"},  // a longer name, not a sub-path
      {"http://localhost:" + std::to_string(gateway.port()) + "/gw/v1", "gateway"},
      {elsewhere.Origin() + "/gw/v1", "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    size_t gateway_before = gateway.Seen().size();
    size_t elsewhere_before = elsewhere.Seen().size();

    httpclient::Request with_credentials{.url = c.url};
    with_credentials.headers.Add("Authorization", "");
    with_credentials.headers.Add("Authorization", "Bearer account-token");
    Result<httpclient::Response> refused = client->Do(Context::Background(), with_credentials);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "Web 生成请求地址不匹配");
    EXPECT_EQ(gateway.Seen().size(), gateway_before);
    EXPECT_EQ(elsewhere.Seen().size(), elsewhere_before);

    Result<httpclient::Response> plain = client->Do(Context::Background(), {.url = c.url});
    PLUVO_ASSERT_OK(plain);
    EXPECT_EQ(plain->body, "from " + c.server);
  }
  EXPECT_TRUE(source->Calls().empty());
}

TEST(WebGenerationClientTest, BodiesAreBoundedAt64MiB) {
  auto source = std::make_shared<RecordingWebGeneration>();
  source->FailWith(Error("stop after recording"));
  Result<httpclient::Client> client = WebGenerationClient("https://gw.example.com/api", source, {});
  PLUVO_ASSERT_OK(client);
  const std::string url = "https://gw.example.com/api/v1/images";
  const size_t limit = 67108864;

  Result<httpclient::Response> at_limit = client->Do(
      Context::Background(), {.method = "POST", .url = url, .body = std::string(limit, 'a')});
  EXPECT_EQ(at_limit.error().Message(), "stop after recording");
  ASSERT_EQ(source->Calls().size(), 1u);
  EXPECT_EQ(source->Calls()[0].body_size, limit);

  Result<httpclient::Response> over = client->Do(
      Context::Background(), {.method = "POST", .url = url, .body = std::string(limit + 1, 'a')});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "Web 生成请求过大或读取失败");

  // A streamed body is read through the same bound, and a failing one is refused too.
  auto streamed = [&](size_t total, Error fail) {
    auto sent = std::make_shared<size_t>(0);
    httpclient::Request request{.method = "POST", .url = url};
    request.body_size = static_cast<int64_t>(total);
    request.body_source = [sent, total, fail](char* buffer, size_t size) -> Result<size_t> {
      if (fail) return fail;
      size_t n = std::min(size, total - *sent);
      std::fill(buffer, buffer + n, 'b');
      *sent += n;
      return n;
    };
    return client->Do(Context::Background(), request);
  };
  EXPECT_EQ(streamed(limit + 1, Error()).error().Message(), "Web 生成请求过大或读取失败");
  Result<httpclient::Response> broken = streamed(10, Error("disk gone"));
  EXPECT_TRUE(Is(broken.error(), ErrWebGenerationBodyUnreadable()));
  EXPECT_EQ(source->Calls().size(), 1u) << "refused bodies never reach the account service";

  EXPECT_EQ(streamed(limit, Error()).error().Message(), "stop after recording");
  ASSERT_EQ(source->Calls().size(), 2u);
  EXPECT_EQ(source->Calls()[1].body_size, limit);
}

TEST(WebGenerationClientTest, RequestsNeverSentAreMarkedNotSubmitted) {
  Error unreachable("account service unreachable");
  struct Case {
    std::string name;
    Error returned;
    bool not_submitted;
  } cases[] = {
      {"marked", service::generation::core::MarkWebGenerationRequestNotSent(unreachable), true},
      {"marked below a wrap",
       Errorf("relay: %w", service::generation::core::MarkWebGenerationRequestNotSent(unreachable)),
       true},
      {"first mark says sent",
       Errorf("relay: %w",
              service::generation::core::MarkWebGenerationRequestNotSent(
                  service::generation::core::MarkWebGenerationRequestNotSent(unreachable), false)),
       false},
      {"unmarked", unreachable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<RecordingWebGeneration>();
    source->FailWith(c.returned);
    Result<httpclient::Client> client = WebGenerationClient("https://gw.example.com", source, {});
    PLUVO_ASSERT_OK(client);
    Result<httpclient::Response> got =
        client->Do(Context::Background(), {.url = "https://gw.example.com/v1/tasks/1"});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), unreachable));
    EXPECT_EQ(Is(got.error(), generationengine::ErrNotSubmitted()), c.not_submitted);
    if (!c.not_submitted) {
      EXPECT_TRUE(got.error().SameAs(c.returned));
    }
  }
}

}  // namespace
}  // namespace pluvo::app::generationwiring::webtransport
