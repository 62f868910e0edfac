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
#include <regex>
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

// Gives each test its own temporary directory and puts the process-wide default logger back
// afterwards, since the test replaces it.
class RequestLogBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluvo-request-burst-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = log::Default();
  }
  void TearDown() override {
    // The saved logger goes back before the directory is removed, so nothing logs through the
    // test's logger once its file is gone.
    log::SetDefault(saved_);
    fs::remove_all(dir_);
  }

  std::string dir_;
  log::Logger saved_;
};

// Every line of the burst reaches the file and the console whole and in its exact form.
TEST_F(RequestLogBurstTest, EveryRequestOfABurstIsInTheFileAfterAnOrderlyShutdown) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 625;  // 10,000 requests
  std::mutex console_mu;
  std::vector<std::string> console;
  // The level has to be debug: RequestLogger logs an answer below 400 at debug, and at a higher
  // level none of these requests would leave a line. NO_COLOR keeps the console text plain for the
  // exact match below.
  auto setup =
      platform::logging::ConfigureDefaultLogger(dir_ + "/server.log", {"debug"},
                                                {[&](std::string_view line) {
                                                   std::lock_guard lock(console_mu);
                                                   console.emplace_back(line);
                                                   return Error();
                                                 },
                                                 testsupport::MapLookup({{"NO_COLOR", "1"}})});
  PLUVO_ASSERT_OK(setup);

  httpserver::Router router;
  router.Use(RequestID());
  router.Use(RequestLogger());
  // The path starts with /api/, as RequestLogger skips successful requests outside that prefix.
  router.Get("/api/v1/health", [](Request&, ResponseWriter& w) { w.Write("{}").Ignore(); });
  auto server = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());

  std::mutex mu;
  std::set<std::string> answered;
  {
    // The jthreads join when this block ends, so the set of answered ids is complete before it is
    // read.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", server->port());
        client.set_keep_alive(true);
        // Ids are gathered per thread and merged once at the end, which keeps the lock out of the
        // request loop.
        std::vector<std::string> ids;
        for (int i = 0; i < kPerClient; ++i) {
          auto res = client.Get("/api/v1/health");
          if (!res || res->status != 200) {
            ADD_FAILURE() << "request " << i << " not answered";
            // Leaves this client's thread only; its ids are never merged, so the size check after
            // the block fails too.
            return;
          }
          ids.push_back(res->get_header_value("X-Request-ID"));
        }
        std::lock_guard lock(mu);
        answered.insert(ids.begin(), ids.end());
      });
    }
  }
  // 16 clients times 625 requests is 10,000. As a set folds equal ids, this also shows that no two
  // requests were given the same one.
  ASSERT_EQ(answered.size(), static_cast<size_t>(kClients * kPerClient));
  // The server stops before the logger is closed, so requests still finishing can log their line.
  // Closing must in turn come before the file is read, or lines still queued for the writer thread
  // could be missing.
  PLUVO_ASSERT_OK(server->Stop(std::chrono::seconds(5)));
  PLUVO_ASSERT_OK(setup->close());

  // Each line whole and in the request log's exact form: fields, order and spacing.
  const std::regex file_line(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d",)re"
      R"re("level":"DEBUG","msg":"http request","method":"GET",)re"
      R"re("path":"/api/v1/health","status":200,"duration_ms":\d+,)re"
      R"re("client_ip":"127\.0\.0\.1","request_id":"(req-[0-9a-f]{16})"\})re");
  // The 14 characters of the path and 50 blanks make a column 64 wide, followed by at least two
  // more blanks before the duration.
  const std::regex console_line(
      R"re(\d\d:\d\d:\d\d\.\d{3}  DEBUG  200  GET     /api/v1/health {50}  +\d+ms  )re"
      R"re(127\.0\.0\.1\n)re");
  std::ifstream file(setup->path);
  std::set<std::string> logged;
  std::string line;
  while (std::getline(file, line)) {
    // A torn or interleaved line is not valid JSON, and parse then throws, which fails the test.
    nlohmann::json record = nlohmann::json::parse(line);
    // Other records may share the file; only request lines are held to the exact form.
    if (record.value("msg", "") != "http request") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, file_line)) << line;
    logged.insert(m[1]);
  }
  EXPECT_EQ(logged.size(), answered.size());
  // Equality catches what the sizes alone would not: a lost id made up for by an unknown one.
  EXPECT_EQ(logged, answered);
  size_t console_requests = 0;
  for (const std::string& text : console) {
    if (text.find("/api/v1/health") == std::string::npos) continue;
    // Lines are counted here because the console form carries no request id to compare.
    ++console_requests;
    ASSERT_TRUE(std::regex_match(text, console_line)) << text;
  }
  EXPECT_EQ(console_requests, answered.size());
}

}  // namespace
}  // namespace pluvo::http::middleware
