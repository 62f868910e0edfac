// CLIAuthentication: the sign-in of a CLI plug-in, which the settings pages drive (through
// the provider sign-in service), the plug-in's generation calls are admitted by, and the
// plug-in wiring asks before it admits a generation. DeviceLogin ("device-login@1") and
// InteractiveLogin ("interactive-login@1") are its two forms, both built from a LoginConfig.
//
//   auto login = std::make_shared<DeviceLogin>(config);
//   PLUVO_ASSIGN_OR_RETURN(Admission use, login->Use(ctx));   // a generation call
//   ... the call runs with use.ctx ...; use.release();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/setup.h"
#include "services/server/internal/service/providerconnection/login/lifecycle.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::providerconnection::login {

// The steps of a sign-in the provider sign-in service owns.
class PluginLogin {
 public:
  virtual ~PluginLogin() = default;
  virtual Result<PluginLoginResult> Begin(const Context& ctx, bool force) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual Result<PluginLoginResult> Poll(const Context& ctx, const std::string& device_code) = 0;
  virtual bool WorkspaceBusy() const = 0;
};

// One admitted generation call: it runs with ctx and calls release when done.
struct Admission {
  Context ctx;
  std::function<void()> release;
};

class CLIAuthentication : public PluginLogin {
 public:
  // The signed-in account's key, under an admission of its own.
  virtual Result<std::string> AccountKey(const Context& ctx) = 0;
  // The account the tool is signed in with, checked against the remembered identity.
  virtual Result<std::string> CurrentAccount(const Context& ctx) = 0;
  // True while a sign-in is open, and once closing has begun.
  virtual bool Pending() const = 0;
  virtual Result<Admission> Use(const Context& ctx) = 0;
};

// The remembered account identity of one provider (the credential service's handle).
class LoginAccount {
 public:
  virtual ~LoginAccount() = default;
  // Remembers the key and marks the credential slot as signed in.
  virtual Error Confirm(const Context& ctx, const std::string& account_key) = 0;
  // Removes the signed-in mark; with forget also the remembered identity.
  virtual Error Reset(const Context& ctx, bool forget) = 0;
  virtual Result<std::string> Stored(const Context& ctx) = 0;
};

// Whether the provider has generation tasks that are unfinished or of uncertain outcome.
using OutstandingTasks =
    std::function<Result<bool>(const Context& ctx, const std::string& provider_id)>;

// The limits of a sign-in; tests shorten them.
struct LoginTiming {
  // How long a device-code attempt may be checked.
  std::chrono::nanoseconds attempt_lifetime = std::chrono::minutes(10);
  // How long a browser sign-in's Begin waits for the first address or code.
  std::chrono::nanoseconds begin_wait = std::chrono::seconds(60);
  // How long one browser sign-in may run.
  std::chrono::nanoseconds operation_limit = std::chrono::minutes(5);
  // The poll interval of a start-and-poll flow run in the background.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  const TimeSource* clock = &RealTime();
};

struct LoginConfig {
  std::string provider_id;  // the plug-in's credential id
  generationengine::SetupCapability setup;
  generationengine::SetupValues values;
  std::shared_ptr<Gate> gate;  // one per plug-in host; a private one when absent
  OutstandingTasks busy;
  std::shared_ptr<LoginAccount> account;
  LoginTiming timing;
};

}  // namespace pluvo::service::providerconnection::login
