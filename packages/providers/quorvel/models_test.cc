#include "packages/providers/quorvel/models.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/manual_clock.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;

// The gateway's "/models/user" on loopback, answering with whatever the test sets.
class ModelListGateway {
 public:
  ModelListGateway() {
    server_.Get("/models/user", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      std::lock_guard lock(mu);
      last_authorization = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ModelListGateway() {
    server_.stop();
    thread_.join();
  }

  ModelAccess Access(std::string subject = "subject-1") const {
    return ModelAccess{
        .base_url = "http://127.0.0.1:" + std::to_string(port_) + "/",
        .credential = [subject](const Context&) -> Result<std::pair<std::string, std::string>> {
          return std::make_pair(std::string("t"), subject);
        },
        .authentication_required = [] { return Error("请登录 Quorvel 账号后再生成"); },
    };
  }

  std::atomic<int> hits{0};
  std::mutex mu;
  int status = 200;
  std::string body = R"({"data":[{"id":"m1"}]})";
  std::string last_authorization;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(QuorvelAccountModels, ServesAFreshSetAndBacksOffAfterFailures) {
  ModelListGateway gateway;
  testsupport::ManualClock clock;
  AccountModels models(clock);
  const ModelAccess access = gateway.Access();

  auto got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, ModelSet{"m1"});
  EXPECT_EQ(gateway.last_authorization, "Bearer t");
  clock.Advance(59s);
  ASSERT_TRUE(models.Available(Context::Background(), access).ok());
  EXPECT_EQ(gateway.hits.load(), 1);
  clock.Advance(2s);  // 61 s after the fetch
  gateway.body = R"({"data":[{"id":"m2"}]})";
  got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, ModelSet{"m2"});
  EXPECT_EQ(gateway.hits.load(), 2);

  // A failed refresh of a ten-minute-old set serves that set, and asks no more for 15 s.
  clock.Advance(10min);
  gateway.status = 503;
  got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, ModelSet{"m2"});
  EXPECT_EQ(gateway.hits.load(), 3);
  clock.Advance(14s);
  ASSERT_TRUE(models.Available(Context::Background(), access).ok());
  EXPECT_EQ(gateway.hits.load(), 3);

  // Another account's first fetch fails: the same error again for 15 s without a fetch.
  const ModelAccess other = gateway.Access("subject-2");
  gateway.status = 200;
  gateway.body = R"({"data": []})";
  for (int i = 0; i < 2; ++i) {
    got = models.Available(Context::Background(), other);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "quorvel model catalog returned no models");
    clock.Advance(14s);
  }
  EXPECT_EQ(gateway.hits.load(), 4);
  clock.Advance(1s);
  gateway.body = R"([{"id":"m3","canonical_slug":" vendor/m3 "}])";
  got = models.Available(Context::Background(), other);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, (ModelSet{"m3", "vendor/m3"}));
  EXPECT_EQ(gateway.hits.load(), 5);

  gateway.status = 401;
  const ModelAccess third = gateway.Access("subject-3");
  got = models.Available(Context::Background(), third);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel model catalog returned HTTP 401");
}

TEST(QuorvelAccountModels, RefusesMissingAccountsWithoutAFetch) {
  ModelListGateway gateway;
  AccountModels models;
  struct Case {
    std::string name;
    ModelAccess access;
    std::string want;
  };
  ModelAccess no_rules = gateway.Access();
  no_rules.authentication_required = nullptr;
  no_rules.credential = nullptr;
  ModelAccess signed_out = gateway.Access();
  signed_out.credential = [](const Context&) -> Result<std::pair<std::string, std::string>> {
    return Error("session expired");
  };
  ModelAccess incomplete = gateway.Access(" ");
  ModelAccess no_base = gateway.Access();
  no_base.base_url = " / ";
  const std::vector<Case> cases = {
      {"no credential function", no_rules, "Quorvel 模型规则未装配"},
      {"credential failed", signed_out, "请登录 Quorvel 账号后再生成"},
      {"blank subject", incomplete,
       "请登录 Quorvel 账号后再生成: Quorvel desktop session is incomplete"},
      {"no base URL", no_base, "quorvel generation base URL is not configured"},
  };
  for (const Case& c : cases) {
    auto got = models.Available(Context::Background(), c.access);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(gateway.hits.load(), 0);
}

TEST(QuorvelAccountModels, ParsesAvailabilityFlagsAndStatusWords) {
  struct Case {
    std::string body;
    ModelSet want;
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a","enabled":true},{"id":"b","enabled":false}]})", {"a"}},
      {R"({"data":[{"id":"a","status":"Model-Disabled"},{"id":"b","channel_status":"下架"},
                   {"id":"c","status":"enabled"},{"id":"d","state":"temporarily offline"}]})",
       {"c"}},
      {R"([{"id":"a","hidden":true},{"id":"b","visible":false},{"id":"c","available":false},
           {"id":"d","disabled":true},{"id":" e ","unknown":{"x":1}}])",
       {"e"}},
      {R"({"data":[{"id":""},{"canonical_slug":"slug"}]})", {"slug"}},
      {R"({"data":{"id":"a"}})", {}, false},
      {R"({"data":[{"id":1}]})", {}, false},
      {"not json", {}, false},
  };
  for (const Case& c : cases) {
    Result<ModelSet> got = ParseAvailableModels(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      EXPECT_EQ(got.error().Message(), "decoding quorvel model catalog");
    }
  }
  for (std::string_view word : {"inactive", " BLOCKED ", "route_removed", "已停用"}) {
    EXPECT_TRUE(UnavailableStatus(word)) << word;
  }
  for (std::string_view word : {"", "enabled", "active", "online"}) {
    EXPECT_FALSE(UnavailableStatus(word)) << word;
  }
}

}  // namespace
}  // namespace pluvo::providers::quorvel
