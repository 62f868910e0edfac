// A loopback HTTP server for store tests: it records every request it gets (method, path,
// query, headers, body) and answers through the test's handler, so a test can show what a
// store sent, or that it sent nothing.
//
//   RecordingServer server([](const RecordedRequest& r, httplib::Response& res) { ... });
//   ... store with endpoint server.Endpoint() ...
//   EXPECT_TRUE(server.Requests().empty());
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pluvo::service::assetstorage::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                // decoded
  std::multimap<std::string, std::string> params;  // decoded query
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r{req.method, req.path, {}, {}, req.body};
      for (const auto& [k, v] : req.params) r.params.emplace(k, v);
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      handler_(r, res);
    };
    server_.Get(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace pluvo::service::assetstorage::testing
