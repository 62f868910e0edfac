// SettingsPiAccount: the pi account manager as the Settings handlers call it, for the
// subscription sign-in through the pi program below /api/v1/settings/pi-account.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/providerconnection/piaccount/manager.h"

namespace pluvo::http::settings {

// The route handlers see only this interface. A sign-in is an attempt that BeginLogin opens and
// the three calls taking a login_id then read, feed or cancel, while Account and Logout concern
// the account itself.
class SettingsPiAccount {
 public:
  using AccountStatus = service::providerconnection::piaccount::AccountStatus;
  using LoginAttempt = service::providerconnection::piaccount::LoginAttempt;
  using LoginOptions = service::providerconnection::piaccount::LoginOptions;
  virtual ~SettingsPiAccount() = default;
  virtual Result<AccountStatus> Account(const Context& ctx) = 0;
  virtual Result<AccountStatus> Logout(const Context& ctx) = 0;
  // The attempt returned here carries the id that the calls below take; the login route sends it
  // to the page as loginId.
  virtual Result<LoginAttempt> BeginLogin(const Context& ctx, LoginOptions options) = 0;
  // login_id is a view of the caller's text and is good only for the length of the call, so an
  // implementation that keeps it must copy it.
  virtual Result<LoginAttempt> CancelLogin(const Context& ctx, std::string_view login_id) = 0;
  virtual Result<LoginAttempt> Login(const Context& ctx, std::string_view login_id) = 0;
  virtual Result<LoginAttempt> SubmitLoginInput(const Context& ctx, std::string_view login_id,
                                                std::string_view value) = 0;
};

// The settings face of a Manager that lives elsewhere (the runtime module's).
class ManagerPiAccount final : public SettingsPiAccount {
 public:
  // m must not be null, because each call below goes straight through it.
  explicit ManagerPiAccount(std::shared_ptr<service::providerconnection::piaccount::Manager> m)
      : manager_(std::move(m)) {}
  Result<AccountStatus> Account(const Context& ctx) override { return manager_->Account(ctx); }
  Result<AccountStatus> Logout(const Context& ctx) override { return manager_->Logout(ctx); }
  Result<LoginAttempt> BeginLogin(const Context& ctx, LoginOptions options) override {
    return manager_->BeginLogin(ctx, options);
  }
  Result<LoginAttempt> CancelLogin(const Context& ctx, std::string_view id) override {
    return manager_->CancelLogin(ctx, id);
  }
  Result<LoginAttempt> Login(const Context& ctx, std::string_view id) override {
    return manager_->Login(ctx, id);
  }
  Result<LoginAttempt> SubmitLoginInput(const Context& ctx, std::string_view id,
                                        std::string_view value) override {
    return manager_->SubmitLoginInput(ctx, id, value);
  }

 private:
  // Shared ownership keeps the manager alive as long as this adapter exists. The adapter does not
  // close it: that stays with the manager's owner, as TearDown in the routes test does.
  std::shared_ptr<service::providerconnection::piaccount::Manager> manager_;
};

}  // namespace pluvo::http::settings
