// DeviceLogin: the sign-in of a CLI plug-in that declares "device-login@1". Begin asks the
// plug-in to start and hands the user its verification address and code with a device code
// of the server's own ("plugin-login-" + 16 hex); every check with that code asks the
// plug-in once whether the sign-in has completed, then inspects the account the tool
// reports against the one outstanding tasks need and remembers it. Only the attempts of the
// latest Begin exist, each for 10 minutes. Sign-in steps hold the shared gate for writing;
// generation calls admitted by Use hold it, and the attempts, for reading while they run.
//
//   DeviceLogin login(config);
//   PLUVO_ASSIGN_OR_RETURN(PluginLoginResult started, login.Begin(ctx, false));
//   PLUVO_ASSIGN_OR_RETURN(PluginLoginResult done, login.Poll(ctx, started.challenge.device_code));
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "services/server/internal/service/providerconnection/login/cli_authentication.h"

namespace pluvo::service::providerconnection::login {

class DeviceLogin final : public CLIAuthentication {
 public:
  explicit DeviceLogin(LoginConfig config);

  Result<PluginLoginResult> Begin(const Context& ctx, bool force) override;
  Result<PluginLoginResult> Poll(const Context& ctx, const std::string& device_code) override;
  Error Logout(const Context& ctx) override;
  Result<Admission> Use(const Context& ctx) override;
  Result<std::string> CurrentAccount(const Context& ctx) override;
  Result<std::string> AccountKey(const Context& ctx) override;
  bool Pending() const override;
  bool WorkspaceBusy() const override;
  Error Close(const Context& ctx) override;

 private:
  struct Attempt {
    generationengine::SetupLogin login;
    TimeSource::time_point expires;
    std::string expected_account;
  };
  // A sign-in step's hold: the lifecycle entry, the gate for writing and the attempts.
  struct Step {
    Lifecycle::Entry entry;
    std::function<void()> unlock_gate;
    std::unique_lock<std::shared_mutex> lock;
    ~Step();
  };
  Result<std::unique_ptr<Step>> EnterStep(const Context& ctx);
  Result<PluginLoginResult> Inspect(const Context& ctx, const std::string& expected) const;
  Result<PluginLoginResult> Confirm(const Context& ctx, const std::string& expected);
  PluginLoginResult PendingChallenge(const Attempt& attempt, const std::string& code) const;

  const std::string provider_id_;
  mutable std::shared_mutex mu_;  // guards attempts_
  const generationengine::SetupCapability setup_;
  const generationengine::SetupValues values_;
  std::map<std::string, Attempt> attempts_;
  const OutstandingTasks busy_;
  const std::shared_ptr<LoginAccount> accounts_;
  Lifecycle life_;
  const std::shared_ptr<Gate> gate_;
  std::atomic<bool> pending_{false};
  const LoginTiming timing_;
};

}  // namespace pluvo::service::providerconnection::login
