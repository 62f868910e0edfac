/*
 * Translates between two parallel sets of sign-in interfaces, the host's and the login
 * directory's. The factories build a login directory sign-in and wrap it for the host, while the
 * registry and the asynchronous wrapper turn a host sign-in back into the login directory's form.
 * A factory-made sign-in that is then registered is wrapped twice: Begin passes through
 * ServiceLogin and HostAuthentication to the real login, and the challenge returns as JSON that is
 * parsed again. The adapters share ownership of what they wrap and keep no sign-in state of their
 * own.
 */
#include "services/server/internal/app/generationwiring/plugins/signin_adapters.h"

#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/providerconnection/login/cli_async.h"
#include "services/server/internal/service/providerconnection/login/device_login.h"
#include "services/server/internal/service/providerconnection/login/interactive_login.h"
#include "services/server/internal/service/providerconnection/login/service.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace login = service::providerconnection::login;
// The host's own types, named apart from the login directory's of the same name.
using HostResult = app::generationwiring::plugins::PluginLoginResult;
using HostLogin = app::generationwiring::plugins::PluginLogin;
using HostAccount = app::generationwiring::plugins::LoginAccount;
using HostSignIn = app::generationwiring::plugins::CLIAuthentication;

// Only the challenge changes form; the account key is carried over as it is.
PluginLoginResult ToHost(const login::PluginLoginResult& result) {
  return PluginLoginResult{.challenge = json::Marshal(result.challenge),
                           .account_key = result.account_key};
}

// An error passes through unchanged, so callers can still compare it with the login directory's
// own errors.
Result<PluginLoginResult> ToHost(const Result<login::PluginLoginResult>& result) {
  if (!result.ok()) return result.error();
  return ToHost(*result);
}

// The reverse of ToHost. An empty challenge text leaves the challenge at its default value, and
// text that does not parse makes the whole call fail, even though the sign-in itself answered.
Result<login::PluginLoginResult> FromHost(const Result<HostResult>& result) {
  if (!result.ok()) return result.error();
  login::PluginLoginResult out{.account_key = result->account_key};
  if (!result->challenge.empty()) {
    PLUVO_TRY(json::Unmarshal(result->challenge, &out.challenge));
  }
  return out;
}

// Lets a login directory sign-in reach the host's account handle. The member is declared as
// HostAccount because inside this class the bare name LoginAccount means the base class.
class AccountOver final : public login::LoginAccount {
 public:
  explicit AccountOver(std::shared_ptr<HostAccount> account) : account_(std::move(account)) {}
  Error Confirm(const Context& ctx, const std::string& key) override {
    return account_->Confirm(ctx, key);
  }
  Error Reset(const Context& ctx, bool forget) override { return account_->Reset(ctx, forget); }
  Result<std::string> Stored(const Context& ctx) override { return account_->Stored(ctx); }

 private:
  std::shared_ptr<HostAccount> account_;
};

// A sign-in of the login directory as the host's CLIAuthentication.
class HostAuthentication final : public CLIAuthentication {
 public:
  explicit HostAuthentication(std::shared_ptr<login::CLIAuthentication> login)
      : login_(std::move(login)) {}
  Result<PluginLoginResult> Begin(const Context& ctx, bool fresh) override {
    return ToHost(login_->Begin(ctx, fresh));
  }
  Error Close(const Context& ctx) override { return login_->Close(ctx); }
  Error Logout(const Context& ctx) override { return login_->Logout(ctx); }
  Result<PluginLoginResult> Poll(const Context& ctx, const std::string& code) override {
    return ToHost(login_->Poll(ctx, code));
  }
  bool WorkspaceBusy() const override { return login_->WorkspaceBusy(); }
  Result<std::string> AccountKey(const Context& ctx) override { return login_->AccountKey(ctx); }
  Result<std::string> CurrentAccount(const Context& ctx) override {
    return login_->CurrentAccount(ctx);
  }
  bool Pending() const override { return login_->Pending(); }
  Result<std::pair<Context, std::function<void()>>> Use(const Context& ctx) override {
    // A refused admission returns its error here, and the caller then has nothing to release. On
    // success the pair holds the context to work under and the function that ends the use.
    PLUVO_ASSIGN_OR_RETURN(login::Admission use, login_->Use(ctx));
    return std::make_pair(use.ctx, use.release);
  }

 private:
  std::shared_ptr<login::CLIAuthentication> login_;
};

// The host's sign-in as the login directory's, for the sign-in gated provider.
class AuthenticationOver final : public login::CLIAuthentication {
 public:
  // Takes the HostSignIn alias for the same reason as AccountOver: within this class
  // CLIAuthentication names the login directory's interface.
  explicit AuthenticationOver(std::shared_ptr<HostSignIn> login)
      : login_(std::move(login)) {}
  Result<login::PluginLoginResult> Begin(const Context& ctx, bool force) override {
    return FromHost(login_->Begin(ctx, force));
  }
  Error Close(const Context& ctx) override { return login_->Close(ctx); }
  Error Logout(const Context& ctx) override { return login_->Logout(ctx); }
  Result<login::PluginLoginResult> Poll(const Context& ctx, const std::string& code) override {
    return FromHost(login_->Poll(ctx, code));
  }
  bool WorkspaceBusy() const override { return login_->WorkspaceBusy(); }
  Result<std::string> AccountKey(const Context& ctx) override { return login_->AccountKey(ctx); }
  Result<std::string> CurrentAccount(const Context& ctx) override {
    return login_->CurrentAccount(ctx);
  }
  bool Pending() const override { return login_->Pending(); }
  Result<login::Admission> Use(const Context& ctx) override {
    PLUVO_ASSIGN_OR_RETURN(auto use, login_->Use(ctx));
    // Restores the named form of the pair built by HostAuthentication: first is the context,
    // second the release function. Swapping or dropping the second would leave the use open.
    return login::Admission{.ctx = std::move(use.first), .release = std::move(use.second)};
  }

 private:
  std::shared_ptr<HostSignIn> login_;
};

// The host's PluginLogin (possibly leased on its package) as the service's.
class ServiceLogin final : public login::PluginLogin {
 public:
  // Forwards fewer operations than AuthenticationOver: account lookups, Pending and Use are not
  // part of what the service sees.
  explicit ServiceLogin(std::shared_ptr<HostLogin> login) : login_(std::move(login)) {}
  Result<login::PluginLoginResult> Begin(const Context& ctx, bool force) override {
    return FromHost(login_->Begin(ctx, force));
  }
  Error Close(const Context& ctx) override { return login_->Close(ctx); }
  Error Logout(const Context& ctx) override { return login_->Logout(ctx); }
  Result<login::PluginLoginResult> Poll(const Context& ctx, const std::string& code) override {
    return FromHost(login_->Poll(ctx, code));
  }
  bool WorkspaceBusy() const override { return login_->WorkspaceBusy(); }

 private:
  std::shared_ptr<HostLogin> login_;
};

class RegistryOver final : public LoginRegistry {
 public:
  explicit RegistryOver(std::shared_ptr<login::Service> service) : service_(std::move(service)) {}
  Error RegisterPluginLogin(const std::string& id, std::shared_ptr<PluginLogin> login) override {
    // Null is passed on as null. Wrapped, it would look like a present sign-in to the service and
    // crash on the first call.
    if (!login) return service_->RegisterPluginLogin(id, nullptr);
    return service_->RegisterPluginLogin(id, std::make_shared<ServiceLogin>(std::move(login)));
  }

 private:
  std::shared_ptr<login::Service> service_;
};

// The gate is a shared pointer, so copying it makes the sign-in lock the same mutex as the host. A
// missing account stays null and is not hidden behind an adapter that would dereference it.
login::LoginConfig ServiceConfig(const LoginConfig& config) {
  login::LoginConfig out{
      .provider_id = config.provider_id,
      .setup = config.setup,
      .values = config.values,
      .gate = config.gate,
      .busy = config.busy,
      .account = config.account ? std::make_shared<AccountOver>(config.account) : nullptr};
  return out;
}

// Login is the concrete sign-in class and must be constructible from a login::LoginConfig. The
// returned factory captures nothing, so each call makes an independent sign-in from its own
// configuration.
template <typename Login>
LoginFactory FactoryOf() {
  return [](const LoginConfig& config) -> Result<std::shared_ptr<CLIAuthentication>> {
    // Checked before anything is built, so a missing dependency is reported when the sign-in is
    // created and not halfway through a user's login.
    if (!config.account || !config.busy) {
      return Error("CLI sign-in needs an account handle and an outstanding-tasks check");
    }
    // The outer object is the host's view and owns the inner one, which does the work.
    return std::shared_ptr<CLIAuthentication>(
        std::make_shared<HostAuthentication>(std::make_shared<Login>(ServiceConfig(config))));
  };
}

// The credential service's handle; the service outlives every plug-in host.
class CredentialAccount final : public HostAccount {
 public:
  CredentialAccount(std::shared_ptr<service::credentials::Service> service,
                    service::credentials::LoginAccount account)
      : service_(std::move(service)), account_(std::move(account)) {}
  Error Confirm(const Context& ctx, const std::string& key) override {
    return account_.Confirm(ctx, key);
  }
  Error Reset(const Context& ctx, bool forget) override { return account_.Reset(ctx, forget); }
  Result<std::string> Stored(const Context& ctx) override { return account_.Stored(ctx); }

 private:
  // Never called here; holding it keeps the credential service alive as long as this handle. It is
  // declared before account_, so the handle is destroyed first.
  std::shared_ptr<service::credentials::Service> service_;
  service::credentials::LoginAccount account_;
};

}  // namespace

std::function<std::shared_ptr<LoginAccount>(const std::string& slot, const std::string& key)>
AccountsOver(std::shared_ptr<service::credentials::Service> credentials) {
  // The function captures its own shared pointer, so it stays usable after the caller has dropped
  // the service.
  return [credentials](const std::string& slot,
                       const std::string& key) -> std::shared_ptr<LoginAccount> {
    // No credential service means no handle. A configuration that carries this null is then
    // refused by the sign-in factories with an error.
    if (!credentials) return nullptr;
    return std::make_shared<CredentialAccount>(credentials, credentials->Account(slot, key));
  };
}

CLIAsyncWrapper CLIAsyncOver() {
  // NewCLIAsync expects the login directory's interface, so the host's sign-in is wrapped once
  // more. The provider and the session function are moved through untouched.
  return [](std::shared_ptr<gen::AsyncProvider> provider, std::shared_ptr<CLIAuthentication> auth,
            ProjectSessionFunc session) -> std::shared_ptr<gen::AsyncProvider> {
    return login::NewCLIAsync(std::move(provider),
                              std::make_shared<AuthenticationOver>(std::move(auth)),
                              std::move(session));
  };
}

LoginFactory DeviceLoginFactory() { return FactoryOf<login::DeviceLogin>(); }

LoginFactory InteractiveLoginFactory() { return FactoryOf<login::InteractiveLogin>(); }

std::shared_ptr<LoginRegistry> LoginRegistryOver(std::shared_ptr<login::Service> service) {
  // The registry shares ownership of the service, so registrations keep working for as long as the
  // host holds the registry.
  return std::make_shared<RegistryOver>(std::move(service));
}

}  // namespace pluvo::app::generationwiring::plugins
