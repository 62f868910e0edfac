// The online business service on loopback for tests: a real HTTP server that records every
// request line it sees; each test installs the routes it needs.
//
//   FakeService fake;
//   fake.server().Get("/api/v1/account/usage", [](auto&, auto& res) { Envelope(res, {}); });
//   fake.Start();
//   ... point the account service (or serve) at fake.url() ...
//   EXPECT_EQ(fake.Count("GET /api/v1/account/usage?days=30"), 1);
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pluvo::commercialruntime::account::testing {

class FakeService {
 public:
  FakeService() {
    server_.set_payload_max_length(size_t{512} << 20);
    // Recorded before the handler answers, so a count read after the answer sees it.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(
          req.method + " " + req.path +
          (req.params.empty() ? "" : "?" + httplib::detail::params_to_query_str(req.params)));
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~FakeService() { Stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  httplib::Server& server() { return server_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // "METHOD /path?query" of every request so far.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Count(std::string_view prefix) {
    int n = 0;
    for (const std::string& s : seen()) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The service's success envelope around data.
inline void Envelope(httplib::Response& res, const nlohmann::json& data, int status = 200) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", 0}, {"data", data}, {"message", ""}}.dump(),
                  "application/json");
}

}  // namespace pluvo::commercialruntime::account::testing
