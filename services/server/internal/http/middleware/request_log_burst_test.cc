// The request log under a burst, end to end: real connections over loopback, the request
// id and request log middleware, the process logger writing through its writer thread
// into a daily file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/middleware/request_logger.h"
#include "services/server/internal/platform/logging/logger_setup.h"

namespace pluvo::http::middleware {
namespace {

namespace fs = std::filesystem;
using httpserver::Request;
using httpserver::ResponseWriter;

class RequestLogBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluvo-request-burst-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = log::Default();
  }
  void TearDown() override {
    log::SetDefault(saved_);
    fs::remove_all(dir_);
  }

  std::string dir_;
  log::Logger saved_;
};

TEST_F(RequestLogBurstTest, EveryRequestOfABurstIsInTheFileAfterAnOrderlyShutdown) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 625;  // 10,000 requests
  auto setup = platform::logging::ConfigureDefaultLogger(
      dir_ + "/server.log", {"debug"},
      {[](std::string_view) { return Error(); }, testsupport::MapLookup({})});
  PLUVO_ASSERT_OK(setup);

  httpserver::Router router;
  router.Use(RequestID());
  router.Use(RequestLogger());
  router.Get("/api/v1/health", [](Request&, ResponseWriter& w) { w.Write("{}").Ignore(); });
  auto server = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());

  std::mutex mu;
  std::set<std::string> answered;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", server->port());
        client.set_keep_alive(true);
        std::vector<std::string> ids;
        for (int i = 0; i < kPerClient; ++i) {
          auto res = client.Get("/api/v1/health");
          if (!res || res->status != 200) {
            ADD_FAILURE() << "request " << i << " not answered";
            return;
          }
          ids.push_back(res->get_header_value("X-Request-ID"));
        }
        std::lock_guard lock(mu);
        answered.insert(ids.begin(), ids.end());
      });
    }
  }
  ASSERT_EQ(answered.size(), static_cast<size_t>(kClients * kPerClient));
  PLUVO_ASSERT_OK(server->Stop(std::chrono::seconds(5)));
  PLUVO_ASSERT_OK(setup->close());

  std::ifstream file(setup->path);
  std::set<std::string> logged;
  std::string line;
  while (std::getline(file, line)) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("msg", "") != "http request") continue;
    EXPECT_EQ(record.value("path", ""), "/api/v1/health");
    logged.insert(record.value("request_id", ""));
  }
  EXPECT_EQ(logged.size(), answered.size());
  EXPECT_EQ(logged, answered);
}

}  // namespace
}  // namespace pluvo::http::middleware
