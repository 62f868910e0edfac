// Tests of the online clients: the business service on loopback (each test installs the
// routes it needs; every request is recorded before its answer is sent), a credential store in
// memory, and an account service signed in through that store.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/account.h"

namespace pluvo::commercialruntime::testing {

class MemoryStore : public account::CredentialStore {
 public:
  Error Clear(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return Error();
  }
  Result<account::StoredValue> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    return account::StoredValue{.value = it == values_.end() ? "" : it->second, .source = "memory"};
  }
  Error Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;
};

class FakeBusinessService {
 public:
  FakeBusinessService() {
    server_.set_payload_max_length(size_t{64} << 20);
    // Recorded after the body was read and before the answer leaves.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(SeenRequest{.method = req.method,
                                  .path = req.path,
                                  .body = req.body,
                                  .authorization = req.get_header_value("Authorization"),
                                  .content_type = req.get_header_value("Content-Type")});
    });
  }
  ~FakeBusinessService() { Stop(); }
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
  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Requests whose "METHOD path" starts with prefix.
  int Count(std::string_view prefix) {
    int n = 0;
    for (const SeenRequest& s : seen()) n += (s.method + " " + s.path).rfind(prefix, 0) == 0;
    return n;
  }
  // The last request to exactly "METHOD path".
  SeenRequest Last(std::string_view method_and_path) {
    SeenRequest out;
    for (const SeenRequest& s : seen()) {
      if (s.method + " " + s.path == method_and_path) out = s;
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// The prompt-pack client's envelope: code "0" as a string.
inline void PackEnvelope(httplib::Response& res, const nlohmann::json& data, int status = 200) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", "0"}, {"data", data}, {"message", ""}}.dump(),
                  "application/json");
}

inline nlohmann::json SessionRecord(std::string token, std::string subject = "user-1") {
  Time now = Time::Now();
  return nlohmann::json{{"expiresAt", FormatRFC3339(now.Add(std::chrono::hours(1)))},
                        {"user",
                         {{"id", subject},
                          {"name", nullptr},
                          {"email", "a@example.com"},
                          {"emailVerified", true},
                          {"image", nullptr}}},
                        {"accessToken", token},
                        {"refreshToken", "refresh-" + token},
                        {"refreshExpiresAt", FormatRFC3339(now.Add(std::chrono::hours(720)))},
                        {"tokenType", "Bearer"}};
}

// The fake's account side: a refresh answers the token "refreshed-<n>" for the same user.
inline void ServeRefresh(FakeBusinessService& fake, std::string subject = "user-1") {
  auto counter = std::make_shared<int>(0);
  fake.server().Post("/api/v1/desktop-auth/sessions/refresh",
                     [counter, subject](const httplib::Request&, httplib::Response& res) {
                       res.status = 200;
                       res.set_content(
                           nlohmann::json{{"code", 0},
                                          {"data", SessionRecord("refreshed-" +
                                                                     std::to_string(++*counter),
                                                                 subject)},
                                          {"message", ""}}
                               .dump(),
                           "application/json");
                     });
}

// An account service of the fake; SignIn stores a session as the browser sign-in would.
struct TestAccount {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<account::Service> service;

  explicit TestAccount(const std::string& base_url) {
    auto made = account::Service::New({.api_base_url = base_url, .store = store});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) service = std::move(made).value();
  }
  void SignIn(const std::string& token = "access-1", const std::string& subject = "user-1") {
    ASSERT_FALSE(store->Set(account::kSessionKey, SessionRecord(token, subject).dump()));
  }
  void SignOut() { ASSERT_FALSE(store->Clear(account::kSessionKey)); }
};

}  // namespace pluvo::commercialruntime::testing
