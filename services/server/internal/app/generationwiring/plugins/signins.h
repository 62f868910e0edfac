// What the plug-in host needs of model connections and sign-ins: the sign-in objects of CLI
// plug-ins and their factories, the login registry's entry, the stores behind CLI project
// bindings and sessions, and the adapter of a plug-in's connection store with its guard.
// The sign-ins themselves are built elsewhere; the host only wires them.
//
//   LoginFactory device = ...;  // builds a CLIAuthentication from a LoginConfig
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CLIAuthentication> login, device(config));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/setup.h"
#include "packages/modelplugins/pluginapi/connections.h"

namespace pluvo::app::generationwiring::plugins {

namespace gen = generationengine;

struct PluginLoginResult {
  std::string challenge;  // the challenge as JSON, empty when none
  std::string account_key;
};

// The steps the login service offers for one registered sign-in.
class PluginLogin {
 public:
  virtual ~PluginLogin() = default;
  virtual Result<PluginLoginResult> Begin(const Context& ctx, bool fresh) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual Result<PluginLoginResult> Poll(const Context& ctx, const std::string& code) = 0;
  virtual bool WorkspaceBusy() const = 0;
};

// A CLI plug-in's sign-in: the login steps plus what its generation calls read.
class CLIAuthentication : public PluginLogin {
 public:
  // The signed-in account's key; refused while a sign-in is open.
  virtual Result<std::string> AccountKey(const Context& ctx) = 0;
  // The account the tool reports, checked against the remembered one.
  virtual Result<std::string> CurrentAccount(const Context& ctx) = 0;
  virtual bool Pending() const = 0;
  // The context a generation call runs with while signed in, and its release.
  virtual Result<std::pair<Context, std::function<void()>>> Use(const Context& ctx) = 0;
};

// The stored identity of one sign-in (the credential service's account handle).
class LoginAccount {
 public:
  virtual ~LoginAccount() = default;
  virtual Error Confirm(const Context& ctx, const std::string& identity) = 0;
  virtual Error Reset(const Context& ctx, bool clear_identity) = 0;
  virtual Result<std::string> Stored(const Context& ctx) = 0;
};

using LoginBusyCheck = std::function<Result<bool>(const Context& ctx, const std::string& provider)>;

struct LoginConfig {
  std::string provider_id;
  gen::SetupCapability setup;
  gen::SetupValues values;
  std::shared_ptr<std::shared_mutex> gate;
  // Asked before signing out.
  LoginBusyCheck busy;
  std::shared_ptr<LoginAccount> account;
};

// Device-code ("device-login@1") and browser ("interactive-login@1") sign-in constructors.
using LoginFactory =
    std::function<Result<std::shared_ptr<CLIAuthentication>>(const LoginConfig& config)>;

// The remote session of a project: (ctx, account, project id, project name) → session id.
using ProjectSessionFunc = std::function<Result<std::string>(
    const Context&, const std::string&, const std::string&, const std::string&)>;

// Builds the project binding store of a CLI plug-in over application settings.
using ProjectStoreFactory =
    std::function<std::shared_ptr<gen::ProjectStore>(const gen::pluginrpc::CLIBinding& binding)>;
// Builds the project sessions of a CLI plug-in over the session store, with the plug-in's
// protocol client as the session client.
using ProjectSessionsFactory = std::function<ProjectSessionFunc(
    const gen::pluginrpc::CLIBinding& binding, const gen::pluginrpc::Client& client)>;
// Wraps a CLI plug-in's asynchronous provider so its calls run signed in and in a session.
using CLIAsyncWrapper = std::function<std::shared_ptr<gen::AsyncProvider>(
    std::shared_ptr<gen::AsyncProvider> provider, std::shared_ptr<CLIAuthentication> login,
    ProjectSessionFunc session)>;

// What a connection store asks of the host before it removes a connection or after a change.
class ConnectionGuard {
 public:
  virtual ~ConnectionGuard() = default;
  virtual Error Delete(const Context& ctx, const std::string& connection_id,
                       const std::function<Error()>& remove) = 0;
  virtual void Refresh(const Context& ctx) = 0;
};

using StoredConnection = modelplugins::pluginapi::StoredConnection;

// The adapter of one plug-in's connection store.
struct ConnectionAdapter {
  std::string owner_id;
  std::string store_id;
  std::string resource_id;
  Error conflict;  // the store's own conflict error, recognised by identity
  std::function<Result<std::string>(const Context&, const std::string& method,
                                    const std::string& input)>
      call;
  std::function<Result<std::vector<StoredConnection>>(const Context&)> list;
  std::function<void(std::shared_ptr<ConnectionGuard>)> bind_guard;
};

}  // namespace pluvo::app::generationwiring::plugins
