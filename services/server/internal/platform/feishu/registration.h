// Feishu's app self-registration: a device code and a verification link to show the user,
// then polls until the user approved a new app in Feishu, which gives the app's id and
// secret and the open id of the approving user.
//
//   RegistrationClient registrar;
//   PLUVO_ASSIGN_OR_RETURN(RegistrationTicket ticket, registrar.Begin(ctx));
//   Show(ticket.url);
//   PLUVO_ASSIGN_OR_RETURN(RegistrationResult got, registrar.Poll(ctx, ticket.device_code));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"

namespace pluvo::platform::feishu {

// The accounts service that registers apps, and the web domain its verification links
// must lie in.
inline constexpr std::string_view kRegistrationBaseURL = "https://accounts.feishu.cn";
inline constexpr std::string_view kRegistrationPath = "/oauth/v1/app/registration";
inline constexpr std::string_view kFeishuWebDomain = "feishu.cn";

struct RegistrationTicket {
  std::string device_code;  // never shown
  std::string url;          // the verification link
  std::chrono::seconds interval{0};
  std::chrono::seconds expires_in{0};
};

struct RegistrationResult {
  // "authorized", "pending", "slow_down", "denied", "expired", "unsupported" or "failed".
  std::string state;
  std::string app_id;
  std::string app_secret;  // never shown
  std::string open_id;
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  // ErrFeishuUnavailable when the service gives no usable ticket.
  virtual Result<RegistrationTicket> Begin(const Context& ctx) = 0;
  // ErrFeishuUnavailable only when the call itself fails.
  virtual Result<RegistrationResult> Poll(const Context& ctx, const std::string& device_code) = 0;
};

struct RegistrationOptions {
  // The accounts service's address; tests give a loopback one.
  std::string base_url = std::string(kRegistrationBaseURL);
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
};

class RegistrationClient final : public Registrar {
 public:
  explicit RegistrationClient(RegistrationOptions options = {});
  Result<RegistrationTicket> Begin(const Context& ctx) override;
  Result<RegistrationResult> Poll(const Context& ctx, const std::string& device_code) override;

 private:
  std::string endpoint_;
  httpclient::Client http_;
};

// An https link on Feishu's web domain, without user part and on the standard port.
bool ValidVerificationLink(std::string_view link);

}  // namespace pluvo::platform::feishu
