// What the tests of this library put in place of the gateway and the account: a gateway on
// loopback serving the routes a test gives it, and an account whose token and subject a test
// may change while calls run.
#pragma once

#include <mutex>
#include <string>

#include "packages/base/testing/loopback_routes.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel::testing {

using GatewayRequest = testsupport::RoutedRequest;
using GatewayAnswer = testsupport::RoutedAnswer;

// A gateway on loopback for the life of one test, serving the routes it was made with.
class FakeGateway : public testsupport::LoopbackRoutes {
 public:
  using LoopbackRoutes::LoopbackRoutes;
  std::string url() const { return Origin(); }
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
