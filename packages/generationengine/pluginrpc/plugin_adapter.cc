/*
 * Turns the generation descriptor of a manifest into a Plugin whose hooks mostly call the plug-in
 * through a Client. BuildPlugin sets the optional hooks according to what the descriptor declares.
 * Setup is built in layers: plain field handling, then rules, then inspection by the plug-in, and
 * last a remote setup that replaces them all, so the order of those steps matters. Hooks own
 * copies of the client and data they use, or share the manifest, because they outlive the call
 * that builds them.
 */
#include "packages/generationengine/pluginrpc/plugin_adapter.h"

#include <chrono>

#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/connection_partitions.h"
#include "packages/generationengine/pluginrpc/owned_contract.h"
#include "packages/generationengine/pluginrpc/remote.h"
#include "packages/generationengine/pluginrpc/remote_setup.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

// Bounds the estimate, validate and setup.inspect calls. The catalog limit below is only handed on
// with the catalog source.
constexpr auto kHookTimeout = std::chrono::seconds(15);
constexpr auto kCatalogTimeout = std::chrono::seconds(30);

std::string English(const LocalizedText& text) {
  auto it = text.find("en");
  return it == text.end() ? std::string() : it->second;
}

// Hooks that need nothing but the executable.
Client ExecutableOnly(const Client& client) {
  // Names the members to keep and leaves the others at their defaults. WithoutHostChannels works
  // the other way round: a member added to Client passes through it unless it is cleared there.
  return Client{.resolve_executable = client.resolve_executable,
                .executable = client.executable,
                .host_env = client.host_env};
}

Client WithoutHostChannels(Client client) {
  client.artifacts = nullptr;
  client.projects = nullptr;
  client.cli.reset();
  client.resolve_cli = nullptr;
  return client;
}

// Setup for plug-ins without rules: values are only trimmed, keys without a field are silently
// left out, and defaults are not filled in. ApplySetupRules replaces both callbacks where rules
// exist.
SetupCapability FieldSetup(const Manifest& manifest, const Descriptor& descriptor) {
  SetupCapability setup{.label = English(manifest.name),
                        .description = English(manifest.description),
                        .fields = descriptor.fields};
  std::vector<SetupField> fields = descriptor.fields;
  setup.normalize = [fields](const SetupValues& values) -> Result<SetupValues> {
    SetupValues out;
    for (const SetupField& field : fields) {
      auto it = values.find(field.name);
      out[field.name] = it == values.end() ? "" : strings::TrimSpaceCopy(it->second);
    }
    return out;
  };
  setup.inspect = [fields](const Context&, const SetupValues& values) -> Result<SetupStatus> {
    for (const SetupField& field : fields) {
      auto it = values.find(field.name);
      // Only secrets decide the state: a missing or empty one gives unconfigured, while an empty
      // text or URL field does not.
      if (field.kind == "secret" && (it == values.end() || it->second.empty())) {
        return SetupStatus{.state = "unconfigured"};
      }
    }
    return SetupStatus{.state = "ready"};
  };
  return setup;
}

// A secret that is empty or only the word of its scheme counts as missing.
bool BareScheme(const std::string& value, const SetupRule& rule) {
  if (rule.kind != "bearer-key") return false;
  if (strings::EqualFoldASCII(value, "bearer")) return true;
  std::string lower = strings::ToLowerASCII(value);
  // Without allow_bearer_prefix, a value such as Bearer abc counts as missing too: lower-cased, it
  // has 10 characters and starts with the word and a space. With the flag it passes, and only the
  // bare word is refused.
  return !rule.allow_bearer_prefix && lower.size() > 6 && strings::HasPrefix(lower, "bearer ");
}

void ApplySetupRules(SetupCapability& setup, const Descriptor& descriptor) {
  std::vector<SetupField> fields = descriptor.fields;
  std::map<std::string, SetupRule> rules = descriptor.setup_rules;
  setup.normalize = [fields, rules](const SetupValues& values) {
    return NormalizeSetup(fields, rules, values);
  };
  // inspect keeps its own copy of the callback, because setup is a reference that may be gone when
  // inspect runs.
  auto normalize = setup.normalize;
  setup.inspect = [fields, rules, normalize](const Context& ctx,
                                             const SetupValues& values) -> Result<SetupStatus> {
    PLUVO_TRY(ctx.Err());
    // Runs before the secrets are looked at, so a refused value, such as a URL with a query, comes
    // back as an error and not as the unconfigured status.
    PLUVO_ASSIGN_OR_RETURN(SetupValues normalized, normalize(values));
    for (const SetupField& field : fields) {
      if (field.kind != "secret") continue;
      const std::string& value = normalized[field.name];
      auto rule = rules.find(field.name);
      if (value.empty() || (rule != rules.end() && BareScheme(value, rule->second))) {
        return SetupStatus{.state = "unconfigured",
                           .message = "请配置有效的 API Key / Configure a valid API key"};
      }
    }
    return SetupStatus{
        .state = "ready",
        .message =
            "配置就绪，模型权限由服务确认 / Configured; model access is checked by the provider"};
  };
}

}  // namespace

namespace {

// Estimates through the plug-in, without the host's channels, within the hooks' time limit.
void AddEstimate(Plugin& plugin, const Client& client) {
  Client estimator = WithoutHostChannels(client);
  plugin.estimate = [estimator](const Context& ctx, const EstimateRequest& input,
                                const ModelRoute& route) -> Result<Estimate> {
    auto [deadline, cancel] = WithTimeout(ctx, kHookTimeout);
    Result<Reply> reply = estimator.Call(
        deadline, Request{.estimate_input = input, .method = "estimate", .route = route});
    cancel();
    if (!reply.ok()) return reply.error();
    // A successful call without an estimate is an error, so that it cannot pass for an estimate of
    // nothing.
    if (!reply->estimate) return Error("missing plugin estimate");
    return *reply->estimate;
  };
}

// The plug-in's queue policy; a policy whose targets are connection snapshots limits each
// connection to what it declares.
generationengine::QueuePolicy QueuePolicyOf(const Descriptor& descriptor, const Client& client) {
  generationengine::QueuePolicy policy{
      .scope = descriptor.queue_policy->scope,
      .max_concurrent = static_cast<int>(descriptor.queue_policy->max_concurrent)};
  // Without a connections callback the snapshot limits have no source, so target_limit stays unset
  // and the policy holds only its scope and overall limit.
  if (descriptor.queue_policy->target_limits == "connection-snapshots@1" && client.connections) {
    auto connections = client.connections;
    policy.target_limit = [connections](std::string_view target) -> std::pair<int, bool> {
      // The list is fetched on each lookup, so limits follow what the callback returns at that
      // moment. A match with max_concurrent 2 gives 2 and true; an id that matches none gives 0
      // and false, where false marks the miss.
      for (const Connection& c : connections()) {
        if (c.id == target) return {static_cast<int>(c.max_concurrent), true};
      }
      return {0, false};
    };
  }
  return policy;
}

// Requests are validated by the plug-in's executable before they are queued.
void AddPreflight(Plugin& plugin, const Client& client) {
  Client validator = ExecutableOnly(client);
  plugin.preflight = [validator](const Context& ctx, const generationengine::Request& input,
                                 const ModelRoute& route) -> Error {
    auto [deadline, cancel] = WithTimeout(ctx, kHookTimeout);
    Result<Reply> reply =
        validator.Call(deadline, Request{.method = "validate", .route = route, .input = input});
    cancel();
    // Only the success of the call counts; the content of the reply is not read.
    return reply.ok() ? Error() : reply.error();
  };
}

// The providers the plug-in offers: synchronous, streamed text and asynchronous tasks that
// can be resumed from their reference.
void AddProviders(Plugin& plugin, const Client& client, const Descriptor& descriptor) {
  // These flags reach only the asynchronous providers; the synchronous and streaming ones are
  // created with empty flags whatever the descriptor declares.
  RemoteFlags flags{.observation = descriptor.observation, .cancellation = descriptor.cancellation};
  if (descriptor.synchronous) {
    plugin.create = [client](const Context&,
                             const ModelRoute& route) -> Result<std::shared_ptr<Provider>> {
      return std::shared_ptr<Provider>(
          std::make_shared<Remote>(client, route, std::nullopt, RemoteFlags{}));
    };
  }
  if (descriptor.streaming) {
    plugin.create_text_stream =
        [client](const Context&,
                 const ModelRoute& route) -> Result<std::shared_ptr<TextStreamProvider>> {
      return std::shared_ptr<TextStreamProvider>(
          std::make_shared<Remote>(client, route, std::nullopt, RemoteFlags{}));
    };
  }
  // Zero or less leaves async unset. Otherwise the version is published in the capability and also
  // passed to ResumeRemote with the plug-in id when a task is resumed.
  if (descriptor.async_state_version > 0) {
    std::string id = descriptor.id;
    int64_t version = descriptor.async_state_version;
    plugin.async =
        AsyncCapability{.state_version = version,
                        .create = [client, flags](const Context&, const ModelRoute& route)
                            -> Result<std::shared_ptr<AsyncProvider>> {
                          return std::shared_ptr<AsyncProvider>(
                              std::make_shared<Remote>(client, route, std::nullopt, flags));
                        },
                        .resume = [client, flags, id, version](const Context&, const TaskRef& ref)
                            -> Result<std::shared_ptr<AsyncProvider>> {
                          PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Remote> remote,
                                                 ResumeRemote(client, id, version, ref, flags));
                          return std::shared_ptr<AsyncProvider>(remote);
                        }};
  }
}

}  // namespace

Result<Plugin> BuildPlugin(const Client& source, const Manifest& source_manifest) {
  if (!source_manifest.generation) return Error("plugin has no generation descriptor");
  const Client client = source;
  // descriptor refers into this shared manifest, and the catalog callbacks capture the pointer to
  // keep it alive after the return.
  const auto manifest = std::make_shared<const Manifest>(source_manifest);
  const Descriptor& descriptor = *manifest->generation;

  Plugin plugin{.id = descriptor.id,
                .catalog = descriptor.catalog,
                .concurrency_kinds = descriptor.concurrency_kinds,
                .route_queue_policies = descriptor.route_queue_policies,
                .credentials = descriptor.credentials};
  if (descriptor.estimation) AddEstimate(plugin, client);
  if (descriptor.queue_policy) plugin.queue_policy = QueuePolicyOf(descriptor, client);
  if (descriptor.request_validation == "rpc") AddPreflight(plugin, client);
  // An empty field list leaves setup unset, and the next two steps are then skipped even if rules
  // or rpc inspection are declared.
  if (!descriptor.fields.empty()) plugin.setup = FieldSetup(*manifest, descriptor);
  if (plugin.setup && !descriptor.setup_rules.empty()) ApplySetupRules(*plugin.setup, descriptor);
  // Replaces only inspect; normalize stays as the fields or the rules set it.
  if (plugin.setup && descriptor.setup_inspection == "rpc") {
    Client inspector = ExecutableOnly(client);
    plugin.setup->inspect = [inspector](const Context& ctx,
                                        const SetupValues& values) -> Result<SetupStatus> {
      auto [deadline, cancel] = WithTimeout(ctx, kHookTimeout);
      Request request{.method = "setup.inspect", .values = values};
      Result<Reply> reply = inspector.Call(deadline, request);
      cancel();
      if (!reply.ok()) return reply.error();
      if (!reply->setup || !reply->setup->status) return Error("missing plugin setup status");
      return *reply->setup->status;
    };
  }
  // Comes last because it discards the setup built so far, and it applies even without fields.
  // Label and description are filled in here because RemoteSetup is not given the manifest.
  if (descriptor.remote_setup) {
    SetupCapability remote = RemoteSetup(client, descriptor.authentication, descriptor.fields);
    remote.label = English(manifest->name);
    remote.description = English(manifest->description);
    plugin.setup = std::move(remote);
  }
  if (descriptor.connection_catalog) {
    plugin.catalog_partitions = [client, manifest] {
      return ConnectionPartitions(client, *manifest->generation);
    };
  }
  // Partitions win over a single source: with a connection catalog, catalog_source stays unset
  // even for a dynamic descriptor.
  if (!descriptor.connection_catalog && descriptor.dynamic) {
    plugin.catalog_source = CatalogSource{
        .label = English(manifest->name),
        .refresh_timeout = kCatalogTimeout,
        .load = [client, manifest](const Context& ctx) -> Result<ModelCatalog> {
          PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, Request{.method = "catalog"}));
          if (!reply.catalog) return Error("missing plugin catalog");
          // A loaded catalog is put into a copy of the manifest and the whole is validated, so it
          // has to meet the rules of a declared one. With a host integration this step is skipped
          // and the catalog is returned as received.
          if (manifest->host_integration.empty()) {
            Manifest candidate = *manifest;
            candidate.generation->catalog = *reply.catalog;
            PLUVO_TRY(candidate.Validate(false));
          }
          return *reply.catalog;
        }};
  }
  // Uses the complete client, host channels included, and sets no deadline beyond the caller's
  // context.
  plugin.check = [client](const Context& ctx, const ModelRoute& route) -> Error {
    Result<Reply> reply = client.Call(ctx, Request{.method = "check", .route = route});
    return reply.ok() ? Error() : reply.error();
  };
  // A CLI plug-in's check also depends on its sign-in, which the host wraps around the
  // hook and this key cannot see: its checks are never kept.
  if (!client.cli && !client.resolve_cli) {
    // The version is part of the key, so two versions of a plug-in get different identities even
    // when their launch identity is the same.
    const std::string package = manifest->id + "@" + manifest->version;
    plugin.check_identity = [client, package](const Context& ctx) -> Result<std::string> {
      // The route is compared by the registry itself.
      PLUVO_ASSIGN_OR_RETURN(std::string launch, client.Identity(ctx, Request{.method = "check"}));
      return package + "/" + launch;
    };
  }
  AddProviders(plugin, client, descriptor);
  return plugin;
}

}  // namespace pluvo::generationengine::pluginrpc
