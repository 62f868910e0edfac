// Tests of the online clients: the business service on loopback (each test installs the
// routes it needs; every request is recorded before its answer is sent), a credential store in
// memory, and an account service signed in through that store.
//
//   FakeBusinessService fake;
//   fake.server().Get("/api/v1/account/usage", [](auto&, auto& res) { Envelope(res, {}); });
//   fake.Start();
//   ... point the client (or serve) at fake.url() ...
//   EXPECT_EQ(fake.Count("GET /api/v1/account/usage?days=30"), 1);
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
  std::map<std::string, std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // encoded again from the parsed parameters; empty without any
  std::string body;
  std::string authorization;
  std::string content_type;
};

class FakeBusinessService {
 public:
  FakeBusinessService() {
    server_.set_payload_max_length(size_t{512} << 20);
    // Recorded after the body was read and before the answer leaves.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(SeenRequest{.method = req.method,
                                  .path = req.path,
                                  .query = httplib::detail::params_to_query_str(req.params),
                                  .body = req.body,
                                  .authorization = req.get_header_value("Authorization"),
                                  .content_type = req.get_header_value("Content-Type")});
    });
  }
  ~FakeBusinessService() { Stop(); }
  FakeBusinessService(const FakeBusinessService&) = delete;
  FakeBusinessService& operator=(const FakeBusinessService&) = delete;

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
  // Requests whose "METHOD path" or "METHOD path?query" starts with prefix.
  int Count(std::string_view prefix) {
    int n = 0;
    for (const SeenRequest& s : seen()) {
      std::string line = s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query);
      n += line.rfind(prefix, 0) == 0;
    }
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

// The release archives a fake serves for download; while closed, a download waits, so a test
// can act while one is under way.
class ReleaseArtifacts {
 public:
  void Put(const std::string& release, std::string bytes) {
    std::lock_guard lock(mu_);
    artifacts_[release] = std::move(bytes);
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits while closed; then the archive of release, if there is one.
  std::optional<std::string> Await(const std::string& release) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    auto it = artifacts_.find(release);
    if (it == artifacts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::map<std::string, std::string> artifacts_;
};

// The account service's success envelope around data.
inline void Envelope(httplib::Response& res, const nlohmann::json& data, int status = 200) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", 0}, {"data", data}, {"message", ""}}.dump(),
                  "application/json");
}

// The prompt-pack client's envelope: code "0" as a string.
inline void PackEnvelope(httplib::Response& res, const nlohmann::json& data, int status = 200) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", "0"}, {"data", data}, {"message", ""}}.dump(),
                  "application/json");
}

// A stored desktop session of subject that ends ahead of now.
inline nlohmann::json SessionRecord(Time now, std::string token = "access-1",
                                    std::string subject = "user-1",
                                    std::chrono::seconds ahead = std::chrono::hours(1)) {
  return nlohmann::json{{"expiresAt", FormatRFC3339(now.Add(ahead))},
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

// The session endpoint's answer for a browser signed in as subject.
inline nlohmann::json BrowserSessionRecord(Time now, const std::string& subject = "user-1") {
  return nlohmann::json{{"session",
                         {{"id", "sid"},
                          {"userId", subject},
                          {"expiresAt", FormatRFC3339(now.Add(std::chrono::hours(1)))}}},
                        {"user",
                         {{"id", subject},
                          {"name", nullptr},
                          {"email", "a@example.com"},
                          {"emailVerified", true},
                          {"image", nullptr}}}};
}

// The fake's browser sign-in: each cookie is its subject's session (id "sid-<subject>" when
// there are several, so each has its own session key), any other cookie is nobody's.
inline void ServeBrowserSessions(FakeBusinessService& fake,
                                 std::map<std::string, std::string> subjects_by_cookie) {
  const bool several = subjects_by_cookie.size() > 1;
  fake.server().Get("/api/auth/get-session", [subjects_by_cookie = std::move(subjects_by_cookie),
                                              several](const httplib::Request& req,
                                                       httplib::Response& res) {
    auto subject = subjects_by_cookie.find(req.get_header_value("Cookie"));
    if (subject == subjects_by_cookie.end()) {
      res.status = 401;
      return;
    }
    nlohmann::json record = BrowserSessionRecord(Time::Now(), subject->second);
    if (several) record["session"]["id"] = "sid-" + subject->second;
    res.set_content(record.dump(), "application/json");
  });
}

// The fake's browser sign-in for one cookie.
inline void ServeBrowserSession(FakeBusinessService& fake, std::string cookie,
                                std::string subject = "user-1") {
  ServeBrowserSessions(fake, {{std::move(cookie), std::move(subject)}});
}

// The fake's account side: a refresh answers the token "refreshed-<n>" for the same user.
inline void ServeRefresh(FakeBusinessService& fake, std::string subject = "user-1") {
  auto counter = std::make_shared<int>(0);
  fake.server().Post("/api/v1/desktop-auth/sessions/refresh", [counter, subject](
                                                                  const httplib::Request&,
                                                                  httplib::Response& res) {
    Envelope(res, SessionRecord(Time::Now(), "refreshed-" + std::to_string(++*counter), subject));
  });
}

// The account's benefit sources: only the personal one, available to its owner.
inline void ServePersonalBenefitSource(FakeBusinessService& fake) {
  fake.server().Get("/api/v1/account/benefit-sources",
                    [](const httplib::Request&, httplib::Response& res) {
                      Envelope(res, nlohmann::json::array({{{"key", "personal"},
                                                            {"name", "Me"},
                                                            {"role", "owner"},
                                                            {"available", true},
                                                            {"reason", nullptr}}}));
                    });
}

// A package upload: the slot the service hands out and the bucket that takes the archive.
inline void ServeUploadSlot(FakeBusinessService& fake) {
  fake.server().Post(
      "/api/v1/prompt-packs/uploads", [&fake](const httplib::Request&, httplib::Response& res) {
        PackEnvelope(res, {{"objectKey", "obj-1"},
                           {"uploadUrl", fake.url("/bucket/obj-1")},
                           {"headers", {{"Content-Type", "application/vnd.quorvel.prompt-pack"}}}});
      });
  fake.server().Put("/bucket/obj-1",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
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
    ASSERT_FALSE(
        store->Set(account::kSessionKey, SessionRecord(Time::Now(), token, subject).dump()));
  }
  void SignOut() { ASSERT_FALSE(store->Clear(account::kSessionKey)); }
};

}  // namespace pluvo::commercialruntime::testing
