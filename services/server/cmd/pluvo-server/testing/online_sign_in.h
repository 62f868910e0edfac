// The online account's desktop sign-in against a fake business service on loopback: the
// authorization and exchange endpoints it answers, the environment that points the
// executable at it, and the sign-in a client makes through the login route and the browser's
// return to the callback port.
//
//   OnlineSignIn online(fake_, "access-token", "refresh-token");   // before fake_.Start()
//   std::unique_ptr<Child> serve = Start(online.Env());
//   ASSERT_NO_FATAL_FAILURE(online.SignIn(call, "code-1"));
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"

namespace pluvo::cmd::testing {

class OnlineSignIn {
 public:
  // Status and decoded body of one request to the executable.
  using Call = std::function<std::pair<int, nlohmann::json>(
      const std::string& method, const std::string& path, const nlohmann::json& body)>;

  // Registers the sign-in endpoints on fake, which must not have started yet; the exchange
  // answers the tokens given here for user "user-1".
  OnlineSignIn(::pluvo::commercialruntime::account::testing::FakeService& fake,
               std::string access_token, std::string refresh_token)
      : fake_(fake) {
    using namespace std::chrono_literals;
    using ::pluvo::commercialruntime::account::testing::Envelope;
    fake_.server().Post("/api/v1/desktop-auth/authorizations", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      std::lock_guard lock(mu_);
      authorization_ = nlohmann::json::parse(req.body);
      Envelope(res, {{"expiresAt", FormatRFC3339(Time::Now().Add(600s))},
                     {"verificationUri", "https://web.example/desktop/authorize?flow=f1"}});
    });
    fake_.server().Post("/api/v1/desktop-auth/authorizations/exchange",
                        [access = std::move(access_token), refresh = std::move(refresh_token)](
                            const httplib::Request&, httplib::Response& res) {
                          const Time now = Time::Now();
                          Envelope(res, {{"status", "approved"},
                                         {"expiresAt", FormatRFC3339(now.Add(3600s))},
                                         {"user",
                                          {{"id", "user-1"},
                                           {"name", "Ada"},
                                           {"email", "ada@example.com"},
                                           {"emailVerified", true},
                                           {"image", nullptr}}},
                                         {"accessToken", access},
                                         {"refreshToken", refresh},
                                         {"refreshExpiresAt", FormatRFC3339(now.Add(720h))},
                                         {"tokenType", "Bearer"}});
                        });
  }
  OnlineSignIn(const OnlineSignIn&) = delete;
  OnlineSignIn& operator=(const OnlineSignIn&) = delete;

  // The executable's environment for the fake as business service and online gateway.
  std::vector<std::string> Env() const {
    return {"QUORVEL_KOLVANE_API_BASE_URL=" + fake_.url("/"),
            "QUORVEL_KOLVANE_BASE_URL=https://web.example"};
  }

  // Starts the sign-in, returns the browser to the callback port with code and waits until
  // the login reads completed.
  void SignIn(const Call& call, const std::string& code) {
    using namespace std::chrono_literals;
    auto [begun_status, begun] = call("POST", "/api/v1/account/login", {{"intent", "login"}});
    ASSERT_EQ(begun_status, 200) << begun.dump();
    const std::string login_id = begun["data"]["loginId"];
    std::string callback_uri, state;
    {
      std::lock_guard lock(mu_);
      callback_uri = authorization_["callbackUri"];
      state = authorization_["state"];
    }
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(callback_uri.rfind(prefix, 0), 0u) << callback_uri;
    httplib::Client browser("127.0.0.1", std::stoi(callback_uri.substr(prefix.size())));
    ASSERT_TRUE(browser.Get("/callback?state=" + state + "&code=" + code));
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          return call("GET", "/api/v1/account/login/" + login_id, nullptr)
                     .second["data"]["status"] == "completed";
        },
        10s));
  }

 private:
  ::pluvo::commercialruntime::account::testing::FakeService& fake_;
  std::mutex mu_;
  nlohmann::json authorization_;
};

}  // namespace pluvo::cmd::testing
