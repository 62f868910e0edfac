/*
 * Turns an installed package that declares a CLI into a generation plug-in tied to a sign-in.
 * Building one first resolves the host for the declaration's credential id: the first use creates
 * and registers a login, later uses refresh the bindings. A client is then set up around the
 * package's entrypoint, and the resulting check and asynchronous providers are wrapped with that
 * login. The host map is the shared state, so packages with the same credential id share one login
 * and one set of project locks.
 */
#include "services/server/internal/app/generationwiring/plugins/cli_services.h"

#include <optional>
#include <utility>

#include "packages/generationengine/pluginrpc/plugin_adapter.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"
#include "services/server/internal/app/generationwiring/plugins/plugin_env.h"
#include "services/server/internal/app/generationwiring/plugins/signin_adapters.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

using service::pluginstore::Installation;

// This and the functions below each keep one sentinel in a local static, built on first use and
// returned by reference from then on.
const Error& ErrCLILoginUnconfigured() {
  static const Error err = Sentinel("CLI 登录服务未装配 / CLI login service is not configured");
  return err;
}
const Error& ErrCLIHostUnavailable() {
  static const Error err = Sentinel("model plugin host unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrCLINotInstalled() {
  static const Error err = Sentinel("请安装或更新 CLI 插件 / Install or update the CLI plugin");
  return err;
}
const Error& ErrCLIIncompatible() {
  static const Error err = Sentinel("CLI 服务声明不兼容 / Incompatible CLI service declaration");
  return err;
}
const Error& ErrCLIBindingChanged() {
  static const Error err = Sentinel("CLI 资源绑定发生变化 / CLI resource binding changed");
  return err;
}
const Error& ErrCLIDeclarationMissing() {
  static const Error err =
      Sentinel("CLI 插件缺少执行声明 / CLI plugin execution declaration missing");
  return err;
}
const Error& ErrFinishSigningIn() {
  static const Error err = Sentinel("请先完成登录 / Finish signing in first");
  return err;
}
const Error& ErrSignIn() {
  static const Error err = Sentinel("请先登录 / Sign in first");
  return err;
}

std::string EntrypointOf(const Installation& record) {
  return record.directory + "/" + record.manifest.entrypoint;
}

// The sign-in as registered: each step that reaches the plug-in holds a lease on its package.
class LeasedPluginLogin final : public PluginLogin {
 public:
  LeasedPluginLogin(std::shared_ptr<PluginLogin> login, service::pluginstore::Service* installed,
                    std::string id)
      : login_(std::move(login)), installed_(installed), id_(std::move(id)) {}

  // If the lease is refused, the login is not touched. Otherwise the lease is held until the call
  // has returned, and an error in the result still releases it.
  Result<PluginLoginResult> Begin(const Context& ctx, bool fresh) override {
    PLUVO_ASSIGN_OR_RETURN(service::pluginstore::Release release, installed_->Acquire(id_));
    Result<PluginLoginResult> result = login_->Begin(ctx, fresh);
    release();
    return result;
  }
  Result<PluginLoginResult> Poll(const Context& ctx, const std::string& code) override {
    // A sign-in under way may finish while the package is being disabled or updated.
    PLUVO_ASSIGN_OR_RETURN(service::pluginstore::Release release,
                           installed_->AcquireContinuation(id_));
    Result<PluginLoginResult> result = login_->Poll(ctx, code);
    release();
    return result;
  }
  Error Logout(const Context& ctx) override {
    PLUVO_ASSIGN_OR_RETURN(service::pluginstore::Release release, installed_->Acquire(id_));
    Error err = login_->Logout(ctx);
    release();
    return err;
  }
  // Closing and the busy check take no lease, so they work even when the package could no longer
  // be acquired.
  Error Close(const Context& ctx) override { return login_->Close(ctx); }
  bool WorkspaceBusy() const override { return login_->WorkspaceBusy(); }

 private:
  std::shared_ptr<PluginLogin> login_;
  service::pluginstore::Service* installed_;
  std::string id_;
};

}  // namespace

CLIServices::CLIServices(std::shared_ptr<std::shared_mutex> gate, LoginBusyCheck busy,
                         const Options& options, const Dependencies& deps)
    : gate_(std::move(gate)),
      busy_(std::move(busy)),
      installed_(options.installed),
      deps_(deps),
      configuration_(options.config_defaults),
      artifacts_(options.artifacts),
      host_env_(PluginHostEnv(options.host_env)) {}

std::map<std::string, json::Value> CLIServices::Configuration(
    const std::string& credential_id) const {
  // An id without defaults gives an empty map, not an error.
  auto it = configuration_.find(credential_id);
  return it == configuration_.end() ? std::map<std::string, json::Value>{} : it->second;
}

gen::pluginrpc::Client CLIServices::SessionClient(
    const std::string& plugin_id, const gen::pluginrpc::CLIHostServices& declaration) const {
  // The lambda copies the raw pointer instead of capturing this. The client may therefore outlive
  // this object, but not the installation service.
  service::pluginstore::Service* installed = installed_;
  // The executable and declaration are looked up at every use, so the sign-in follows
  // updates of the package.
  auto lookup = [installed, plugin_id, declaration]() -> Result<Installation> {
    if (installed == nullptr) return ErrCLIHostUnavailable();
    std::optional<Installation> record = installed->Lookup(plugin_id);
    if (!record || record->mode == service::pluginstore::kModeUninstalled ||
        !record->manifest.generation || record->manifest.entrypoint.empty()) {
      return ErrCLINotInstalled();
    }
    // An update may change the package, but its current manifest must stay storage-compatible with
    // the declaration the client was made for.
    if (!gen::pluginrpc::CompatibleCLIStorage(record->manifest.CLIView(), declaration)) {
      return ErrCLIIncompatible();
    }
    return *record;
  };
  gen::pluginrpc::Client client;
  client.resolve_executable = [lookup](const Context&) -> Result<std::string> {
    PLUVO_ASSIGN_OR_RETURN(Installation record, lookup());
    return EntrypointOf(record);
  };
  client.cli = declaration;
  // Answers with the manifest's current declaration, whereas client.cli keeps the one given at
  // creation.
  client.resolve_cli =
      [lookup](const Context&) -> Result<std::optional<gen::pluginrpc::CLIHostServices>> {
    PLUVO_ASSIGN_OR_RETURN(Installation record, lookup());
    return record.manifest.CLIView();
  };
  // Unlike the executable, the configuration is copied once and does not follow later changes.
  client.configuration = Configuration(declaration.login.credential_id);
  client.host_env = host_env_;
  return client;
}

Result<std::unique_ptr<CLIHost>> CLIServices::Create(
    const std::string& plugin_id, const gen::pluginrpc::CLIHostServices& declaration) {
  auto factory = deps_.login_factories.find(declaration.login.service);
  // A missing entry, an empty factory and a missing account function all count as an unconfigured
  // login, so both calls below are made on set functions.
  if (factory == deps_.login_factories.end() || !factory->second || !deps_.account) {
    return ErrCLILoginUnconfigured();
  }
  gen::pluginrpc::Client client = SessionClient(plugin_id, declaration);
  // Every service other than the device login is set up as interactive.
  const std::string kind =
      declaration.login.service == kDeviceLoginService ? "device" : "interactive";
  LoginConfig config{
      .provider_id = declaration.login.credential_id,
      .setup = gen::pluginrpc::RemoteSetup(client, kind, {}),
      .values = {},
      .gate = gate_,
      .busy = busy_,
      .account = deps_.account(declaration.login.credential_id, declaration.login.identity_key)};
  // Once the factory has succeeded there is a login to close, which is why the failures below join
  // their error with that of Close.
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<CLIAuthentication> login, factory->second(config));
  auto host = std::make_unique<CLIHost>();
  host->binding = declaration;
  host->login = login;
  // The locks are made once per host and handed to each plug-in built on it that declares
  // projects.
  host->locks = std::make_shared<gen::pluginrpc::ProjectLocks>();
  if (declaration.projects) {
    if (!deps_.project_settings) {
      return Join(Error("CLI project storage unavailable"), login->Close(Context::Background()));
    }
    host->projects = deps_.project_settings(*declaration.projects);
  }
  if (declaration.sessions) {
    if (!deps_.session_store) {
      return Join(Error("CLI session storage unavailable"), login->Close(Context::Background()));
    }
    host->session = deps_.session_store(*declaration.sessions, client);
  }
  return host;
}

Result<CLIHost*> CLIServices::Resolve(const std::string& plugin_id,
                                      const gen::pluginrpc::CLIHostServices& declaration) {
  const std::string& key = declaration.login.credential_id;
  if (auto it = entries_.find(key); it != entries_.end()) {
    CLIHost& host = *it->second;
    // The stored host may be reused only if the new declaration is storage-compatible with its
    // binding; otherwise the host is left as it was.
    if (!gen::pluginrpc::CompatibleCLIStorage(host.binding, declaration)) {
      return ErrCLIBindingChanged();
    }
    // A package update takes this path: binding, projects and session are replaced, while the
    // login and the locks stay, so a sign-in is not lost.
    host.binding = declaration;
    if (declaration.projects && deps_.project_settings) {
      host.projects = deps_.project_settings(*declaration.projects);
    }
    if (declaration.sessions && deps_.session_store) {
      host.session =
          deps_.session_store(*declaration.sessions, SessionClient(plugin_id, declaration));
    }
    return &host;
  }
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<CLIHost> host, Create(plugin_id, declaration));
  std::shared_ptr<PluginLogin> registered = host->login;
  if (installed_ != nullptr) {
    // The registry gets the leased wrapper, while host->login remains the bare login that the
    // plug-in's check and Busy ask directly.
    registered = std::make_shared<LeasedPluginLogin>(host->login, installed_, plugin_id);
  }
  Error err =
      deps_.logins ? deps_.logins->RegisterPluginLogin(key, registered) : ErrCLILoginUnconfigured();
  // The host is not in the map yet, so a failed registration closes the login and leaves no entry;
  // the next call starts afresh.
  if (err) return Join(err, host->login->Close(Context::Background()));
  // Marks the login as taken over by the registry, so CloseUnowned passes over it.
  host->owned = true;
  // The pointer is taken before the move. It stays valid as the map grows, because the entry owns
  // the host through a unique_ptr.
  CLIHost* kept = host.get();
  entries_[key] = std::move(host);
  return kept;
}

Result<gen::Plugin> CLIServices::Plugin(const Installation& installation) {
  const gen::pluginrpc::Manifest& manifest = installation.manifest;
  std::optional<gen::pluginrpc::CLIHostServices> cli = manifest.CLIView();
  if (!cli || !manifest.generation) return ErrCLIDeclarationMissing();
  PLUVO_ASSIGN_OR_RETURN(CLIHost * host, Resolve(manifest.id, *cli));

  gen::pluginrpc::Client client;
  client.cli = *cli;
  client.configuration = Configuration(cli->login.credential_id);
  client.executable = EntrypointOf(installation);
  if (deps_.setups) {
    // Setup values are looked up by the installation's generation id, but configuration and the
    // stored key by the credential id.
    client.values = deps_.setups->GenerationProviderSetupResolver(installation.GenerationID());
  }
  // Projects, locks and artifacts are passed on only if this manifest declares them, even when the
  // shared host has them.
  if (cli->projects) {
    client.projects = host->projects;
    client.project_locks = host->locks;
  }
  if (cli->artifacts) client.artifacts = artifacts_;
  client.host_env = host_env_;
  PLUVO_ASSIGN_OR_RETURN(gen::Plugin plugin, gen::pluginrpc::BuildPlugin(client, manifest));

  std::shared_ptr<CLIAuthentication> login = host->login;
  std::shared_ptr<CredentialReader> credentials = deps_.credentials;
  const std::string credential_id = cli->login.credential_id;
  // The plug-in's own check is moved out first, so that the wrapper can run it last, after the
  // sign-in tests.
  auto check = std::move(plugin.check);
  plugin.check = [login, credentials, credential_id, check](const Context& ctx,
                                                            const gen::ModelRoute& route) -> Error {
    // Pending comes first: with a sign-in under way the answer is to finish it, even if an older
    // key is still stored.
    if (login->Pending()) return ErrFinishSigningIn();
    if (!credentials) return ErrSignIn();
    Result<APIKey> key = credentials->GetAPIKey(ctx, credential_id);
    // A lookup error and an empty key give the same answer, so the cause of a failed lookup is not
    // passed on.
    if (!key.ok() || key->key.empty()) return ErrSignIn();
    return check ? check(ctx, route) : Error();
  };
  if (plugin.async) {
    // Every asynchronous call of a CLI plug-in runs signed in, whoever assembled the host.
    CLIAsyncWrapper wrap = deps_.cli_async ? deps_.cli_async : CLIAsyncOver();
    // The plug-in keeps the session function of the time it was built; a later refresh of the host
    // reaches only plug-ins built after it.
    ProjectSessionFunc session = host->session;
    auto wrapped = [wrap, login, session](Result<std::shared_ptr<gen::AsyncProvider>> made)
        -> Result<std::shared_ptr<gen::AsyncProvider>> {
      // A provider that could not be made is not wrapped, and its error goes back unchanged.
      if (!made.ok()) return made.error();
      return wrap(std::move(made).value(), login, session);
    };
    // Only functions that are set get a wrapper, so an absent create or resume still tests as
    // absent.
    if (auto create = plugin.async->create) {
      plugin.async->create = [create, wrapped](const Context& ctx, const gen::ModelRoute& route) {
        return wrapped(create(ctx, route));
      };
    }
    if (auto resume = plugin.async->resume) {
      plugin.async->resume = [resume, wrapped](const Context& ctx, const gen::TaskRef& ref) {
        return wrapped(resume(ctx, ref));
      };
    }
  }
  return plugin;
}

bool CLIServices::Busy(const Installation& installation) const {
  std::optional<gen::pluginrpc::CLIHostServices> cli = installation.manifest.CLIView();
  if (!cli) return false;
  // Looks without creating: a package whose credential id has no host yet is not busy.
  auto it = entries_.find(cli->login.credential_id);
  return it != entries_.end() && it->second->login->WorkspaceBusy();
}

Error CLIServices::CloseUnowned() {
  // Errors are collected so that one failed close does not keep the remaining logins from being
  // closed.
  std::vector<Error> errs;
  for (auto& [key, host] : entries_) {
    if (!host->owned) errs.push_back(host->login->Close(Context::Background()));
  }
  return Join(errs);
}

}  // namespace pluvo::app::generationwiring::plugins
