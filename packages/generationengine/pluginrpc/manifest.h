// The plug-in manifest (manifest.json): who the plug-in is, where its executable runs, which
// host services it needs, what it contributes and presents, and the generation descriptor of
// its executor with the host integrations it implements.
//
//   PLUVO_ASSIGN_OR_RETURN(Manifest manifest, ParseManifest(text));
//   PLUVO_TRY(manifest.CheckHost(DefaultHostSupport()));
//   PLUVO_TRY(manifest.Validate(/*official=*/false));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/param_records.h"
#include "packages/generationengine/pluginrpc/ui.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/setup.h"
#include "packages/modelplugins/pluginapi/connections.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "packages/modelplugins/pluginapi/management.h"

namespace pluvo::generationengine::pluginrpc {

inline constexpr int64_t kManifestSchemaVersion = 4;
inline constexpr std::string_view kOfficialNamespace = "quorvel.";

// The manifest's requires member.
struct HostRequirements {
  int64_t rpc = 0;
  std::vector<std::string> services;

  bool operator==(const HostRequirements&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("rpc", &HostRequirements::rpc),
                      json::Field("services", &HostRequirements::services));
};

// A namespace of the artifact store the executor owns, and the kinds it stores there.
struct ArtifactStorage {
  std::string service;
  std::string namespace_path;
  std::vector<std::string> kinds;

  // With the descriptor id and the manifest's capabilities.
  Error Validate(std::string_view descriptor_id,
                 const std::vector<std::string>& capabilities) const;

  bool operator==(const ArtifactStorage&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("service", &ArtifactStorage::service),
                      json::Field("namespace", &ArtifactStorage::namespace_path),
                      json::Field("kinds", &ArtifactStorage::kinds));
};

struct CLILoginService {
  std::string service;  // device-login@1, interactive-login@1
  std::string credential_id;
  std::string identity_key;

  bool operator==(const CLILoginService&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("service", &CLILoginService::service),
                      json::Field("credentialID", &CLILoginService::credential_id),
                      json::Field("identityKey", &CLILoginService::identity_key));
};

struct CLIProfile {
  std::string service;  // user-cli-profile@1
  std::vector<std::string> environment;

  bool operator==(const CLIProfile&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("service", &CLIProfile::service),
                      json::Field("environment", &CLIProfile::environment, json::kOmitEmpty));
};

// How remote project and session identities of a CLI integration look.
struct CLIBindingRules {
  std::string account_pattern;
  std::string canvas_pattern;
  int64_t project_max_bytes = 0;
  std::string session_id;  // positive-integer, opaque
  std::string name_prefix;
  std::string name_separator;
  int64_t name_max_runes = 0;
  int64_t name_hash_bytes = 0;

  // Whether a project binding is usable under these rules.
  bool ValidProject(const ProjectBinding& binding) const;
  // The remote session name of a project, or empty when the rules cannot form one.
  std::string SessionName(std::string_view project_id, std::string_view project_name) const;
  // "invalid remote session identity" for an id these rules refuse.
  Result<std::string> NormalizeSessionID(std::string_view id) const;

  bool operator==(const CLIBindingRules&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("accountPattern", &CLIBindingRules::account_pattern, json::kOmitEmpty),
      json::Field("canvasPattern", &CLIBindingRules::canvas_pattern, json::kOmitEmpty),
      json::Field("projectMaxBytes", &CLIBindingRules::project_max_bytes, json::kOmitEmpty),
      json::Field("sessionId", &CLIBindingRules::session_id, json::kOmitEmpty),
      json::Field("namePrefix", &CLIBindingRules::name_prefix, json::kOmitEmpty),
      json::Field("nameSeparator", &CLIBindingRules::name_separator, json::kOmitEmpty),
      json::Field("nameMaxRunes", &CLIBindingRules::name_max_runes, json::kOmitEmpty),
      json::Field("nameHashBytes", &CLIBindingRules::name_hash_bytes, json::kOmitEmpty));
};

struct CLIBinding {
  std::string service;  // account-projects@1, account-project-sessions@1
  std::string store_id;
  std::string key;
  std::string legacy_key;
  std::optional<CLIBindingRules> rules;

  Error Validate(std::string_view descriptor_id) const;

  bool operator==(const CLIBinding&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("service", &CLIBinding::service), json::Field("storeID", &CLIBinding::store_id),
      json::Field("key", &CLIBinding::key, json::kOmitEmpty),
      json::Field("legacyKey", &CLIBinding::legacy_key, json::kOmitEmpty),
      json::Field("rules", &CLIBinding::rules));
};

struct CLIConfigSource {
  std::string key;
  std::string environment;

  bool operator==(const CLIConfigSource&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("key", &CLIConfigSource::key),
                      json::Field("environment", &CLIConfigSource::environment, json::kOmitEmpty));
};

// The CLI integration contract.
struct CLIHostServices {
  CLILoginService login;
  CLIProfile profile;
  std::optional<CLIBinding> projects;
  std::optional<CLIBinding> sessions;
  std::optional<ArtifactStorage> artifacts;
  std::vector<std::string> read_only_fields;
  std::map<std::string, CLIConfigSource> defaults;

  // "device", "interactive" or empty, from the login service.
  std::string Authentication() const;

  bool operator==(const CLIHostServices&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("login", &CLIHostServices::login),
      json::Field("profile", &CLIHostServices::profile),
      json::Field("projects", &CLIHostServices::projects, json::kOmitEmpty),
      json::Field("sessions", &CLIHostServices::sessions, json::kOmitEmpty),
      json::Field("artifacts", &CLIHostServices::artifacts, json::kOmitEmpty),
      json::Field("readOnlyFields", &CLIHostServices::read_only_fields, json::kOmitEmpty),
      json::Field("defaults", &CLIHostServices::defaults, json::kOmitEmpty));
};

// Whether a candidate CLI declaration keeps the stored identities of the installed one.
bool CompatibleCLIStorage(const std::optional<CLIHostServices>& installed,
                          const std::optional<CLIHostServices>& candidate);

// Execution snapshots of a connection store.
struct ConnectionBinding {
  std::string service;  // connection-snapshots@1
  std::string store_id;

  bool operator==(const ConnectionBinding&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("service", &ConnectionBinding::service),
                      json::Field("storeID", &ConnectionBinding::store_id));
};

struct HostServicesDeclaration {
  bool artifacts = false;
  std::optional<ArtifactStorage> artifact_storage;
  bool app_metadata = false;
  std::optional<CLIHostServices> cli;
  std::optional<ConnectionBinding> connections;

  bool operator==(const HostServicesDeclaration&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("artifacts", &HostServicesDeclaration::artifacts, json::kOmitEmpty),
      json::Field("artifactStorage", &HostServicesDeclaration::artifact_storage, json::kOmitEmpty),
      json::Field("appMetadata", &HostServicesDeclaration::app_metadata, json::kOmitEmpty),
      json::Field("cli", &HostServicesDeclaration::cli, json::kOmitEmpty),
      json::Field("connections", &HostServicesDeclaration::connections, json::kOmitEmpty));
};

struct ConnectionCatalogDeclaration {
  std::vector<std::string> kinds;
  int64_t refresh_interval_seconds = 0;
  int64_t refresh_timeout_seconds = 0;

  bool operator==(const ConnectionCatalogDeclaration&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kinds", &ConnectionCatalogDeclaration::kinds),
      json::Field("refreshIntervalSeconds",
                  &ConnectionCatalogDeclaration::refresh_interval_seconds),
      json::Field("refreshTimeoutSeconds", &ConnectionCatalogDeclaration::refresh_timeout_seconds));
};

// The descriptor's queue policy; the provider adapter turns it into the plug-in's.
struct QueuePolicy {
  std::string scope;
  int64_t max_concurrent = 0;
  std::string target_limits;  // "connection-snapshots@1": per-target limits from snapshots

  bool operator==(const QueuePolicy&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &QueuePolicy::scope),
                      json::Field("maxConcurrent", &QueuePolicy::max_concurrent),
                      json::Field("targetLimits", &QueuePolicy::target_limits, json::kOmitEmpty));
};

// Host-side normalisation of one setup field.
struct SetupRule {
  std::string kind;  // text, http-base-url, bearer-key
  bool allow_bearer_prefix = false;
  bool allow_empty = false;
  bool preserve_host_case = false;

  bool operator==(const SetupRule&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &SetupRule::kind),
      json::Field("allowBearerPrefix", &SetupRule::allow_bearer_prefix, json::kOmitEmpty),
      json::Field("allowEmpty", &SetupRule::allow_empty, json::kOmitEmpty),
      json::Field("preserveHostCase", &SetupRule::preserve_host_case, json::kOmitEmpty));
};

// The route fields the catalog's own encoding leaves out.
struct RouteContract {
  std::vector<std::string> auth_keys;
  std::vector<RouteParam> canonical_params;
  ParamTranslation translation;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("authKeys", &RouteContract::auth_keys, json::kOmitEmpty),
      json::Field("canonicalParams", &RouteContract::canonical_params, json::kOmitEmpty),
      json::Field("translation", &RouteContract::translation));
};

// The members of the generation descriptor, in their encoding order.
struct DescriptorRecord {
  std::vector<std::string> concurrency_kinds;
  bool estimation = false;
  std::string request_validation;
  std::string setup_inspection;
  std::map<std::string, SetupRule> setup_rules;
  std::optional<HostServicesDeclaration> host_services;
  std::optional<ConnectionCatalogDeclaration> connection_catalog;
  std::optional<QueuePolicy> queue_policy;
  std::map<std::string, RouteQueuePolicy> route_queue_policies;
  bool remote_setup = false;
  std::string authentication;
  bool early_receipt = false;
  std::string id;
  ModelCatalog catalog;
  std::vector<CredentialSpec> credentials;
  std::vector<SetupField> fields;
  bool dynamic = false;
  int64_t async_state_version = 0;
  bool synchronous = false;
  bool streaming = false;
  bool observation = false;
  bool cancellation = false;
  // Filled only while encoding and decoding; the routes hold their contracts.
  std::map<std::string, RouteContract> route_contracts;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("concurrencyKinds", &DescriptorRecord::concurrency_kinds, json::kOmitEmpty),
      json::Field("estimation", &DescriptorRecord::estimation, json::kOmitEmpty),
      json::Field("requestValidation", &DescriptorRecord::request_validation, json::kOmitEmpty),
      json::Field("setupInspection", &DescriptorRecord::setup_inspection, json::kOmitEmpty),
      json::Field("setupRules", &DescriptorRecord::setup_rules, json::kOmitEmpty),
      json::Field("hostServices", &DescriptorRecord::host_services, json::kOmitEmpty),
      json::Field("connectionCatalog", &DescriptorRecord::connection_catalog, json::kOmitEmpty),
      json::Field("queuePolicy", &DescriptorRecord::queue_policy, json::kOmitEmpty),
      json::Field("routeQueuePolicies", &DescriptorRecord::route_queue_policies, json::kOmitEmpty),
      json::Field("remoteSetup", &DescriptorRecord::remote_setup, json::kOmitEmpty),
      json::Field("authentication", &DescriptorRecord::authentication, json::kOmitEmpty),
      json::Field("earlyReceipt", &DescriptorRecord::early_receipt, json::kOmitEmpty),
      json::Field("id", &DescriptorRecord::id), json::Field("catalog", &DescriptorRecord::catalog),
      json::Field("credentials", &DescriptorRecord::credentials, json::kOmitEmpty),
      json::Field("fields", &DescriptorRecord::fields, json::kOmitEmpty),
      json::Field("dynamic", &DescriptorRecord::dynamic, json::kOmitEmpty),
      json::Field("asyncStateVersion", &DescriptorRecord::async_state_version, json::kOmitEmpty),
      json::Field("synchronous", &DescriptorRecord::synchronous, json::kOmitEmpty),
      json::Field("streaming", &DescriptorRecord::streaming, json::kOmitEmpty),
      json::Field("observation", &DescriptorRecord::observation, json::kOmitEmpty),
      json::Field("cancellation", &DescriptorRecord::cancellation, json::kOmitEmpty),
      json::Field("routeContracts", &DescriptorRecord::route_contracts, json::kOmitEmpty));
};

// The generation descriptor. Its JSON form carries each route's auth keys, canonical
// parameters and translation in routeContracts, keyed by route id; decoding puts them back
// into the routes and fails with "plugin contract references an unknown route" for an entry
// no route takes.
struct Descriptor : DescriptorRecord {};

// The text, image, video and audio contributions a descriptor's routes imply.
modelplugins::pluginapi::Contributions RPCGenerationContributions(const Descriptor& descriptor);

struct Manifest {
  std::optional<HostRequirements> requires_;
  int64_t schema_version = 0;
  std::string id;
  std::string version;
  LocalizedText name;
  LocalizedText description;
  std::string author;
  std::string platform;
  std::string arch;
  std::vector<std::string> executables;
  std::string entrypoint;
  std::string host_integration;
  std::vector<std::string> capabilities;
  std::optional<Descriptor> generation;
  std::optional<UI> ui;
  std::optional<modelplugins::pluginapi::Contributions> contributions;
  std::optional<modelplugins::pluginapi::ToolManagement> management;
  std::optional<modelplugins::pluginapi::ConnectionManagement> connections;

  // Every rule of a manifest; official is true for packages of the official catalog.
  Error Validate(bool official) const;
  // Whether this host offers the manifest version, protocol and services the package needs;
  // refusals wrap ErrUnsupportedHost.
  Error CheckHost(const struct HostSupport& support) const;
  // The requirements are well formed and list every service the declarations imply.
  Error ValidateHostRequirements() const;

  const modelplugins::pluginapi::AgentToolsContribution* AgentTools() const;
  // The owner part of an official identifier ("quorvel.<owner>"), else empty.
  std::string OfficialOwner() const;
  bool IsCLIIntegration() const;
  bool IsAPIIntegration() const;
  std::vector<std::string> ConcurrencyKinds() const;
  std::optional<CLIHostServices> CLIView() const;
  std::optional<ConnectionBinding> ConnectionView() const;
  modelplugins::pluginapi::Contributions ContributionView() const;
  std::optional<modelplugins::pluginapi::ToolRuntimeResources> RuntimeResources() const;
  // What the UI check needs of this manifest.
  UIManifestFacts UIFacts() const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("requires", &Manifest::requires_, json::kOmitEmpty),
      json::Field("schemaVersion", &Manifest::schema_version), json::Field("id", &Manifest::id),
      json::Field("version", &Manifest::version), json::Field("name", &Manifest::name),
      json::Field("description", &Manifest::description), json::Field("author", &Manifest::author),
      json::Field("platform", &Manifest::platform), json::Field("arch", &Manifest::arch),
      json::Field("executables", &Manifest::executables, json::kOmitEmpty),
      json::Field("entrypoint", &Manifest::entrypoint, json::kOmitEmpty),
      json::Field("hostIntegration", &Manifest::host_integration, json::kOmitEmpty),
      json::Field("capabilities", &Manifest::capabilities),
      json::Field("generation", &Manifest::generation, json::kOmitEmpty),
      json::Field("ui", &Manifest::ui),
      json::Field("contributions", &Manifest::contributions, json::kOmitEmpty),
      json::Field("management", &Manifest::management, json::kOmitEmpty),
      json::Field("connections", &Manifest::connections, json::kOmitEmpty));
};

// One manifest document; members this host does not know are ignored.
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace pluvo::generationengine::pluginrpc

namespace pluvo::json {
template <>
struct Codec<generationengine::pluginrpc::Descriptor> {
  static void Write(Writer& w, const generationengine::pluginrpc::Descriptor& v);
  static void Read(Reader& r, generationengine::pluginrpc::Descriptor* v);
};
}  // namespace pluvo::json
