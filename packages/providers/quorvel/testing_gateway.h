// What the tests of this library put in place of the gateway and the account: a gateway on
// loopback serving the routes a test gives it, and an account whose token and subject a test
// may change while calls run.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel::testing {

// A gateway on loopback for the life of one test.
class FakeGateway {
 public:
  explicit FakeGateway(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeGateway() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The signed-in account: token "t" for "subject-1" until a test changes either.
class SwitchableAccount : public CredentialSource {
 public:
  Result<Credential> Current(const Context&) override {
    std::lock_guard lock(mu_);
    if (signed_out_) return Error("signed out");
    return Credential{.access_token = token_, .subject_id = subject_};
  }
  Result<Credential> RefreshRejected(const Context& ctx, std::string_view) override {
    return Current(ctx);
  }
  void Switch(std::string subject) {
    std::lock_guard lock(mu_);
    subject_ = std::move(subject);
  }
  void SignOut() {
    std::lock_guard lock(mu_);
    signed_out_ = true;
  }

 private:
  std::mutex mu_;
  std::string token_ = "t";
  std::string subject_ = "subject-1";
  bool signed_out_ = false;
};

}  // namespace pluvo::providers::quorvel::testing
