/*
 * Turns installed packages into plug-ins registered with one generation runtime. NewHost opens the
 * store and fills a shared HostState. Assemble then creates the runtime, publishes a raw pointer
 * to it in that state and only afterwards hands out the activation and retirement callbacks. An
 * activation binds the package's connections, builds the plug-in through the CLI services, a
 * plug-in client or a hosted factory, and registers first its setup and then the plug-in itself. A
 * null runtime pointer makes the callbacks refuse work, both before assembly publishes it and
 * after closing, which stops the snapshots, clears the pointer and closes the store in that order.
 */
#include "services/server/internal/app/generationwiring/plugins/host.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/plugin_adapter.h"
#include "packages/generationengine/pluginrpc/presentation.h"
#include "packages/providers/codex/subscription.h"
#include "services/server/internal/app/generationwiring/plugins/cli_services.h"
#include "services/server/internal/app/generationwiring/plugins/connection_snapshots.h"
#include "services/server/internal/app/generationwiring/plugins/plugin_env.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::app::generationwiring::plugins {

// Like the accessors after it, this builds its error on the first call in a function-local static.
// Initialization is therefore thread-safe, and the returned reference stays valid while the
// program runs.
const Error& ErrLoginHostNotReady() {
  static const Error err = Sentinel("generation login host is not ready", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrUnknownAccountBinding() {
  static const Error err = Sentinel("unknown account generation binding");
  return err;
}
const Error& ErrProviderOwned() {
  static const Error err =
      Sentinel("generation provider already belongs to another plugin", ErrorKind::kConflict);
  return err;
}
const Error& ErrConnectionOwnerConflict() {
  static const Error err = Sentinel("connection owner conflict", ErrorKind::kConflict);
  return err;
}
const Error& ErrConnectionAdapterUnavailable() {
  static const Error err = Sentinel("connection adapter unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrInvalidConnectionAdapter() {
  static const Error err = Sentinel("invalid connection adapter");
  return err;
}
const Error& ErrRegistrationFailed() {
  static const Error err = Sentinel("generation plugin registration failed; existing data retained",
                                    ErrorKind::kInternal);
  return err;
}

namespace {

using service::generationplugins::Runtime;
using service::pluginstore::Installation;
namespace pluginapi = modelplugins::pluginapi;

// Recorded as the owner of built-in plug-ins. Activate compares owners with manifest ids, so a
// package with the id "x" that contributes a built-in's generation id gets ErrProviderOwned.
constexpr char kHostOwner[] = "host";

// Where a plug-in's connections come from.
struct ConnectionSource {
  // The manifest id of the plug-in that bound this key first. A package with another id is
  // refused, both when binding and when its plug-in is built.
  std::string owner_id;
  std::function<std::vector<gen::Connection>()> snapshot;
  // Copied from Dependencies::use_runtime and possibly empty. CapabilityPlugin refuses a plug-in
  // that needs connections while this is empty.
  std::function<Result<gen::pluginrpc::ConnectionLease>(const Context&)> use;
};
using BindingKey = std::pair<std::string, std::string>;  // service, store id
using BindingTable = std::map<BindingKey, ConnectionSource>;

// What New creates and its hooks share for the life of the runtime.
struct HostState {
  Options options;
  Dependencies deps;
  std::shared_ptr<repository::generationplugins::Store> store;
  // One gate for the runtime, the CLI services, the connection snapshots and the settings guard,
  // which takes it exclusively. All must hold this same object, or a settings change would no
  // longer exclude the others.
  std::shared_ptr<std::shared_mutex> gate = std::make_shared<std::shared_mutex>();
  // Not owned: the caller of New owns the runtime. Null until Assemble has created it and again
  // once CloseStore has run, so users load it once and test the result.
  std::atomic<Runtime*> runtime{nullptr};
  // Written by assembly and the activation callbacks, which the package manager runs one
  // at a time.
  std::map<std::string, std::string> owners;
  // Set by NewHost before Assemble runs, because its busy check needs the finished state to point
  // back to.
  std::unique_ptr<CLIServices> cli;
  std::optional<gen::Plugin> online;
  std::map<std::string, HostedFactory> factories;

  std::mutex binding_mu;  // guards the three below
  std::vector<std::shared_ptr<ConnectionSnapshots>> snapshots;
  BindingTable bindings;
  // Empty until StartHost runs. Its presence tells BindConnections that a new snapshot has to be
  // started at once.
  std::optional<Context> start_ctx;
};

// Gives nothing for a manifest of another schema version or one without a connection view; callers
// take that to mean the package needs no connections.
std::optional<BindingKey> ConnectionKey(const gen::pluginrpc::Manifest& manifest) {
  if (manifest.schema_version != gen::pluginrpc::kManifestSchemaVersion) return std::nullopt;
  std::optional<gen::pluginrpc::ConnectionBinding> binding = manifest.ConnectionView();
  if (!binding) return std::nullopt;
  return BindingKey{binding->service, binding->store_id};
}

// Makes sure the manifest's service and store id have a connection source. The first package to
// bind a key creates the adapter and its snapshots; a later call from the same package succeeds
// without creating anything, so activation can be repeated.
Error BindConnections(HostState& state, const Installation& installation) {
  const gen::pluginrpc::Manifest& manifest = installation.manifest;
  std::optional<BindingKey> key = ConnectionKey(manifest);
  if (!key) return Error();
  // The first load of a new snapshot (up to 3 s) runs while the mutex is held.
  std::lock_guard lock(state.binding_mu);
  if (auto it = state.bindings.find(*key); it != state.bindings.end()) {
    return it->second.owner_id == manifest.id ? Error() : ErrConnectionOwnerConflict();
  }
  // The key comes from the connection view, while the adapter is made from the manifest's
  // connections declaration, so a manifest with the first but not the second stops here before the
  // dereference below.
  if (!state.deps.connection_adapter || !manifest.connections) {
    return ErrConnectionAdapterUnavailable();
  }
  PLUVO_ASSIGN_OR_RETURN(ConnectionAdapter adapter,
                         state.deps.connection_adapter(manifest.id, *manifest.connections));
  // The adapter must answer for exactly the plug-in, store and resource that were declared, and
  // both its functions must be callable. Checking before anything is stored means a refused
  // adapter leaves no binding behind.
  if (adapter.owner_id != manifest.id || adapter.store_id != manifest.connections->store_id ||
      adapter.resource_id != manifest.connections->managed_resource_id || !adapter.call ||
      !adapter.list) {
    return ErrInvalidConnectionAdapter();
  }
  // The guard and the owner id are copied out first because the adapter is moved into the
  // snapshots below and must not be read afterwards.
  auto bind_guard = adapter.bind_guard;
  const std::string owner = adapter.owner_id;
  std::shared_ptr<ConnectionSnapshots> snapshots =
      ConnectionSnapshots::Create(std::move(adapter), state.gate);
  snapshots->SetRuntime(state.runtime.load());
  state.snapshots.push_back(snapshots);
  state.bindings[*key] = ConnectionSource{.owner_id = owner,
                                          .snapshot = [snapshots] { return snapshots->Snapshot(); },
                                          .use = state.deps.use_runtime};
  // Runs with binding_mu held, and that mutex is not recursive: a guard that called back into
  // BindConnections or RefreshHost on this thread would deadlock.
  if (bind_guard) bind_guard(snapshots);
  // Before the host has started, the snapshot only waits in the list and StartHost starts it. Both
  // sides hold binding_mu, so a snapshot is neither missed nor started by both.
  if (state.start_ctx) snapshots->Start(*state.start_ctx);
  return Error();
}

// Describes an executable package as a plug-in client. The manifest must have a generation
// section, which is dereferenced unchecked here; CapabilityPlugin verifies it before calling.
Result<gen::Plugin> InstalledPlugin(HostState& state, const BindingTable& bindings,
                                    const Installation& installation) {
  const gen::pluginrpc::Manifest& manifest = installation.manifest;
  const gen::pluginrpc::Descriptor& descriptor = *manifest.generation;
  gen::pluginrpc::Client client;
  // A directory "/p/a" with the entry point "bin/run" gives "/p/a/bin/run".
  client.executable = installation.directory + "/" + manifest.entrypoint;
  if (!descriptor.fields.empty() && state.deps.setups) {
    client.values = state.deps.setups->GenerationProviderSetupResolver(installation.GenerationID());
  }
  // Host services are handed over only as far as the descriptor asks for them. Without this
  // section the client gets no connections, artifact sink or app metadata, even if the key is
  // bound.
  if (const auto& services = descriptor.host_services) {
    if (std::optional<BindingKey> key = ConnectionKey(manifest)) {
      if (auto it = bindings.find(*key); it != bindings.end()) {
        client.connections = it->second.snapshot;
        client.connection_use = it->second.use;
      }
    }
    if (services->artifacts) {
      client.artifacts = state.options.artifacts;
      client.artifact_storage = services->artifact_storage;
    }
    if (services->app_metadata) {
      client.app_title = state.options.app_title;
      client.app_url = state.options.app_url;
    }
  }
  client.host_env = PluginHostEnv(state.options.host_env);
  return gen::pluginrpc::BuildPlugin(client, manifest);
}

// Chooses the execution path from the declared contributions: CLI services or a plug-in client for
// "plugin-rpc@1", otherwise the hosted factory registered under the service name. Bindings must
// already exist, since this function only looks them up.
Result<gen::Plugin> CapabilityPlugin(HostState& state, const BindingTable& bindings,
                                     const Installation& installation) {
  const gen::pluginrpc::Manifest& manifest = installation.manifest;
  pluginapi::Contributions contributions;
  if (manifest.schema_version == gen::pluginrpc::kManifestSchemaVersion && manifest.contributions) {
    contributions = manifest.contributions->Clone();
  }
  // Points into the local clone above, so it must not outlive this call.
  const pluginapi::GenerationContribution* found = nullptr;
  for (const auto* candidate :
       {&contributions.text, &contributions.image, &contributions.video, &contributions.audio}) {
    if (!candidate->has_value()) continue;
    const pluginapi::GenerationContribution& contribution = **candidate;
    // One package becomes one plug-in, so its declared kinds must agree. Text and image both on
    // "plugin-rpc@1" with provider "a" pass; if image names provider "b" instead, the package is
    // refused.
    if (found != nullptr && (found->service != contribution.service ||
                             found->provider_id != contribution.provider_id)) {
      return Error("生成能力执行服务不一致 / Generation capability services do not match");
    }
    found = &contribution;
  }
  if (found == nullptr) return Error("未声明生成能力 / No generation capability declared");

  // A placeholder: each branch below either returns or replaces it with a builder's result.
  Result<gen::Plugin> plugin = Error();
  if (found->service == kPluginRPCService) {
    if (!manifest.generation || manifest.generation->id != found->provider_id) {
      return Error("插件执行声明缺失 / Plugin execution declaration missing");
    }
    if (manifest.CLIView()) {
      if (!state.cli) return Error("CLI 服务未装配 / CLI services are not configured");
      plugin = state.cli->Plugin(installation);
    } else {
      // A package that declares connections must own its binding, with both functions present.
      // Failing here keeps InstalledPlugin from quietly building a client without them.
      if (std::optional<BindingKey> key = ConnectionKey(manifest)) {
        auto it = bindings.find(*key);
        if (it == bindings.end() || it->second.owner_id != manifest.id || !it->second.snapshot ||
            !it->second.use) {
          return Error("实例服务未装配 / Connection service is not configured");
        }
      }
      plugin = InstalledPlugin(state, bindings, installation);
    }
  } else {
    // An entry holding an empty function counts as missing, because calling it would throw.
    auto factory = state.factories.find(found->service);
    if (factory == state.factories.end() || !factory->second) {
      return Error("生成执行服务尚未装配 / Generation execution service is not configured");
    }
    plugin = factory->second(*found);
  }
  if (!plugin.ok()) return plugin.error();
  // The manifest decides the concurrency kinds and replaces whatever the builder had set.
  plugin->concurrency_kinds = manifest.ConcurrencyKinds();
  return gen::pluginrpc::WithPresentation(std::move(plugin).value(), manifest);
}

// Registers the package's plug-in, or resumes it if it is already registered with no update
// pending. Setup registration comes before the runtime's, so a failure there leaves the runtime
// untouched.
Error Activate(HostState& state, const Installation& installation) {
  const std::string generation_id = installation.GenerationID();
  // A package without a generation id has nothing to register and counts as activated.
  if (generation_id.empty()) return Error();
  const std::string& manifest_id = installation.manifest.id;
  Runtime* runtime = state.runtime.load();
  if (runtime == nullptr) return service::generationplugins::ErrPluginsUnavailable();
  if (runtime->HasPlugin(generation_id)) {
    auto owner = state.owners.find(generation_id);
    // A registered id with no recorded owner is refused just like one owned by another package.
    if (owner == state.owners.end() || owner->second != manifest_id) return ErrProviderOwned();
    // With an update pending, control falls through, and the plug-in is rebuilt from the new
    // installation and registered again.
    if (!runtime->PluginUpdatePending(generation_id)) {
      runtime->ResumePlugin(generation_id);
      return Error();
    }
  }
  PLUVO_TRY(BindConnections(state, installation));
  // Works on a copy so that building the plug-in does not hold binding_mu. The copied functions
  // still refer to the same snapshots and see their later contents.
  BindingTable bindings;
  {
    std::lock_guard lock(state.binding_mu);
    bindings = state.bindings;
  }
  PLUVO_ASSIGN_OR_RETURN(gen::Plugin plugin, CapabilityPlugin(state, bindings, installation));
  std::vector<std::string> read_only;
  if (std::optional<gen::pluginrpc::CLIHostServices> cli = installation.manifest.CLIView()) {
    read_only = cli->read_only_fields;
  }
  PLUVO_TRY(state.deps.setups->RegisterGenerationProviderSetup(plugin, read_only));
  // The wrapper takes over the original create function, so this has to happen before the plug-in
  // is registered with the runtime.
  if (plugin.async && state.options.resolve_inputs) {
    plugin.async->create = service::generationplugins::WithAsyncInputs(
        std::move(plugin.async->create), state.options.resolve_inputs);
  }
  PLUVO_TRY(runtime->Register(plugin));
  // Recorded only after registration succeeded, so a failed package does not claim the id.
  state.owners[generation_id] = manifest_id;
  runtime->RequestCatalogRefresh();
  return Error();
}

// Answers false without touching the runtime while the CLI services report the installation busy.
// Otherwise the runtime decides, by way of an update preparation when the installation is in
// updating mode.
Result<bool> Retire(HostState& state, const Context& ctx, const Installation& installation) {
  if (state.cli && state.cli->Busy(installation)) return false;
  Runtime* runtime = state.runtime.load();
  if (runtime == nullptr) return service::generationplugins::ErrPluginsUnavailable();
  if (installation.mode == service::pluginstore::kModeUpdating) {
    return runtime->PreparePluginUpdate(ctx, installation.GenerationID());
  }
  return runtime->RetirePlugin(ctx, installation.GenerationID());
}

void StartHost(HostState& state, const Context& ctx) {
  std::lock_guard lock(state.binding_mu);
  state.start_ctx = ctx;
  for (const auto& snapshots : state.snapshots) snapshots->Start(ctx);
}

void RefreshHost(HostState& state) {
  std::lock_guard lock(state.binding_mu);
  for (const auto& snapshots : state.snapshots) snapshots->RequestRefresh();
}

// The closer given to the runtime. Snapshots are stopped and cut off from the runtime before the
// store closes, so that they do not go on using either.
Error CloseStore(HostState& state) {
  {
    std::lock_guard lock(state.binding_mu);
    for (const auto& snapshots : state.snapshots) {
      snapshots->Stop();
      snapshots->SetRuntime(nullptr);
    }
  }
  // Callbacks the package manager runs from now on find no runtime.
  state.runtime.store(nullptr);
  return state.store ? state.store->Close() : Error();
}

// Steps 2 to 17 of the assembly; the store is open. Closes what it opened when it fails.
Result<std::unique_ptr<Runtime>> Assemble(const std::shared_ptr<HostState>& state,
                                          internal::HostCallbacks& callbacks) {
  HostState& s = *state;
  // Declared outside the try block so that the catch handler can still close it.
  std::unique_ptr<Runtime> runtime;
  // Once the runtime exists, closing it also closes the store through the closer. Before that, the
  // store is closed directly. Either way the close error is joined to the original one.
  auto fail = [&](const Error& err) -> Error {
    if (runtime) return Join(err, runtime->Close(Context::Background()));
    return Join(err, s.store->Close());
  };
  try {
    if (s.options.app_title.empty()) s.options.app_title = kDefaultAppTitle;
    if (s.options.quorvel.factory) {
      OnlineProviderConfig config = s.options.quorvel.config;
      std::shared_ptr<CLIProviderPolicy> policy = s.deps.policy;
      // Asks the policy on each call, so a changed policy takes effect without rebuilding the
      // provider. Without a policy the provider is disabled.
      config.enabled = [policy] {
        return policy && policy->GenerationProviderEnabled(kOnlineProviderID);
      };
      s.online = s.options.quorvel.factory(config);
    }
    s.factories = s.deps.hosted_factories;
    // Set after the copy, so it replaces any factory the dependencies supplied under the same
    // service name.
    s.factories[kAccountGenerationService] = AccountGenerationFactory(s.online);

    std::vector<gen::Plugin> builtins;
    if (!s.options.quorvel_only) builtins.push_back(RetiredSubscriptionPlugin());
    for (const gen::Plugin& plugin : builtins) {
      s.owners[plugin.id] = kHostOwner;
      if (Error err = s.deps.setups->RegisterGenerationProviderSetup(plugin, {})) return fail(err);
    }

    // The hooks share the state, which reaches the runtime only through a pointer that the
    // store's close clears, so no ownership cycle forms.
    service::generationplugins::RuntimeHooks hooks{
        .operation_gate = s.gate,
        .start_host = [state](const Context& ctx) { StartHost(*state, ctx); },
        .refresh_host = [state] { RefreshHost(*state); },
        .bind_execution_context = s.options.bind_execution_context,
        .task_leases = s.deps.task_leases,
    };
    if (service::pluginstore::Service* installed = s.options.installed) {
      hooks.admit_plugin = [installed](const std::string& generation_id)
          -> Result<service::generationplugins::AdmissionRelease> {
        PLUVO_ASSIGN_OR_RETURN(service::pluginstore::Release release,
                               installed->AcquireGeneration(generation_id));
        return service::generationplugins::AdmissionRelease(std::move(release));
      };
    }
    // The closer does not keep the state alive; if the state is already gone, it does nothing and
    // reports success.
    std::weak_ptr<HostState> closer = state;
    Result<std::unique_ptr<Runtime>> made = Runtime::NewDurable(
        s.store,
        [closer]() -> Error {
          std::shared_ptr<HostState> held = closer.lock();
          return held ? CloseStore(*held) : Error();
        },
        s.options.poll_interval, builtins, std::move(hooks));
    if (!made.ok()) return fail(made.error());
    runtime = std::move(made).value();
    // Must precede the callbacks below: Activate and Retire fail with ErrPluginsUnavailable while
    // this is null.
    s.runtime.store(runtime.get());

    if (Error err = runtime->ConfigureQueueSettings(s.deps.queue_settings)) return fail(err);
    s.deps.setups->SetGenerationSetupMutation(ProviderSettingsMutation(s.gate, runtime.get()));

    callbacks.activate = [state](const Installation& installation) {
      return Activate(*state, installation);
    };
    callbacks.retire = [state](const Context& ctx, const Installation& installation) {
      return Retire(*state, ctx, installation);
    };
    if (service::pluginstore::Service* installed = s.options.installed) {
      // Retirement is bound before activation, and embedded packages are installed only when both
      // are in place.
      installed->BindRetirement(callbacks.retire);
      if (Error err = installed->Bind(callbacks.activate)) return fail(err);
      installed->InstallEmbeddedPackages();
    }
    {
      std::lock_guard lock(s.binding_mu);
      // Covers the snapshots bound so far; later ones take the pointer in BindConnections.
      for (const auto& snapshots : s.snapshots) snapshots->SetRuntime(runtime.get());
    }
    return runtime;
  } catch (...) {
    // Turns an exception into an ordinary error, so that it does not leave the assembly with the
    // store still open.
    Log().Error("generation plugin registration panic isolated", {});
    return fail(ErrRegistrationFailed());
  }
}

}  // namespace

namespace internal {

HostAssembly NewHost(Options options, Dependencies deps) {
  // Checked before the store is opened, so there is nothing to close on this path.
  if (!deps.setups) return {.err = Error("generation provider setups are required")};
  Result<std::shared_ptr<repository::generationplugins::Store>> store =
      repository::generationplugins::Store::Open(options.db, options.lock_file);
  if (!store.ok()) return {.err = store.error()};

  auto state = std::make_shared<HostState>();
  state->store = *store;
  state->options = std::move(options);
  state->deps = std::move(deps);
  // The state owns the CLI services and they own this check, so a strong pointer here would form a
  // cycle and the state would never be freed. Until the runtime is published, the check answers
  // ErrLoginHostNotReady.
  std::weak_ptr<HostState> weak = state;
  LoginBusyCheck busy = [weak](const Context& ctx, const std::string& provider) -> Result<bool> {
    std::shared_ptr<HostState> held = weak.lock();
    Runtime* runtime = held ? held->runtime.load() : nullptr;
    if (runtime == nullptr) return ErrLoginHostNotReady();
    auto [is_busy, err] = runtime->BusyTarget(ctx, provider, "");
    if (err) return err;
    return is_busy;
  };
  state->cli =
      std::make_unique<CLIServices>(state->gate, std::move(busy), state->options, state->deps);

  HostCallbacks callbacks;
  Result<std::unique_ptr<Runtime>> runtime = Assemble(state, callbacks);
  // Sign-ins made for a package whose registration failed belong to nobody: close them on
  // every way out.
  Error unowned = state->cli->CloseUnowned();
  if (!runtime.ok()) return {.err = Join(runtime.error(), unowned)};
  return {.runtime = std::move(runtime).value(), .callbacks = callbacks, .err = unowned};
}

}  // namespace internal

std::pair<std::unique_ptr<Runtime>, Error> New(Options options, Dependencies deps) {
  internal::HostAssembly host = internal::NewHost(std::move(options), std::move(deps));
  return {std::move(host.runtime), host.err};
}

// The runtime is not owned and must outlive the last call of the returned function. The gate stays
// held from the busy check through apply and the invalidation, so work that needs the gate cannot
// slip in between.
GenerationSetupMutation ProviderSettingsMutation(std::shared_ptr<std::shared_mutex> gate,
                                                 Runtime* runtime) {
  return [gate, runtime](const Context& ctx, std::string_view provider_id,
                         const std::function<Error()>& apply) -> Error {
    PLUVO_TRY(ctx.Err());
    // Never blocks on the gate: a cancelled request gives up between tries.
    std::unique_lock lock(*gate, std::defer_lock);
    // If the third try succeeds, the caller has waited about 40 ms.
    while (!lock.try_lock()) {
      if (ctx.WaitFor(std::chrono::milliseconds(20))) return ctx.Err();
    }
    // Checked again because the lock may be won just after the request was cancelled, and apply
    // must not run then.
    PLUVO_TRY(ctx.Err());
    auto [busy, err] = runtime->BusyPlugin(ctx, std::string(provider_id));
    if (err) return service::settings::ErrGenerationSetupUnavailable;
    if (busy) return service::settings::ErrGenerationSetupBusy;
    // If apply fails, the function returns here and availability is not invalidated.
    PLUVO_TRY(apply());
    runtime->InvalidateAvailability();
    return Error();
  };
}

HostedFactory AccountGenerationFactory(std::optional<gen::Plugin> online) {
  return [online = std::move(online)](
             const pluginapi::GenerationContribution& contribution) -> Result<gen::Plugin> {
    // The id is checked first, so a foreign provider gets the binding error even when there is no
    // online plug-in.
    if (contribution.provider_id != kOnlineProviderID) return ErrUnknownAccountBinding();
    if (!online) return Error("online generation provider unavailable", ErrorKind::kUnavailable);
    // Hands out a copy, so the concurrency kinds that CapabilityPlugin sets do not reach the
    // captured plug-in.
    return *online;
  };
}

gen::Plugin RetiredSubscriptionPlugin() { return ::pluvo::providers::codex::Plugin(); }

}  // namespace pluvo::app::generationwiring::plugins
