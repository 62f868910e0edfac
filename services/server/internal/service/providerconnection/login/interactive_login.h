// InteractiveLogin: the sign-in of a CLI plug-in that declares "interactive-login@1". Begin
// starts the plug-in's authentication flow on a thread of its own, waits up to 60 seconds
// for the first verification address or user code the flow publishes (the user finishes in
// the browser) and answers; the flow runs for at most 5 minutes, then the account is
// inspected, confirmed and the outcome recorded, which Poll reads without waiting. One
// operation at a time: a new Begin or a sign-out cancels the old one first. Generation calls
// are counted while they run, and sign-in steps refuse while any is.
//
//   InteractiveLogin login(config);
//   PLUVO_ASSIGN_OR_RETURN(PluginLoginResult shown, login.Begin(ctx, false));  // the address
//   ... later: login.Poll(ctx, shown.challenge.device_code) answers "completed"
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/server/internal/service/providerconnection/login/cli_authentication.h"

namespace pluvo::service::providerconnection::login {

class InteractiveLogin final : public CLIAuthentication {
 public:
  explicit InteractiveLogin(LoginConfig config);
  // Cancels a running operation and waits for its thread.
  ~InteractiveLogin() override;
  InteractiveLogin(const InteractiveLogin&) = delete;
  InteractiveLogin& operator=(const InteractiveLogin&) = delete;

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
  struct Operation {
    Context ctx;
    CancelFunc cancel;
    OneShot done;
    std::string id;
    std::string expected;
    bool force = false;
    PluginLoginResult result;  // guarded by mu_, as are err and finished
    Error err;
    bool finished = false;
    bool superseded = false;  // cancelled for a newer Begin or a sign-out
    OnceRelease finish;
    std::thread thread;
  };

  Error CheckIdle() const;  // under mu_
  Error StartOperation(const Context& ctx, bool force, std::shared_ptr<Operation>* started);
  Error CancelPrevious(const Context& ctx);
  void Run(std::shared_ptr<Operation> op);
  Error Publish(const std::shared_ptr<Operation>& op,
                const generationengine::SetupLoginChallenge& c);
  Result<PluginLoginResult> AwaitNews(const Context& ctx, const std::shared_ptr<Operation>& op);

  const std::string provider_id_;
  const std::shared_ptr<Gate> gate_;
  mutable std::mutex mu_;  // guards pending_, uses_, op_ and the current operation's fields
  std::condition_variable changed_;
  std::mutex identity_;  // serialises CurrentAccount
  Slot control_;
  Lifecycle life_;
  const generationengine::SetupCapability setup_;
  const generationengine::SetupValues values_;
  const OutstandingTasks busy_;
  const std::shared_ptr<LoginAccount> accounts_;
  const LoginTiming timing_;
  bool pending_ = false;
  int64_t uses_ = 0;
  std::shared_ptr<Operation> op_;
  std::vector<std::shared_ptr<Operation>> retired_;  // guarded by mu_; joined at destruction
};

}  // namespace pluvo::service::providerconnection::login
