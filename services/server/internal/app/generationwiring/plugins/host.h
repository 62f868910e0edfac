// The plug-in generation host: New opens the durable execution store, builds the runtime
// facade with the built-in plug-ins, connects it to the provider setups of the settings
// service, to the package manager and to the connection stores of plug-ins, and from then
// on turns every installed package that contributes generation into a registered plug-in.
// The runtime it returns has not started; its start and close run the host's starter and
// store closer.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Runtime> runtime, plugins::New(options, deps));
//   PLUVO_TRY(runtime->Start(ctx));   ...   runtime->Close(ctx);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/app/generationwiring/plugins/online_provider.h"
#include "services/server/internal/app/generationwiring/plugins/signins.h"
#include "services/server/internal/service/generationplugins/input_wrappers.h"
#include "services/server/internal/service/generationplugins/queue_settings.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::app::generationwiring::plugins {

// "generation login host is not ready", "unknown account generation binding", "generation
// provider already belongs to another plugin", "connection owner conflict", "connection
// adapter unavailable", "invalid connection adapter" and "generation plugin registration
// failed; existing data retained".
const Error& ErrLoginHostNotReady();
const Error& ErrUnknownAccountBinding();
const Error& ErrProviderOwned();
const Error& ErrConnectionOwnerConflict();
const Error& ErrConnectionAdapterUnavailable();
const Error& ErrInvalidConnectionAdapter();
const Error& ErrRegistrationFailed();

inline constexpr char kDefaultAppTitle[] = "quorvel-pluvo";
inline constexpr char kAccountGenerationService[] = "account-generation@1";
inline constexpr char kPluginRPCService[] = "plugin-rpc@1";
inline constexpr char kDeviceLoginService[] = "device-login@1";
inline constexpr char kInteractiveLoginService[] = "interactive-login@1";
inline constexpr char kRetiredSubscriptionID[] = "codex-subscription";

using GenerationSetupMutation = std::function<Error(
    const Context& ctx, std::string_view provider_id, const std::function<Error()>& apply)>;
using GenerationSetupResolver = std::function<Result<gen::SetupValues>(const Context& ctx)>;

// Provider setup forms and values (the settings service).
class ProviderSetups {
 public:
  virtual ~ProviderSetups() = default;
  virtual GenerationSetupResolver GenerationProviderSetupResolver(std::string provider_id) = 0;
  virtual Error RegisterGenerationProviderSetup(const gen::Plugin& plugin,
                                                const std::vector<std::string>& read_only) = 0;
  virtual void SetGenerationSetupMutation(GenerationSetupMutation mutation) = 0;
};

class CLIProviderPolicy {
 public:
  virtual ~CLIProviderPolicy() = default;
  virtual bool GenerationProviderEnabled(const std::string& provider_id) = 0;
};

struct APIKey {
  std::string key;
  std::string source;
};

class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  virtual Result<APIKey> GetAPIKey(const Context& ctx, const std::string& provider_id) = 0;
};

class LoginRegistry {
 public:
  virtual ~LoginRegistry() = default;
  virtual Error RegisterPluginLogin(const std::string& id, std::shared_ptr<PluginLogin> login) = 0;
};

using HostedFactory = std::function<Result<gen::Plugin>(
    const modelplugins::pluginapi::GenerationContribution& contribution)>;

struct Options {
  bool quorvel_only = false;
  std::shared_ptr<sqldb::Handle> db;
  std::string lock_file;
  // Configuration defaults of CLI plug-ins by credential id.
  std::map<std::string, std::map<std::string, json::Value>> config_defaults;
  OnlineProviderOptions quorvel;
  gen::ArtifactSink artifacts;
  std::string app_title;
  std::string app_url;
  service::generationplugins::InputResolver resolve_inputs;
  // The context each stored execution's calls run under; may be empty.
  generationengine::tasks::ExecutionContextBinder bind_execution_context;
  std::chrono::nanoseconds poll_interval{0};
  // The package manager; must outlive the runtime.
  service::pluginstore::Service* installed = nullptr;
  // The host environment plug-ins are started with; the process environment when empty.
  EnvLookup host_env;
};

struct Dependencies {
  std::map<std::string, HostedFactory> hosted_factories;
  std::shared_ptr<service::generationplugins::QueueSettingsStore> queue_settings;
  std::shared_ptr<ProviderSetups> setups;  // required
  std::shared_ptr<CLIProviderPolicy> policy;
  std::shared_ptr<CredentialReader> credentials;
  std::shared_ptr<LoginRegistry> logins;
  // The sign-in constructors by login service id.
  std::map<std::string, LoginFactory> login_factories;
  std::function<std::shared_ptr<LoginAccount>(const std::string& slot, const std::string& key)>
      account;
  ProjectStoreFactory project_settings;
  ProjectSessionsFactory session_store;
  CLIAsyncWrapper cli_async;
  std::function<Result<ConnectionAdapter>(
      const std::string& plugin_id,
      const modelplugins::pluginapi::ConnectionManagement& declaration)>
      connection_adapter;
  std::function<Result<gen::pluginrpc::ConnectionLease>(const Context&)> use_runtime;
  // The leases of the stored executions when other server instances share their store.
  std::shared_ptr<gen::tasks::TaskLeases> task_leases;
};

// The runtime, not yet started. On success the error may still carry the failure to release
// CLI sign-ins nobody took over.
std::pair<std::unique_ptr<service::generationplugins::Runtime>, Error> New(Options options,
                                                                           Dependencies deps);

namespace internal {
// The package manager's two callbacks as the host made them.
struct HostCallbacks {
  service::pluginstore::ActivateFunc activate;
  service::pluginstore::RetireFunc retire;
};
struct HostAssembly {
  std::unique_ptr<service::generationplugins::Runtime> runtime;
  HostCallbacks callbacks;
  Error err;
};
// New with the callbacks it binds to the package manager, also when there is none: tests
// activate records the package manager's own checks would refuse.
HostAssembly NewHost(Options options, Dependencies deps);
}  // namespace internal

// The settings guard: runs apply only while the provider has no queued or unfinished work,
// holding the gate exclusively (taken by retrying every 20 ms, so a cancelled request gives
// up).
GenerationSetupMutation ProviderSettingsMutation(std::shared_ptr<std::shared_mutex> gate,
                                                 service::generationplugins::Runtime* runtime);

// The builder of "account-generation@1" contributions: a copy of the online provider's
// plug-in for the provider "quorvel", "unknown account generation binding" for any other.
HostedFactory AccountGenerationFactory(std::optional<gen::Plugin> online);

// The retired subscription image plug-in: its catalog stays so history resolves; its check
// and creation fail as never submitted.
gen::Plugin RetiredSubscriptionPlugin();

}  // namespace pluvo::app::generationwiring::plugins
