// Connections: the user's OpenAI-compatible model connection profiles (app setting
// "agent.model-connections.v2" with a revision), their keys in the credential store under
// "model-connection:<id>:api-key", and the account bridge through which the coding agent's
// model requests reach the online gateway with the signed-in account.
//
//   Connections connections({.app_settings = store, .keys = keys, .declarations = plugins,
//                            .quorvel_base_url = gateway, .quorvel_credentials = source});
//   PLUVO_ASSIGN_OR_RETURN(SettingsResponse s, connections.GetSettings(ctx));
//   PLUVO_ASSIGN_OR_RETURN(httpclient::Response head,
//       connections.OpenQuorvelRequest(ctx, "POST", "/v1/responses", body, header, answer));
//
// It also gathers the agent model connections the plug-ins declare, discovers the models of
// an endpoint, and prepares each pi run's model snapshot in the agent's private home:
//
//   PLUVO_ASSIGN_OR_RETURN(RuntimeConfig config,
//       connections.PrepareRuntimeConfig(ctx, workspace_dir, bridge_url));
//
// Keys are shown only in MaskAPIKey form and never written to a snapshot. A key belongs to
// the base URL it was saved for: deleting a profile, or changing its base URL, clears it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/providerconnection/models/web_agent_requester.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/credential_reader.h"

namespace pluvo::service::providerconnection::models {

inline constexpr std::string_view kSettingsKey = "agent.model-connections.v2";
inline constexpr std::string_view kLegacyV1Key = "agent.model-connections.v1";
inline constexpr std::string_view kLegacyRelayKey = "codex.relay.settings.v1";
inline constexpr std::string_view kModelProfilesService = "model-profiles@1";
inline constexpr std::string_view kPiAccountService = "pi-account@1";
inline constexpr std::string_view kAccountBridgeService = "account-bridge@1";
inline constexpr std::string_view kProviderSettingsService = "provider-settings@1";
// What model discovery and the account's model list read of an answer at most.
inline constexpr int64_t kMaxModelCatalogBytes = 4194304;
inline constexpr uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1

inline const Error ErrInvalidSettings =
    Sentinel("model connection settings are invalid", ErrorKind::kInvalidInput);
inline const Error ErrRevisionConflict =
    Sentinel("模型连接配置已更新，请重新加载后编辑", ErrorKind::kConflict);
inline const Error ErrPluginMissing = Sentinel(
    "请先安装并启用自定义兼容 API 插件 / Install and enable the custom compatible API plugin first",
    ErrorKind::kUnavailable);
inline const Error ErrNotConfigured =
    Sentinel("model connection is not configured", ErrorKind::kInvalidInput);
inline const Error ErrStoreUnavailable =
    Sentinel("app setting store is unavailable", ErrorKind::kUnavailable);
// A key operation naming a profile the settings do not hold: the request's fault.
inline const Error ErrProfileNotFound =
    Sentinel("model connection is not configured", ErrorKind::kInvalidInput);
inline const Error ErrKeyRequired = Sentinel("apiKey is required", ErrorKind::kInvalidInput);
inline const Error ErrNoCredentialStore =
    Sentinel("api key provider not found", ErrorKind::kNotFound);
inline const Error ErrBridgeUnauthorized =
    Sentinel("Quorvel bridge request is unauthorized", ErrorKind::kDenied);
inline const Error ErrAccountUnavailable =
    Sentinel("Quorvel account is unavailable for Agent", ErrorKind::kUnavailable);

using pluginapi_model = modelplugins::pluginapi::AgentModel;
using RuntimeConfig = ::pluvo::service::agentapp::engine::pi::RuntimeConfig;

// A failed model discovery; reason is "profile_model_discovery_" and its code, and the
// error reads "model discovery: " and the reason.
struct ModelDiscoveryError {
  std::string reason;
  // Of "profile_model_discovery_missing_fields": the request fields that were blank.
  std::vector<std::string> missing_fields;
};

struct ModelDiscoveryRequest {
  std::string profile_id;
  std::string base_url;
  std::string protocol;
  std::string api_key;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("profileId", &ModelDiscoveryRequest::profile_id, json::kOmitEmpty),
      json::Field("baseURL", &ModelDiscoveryRequest::base_url),
      json::Field("protocol", &ModelDiscoveryRequest::protocol),
      json::Field("apiKey", &ModelDiscoveryRequest::api_key, json::kOmitEmpty));
};

struct DiscoveredModel {
  std::string id;
  std::string name;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &DiscoveredModel::id),
                      json::Field("name", &DiscoveredModel::name, json::kOmitEmpty));
};

struct ModelDiscoveryResult {
  std::vector<DiscoveredModel> models;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("models", &ModelDiscoveryResult::models));
};

// One profile as clients send it and as it is stored.
struct ProfileMutation {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  std::string protocol;
  std::vector<std::string> input;
  bool reasoning = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  bool enabled = false;
  std::vector<pluginapi_model> models;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ProfileMutation::id), json::Field("name", &ProfileMutation::name),
      json::Field("baseURL", &ProfileMutation::base_url),
      json::Field("model", &ProfileMutation::model),
      json::Field("protocol", &ProfileMutation::protocol),
      json::Field("input", &ProfileMutation::input),
      json::Field("reasoning", &ProfileMutation::reasoning),
      json::Field("contextWindow", &ProfileMutation::context_window),
      json::Field("maxTokens", &ProfileMutation::max_tokens),
      json::Field("enabled", &ProfileMutation::enabled),
      json::Field("models", &ProfileMutation::models));
};

struct SettingsMutation {
  uint64_t revision = 0;
  std::vector<ProfileMutation> profiles;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("revision", &SettingsMutation::revision),
                      json::Field("profiles", &SettingsMutation::profiles));
};

struct APIKeyState {
  bool configured = false;
  std::string source;
  std::string masked;
  // Set in the answer of the save that cleared the key, with the text that says so.
  bool cleared = false;
  std::string notice;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("configured", &APIKeyState::configured),
                      json::Field("source", &APIKeyState::source),
                      json::Field("masked", &APIKeyState::masked, json::kOmitEmpty),
                      json::Field("cleared", &APIKeyState::cleared, json::kOmitEmpty),
                      json::Field("notice", &APIKeyState::notice, json::kOmitEmpty));
};

struct Profile {
  ProfileMutation profile;
  APIKeyState api_key;
};

struct Connection {
  std::string id;
  std::string provider_id;
  std::string label;
  std::string kind;
  std::string credential_ref;
  bool configured = false;
  bool enabled = false;
  std::vector<std::string> capabilities;
  std::vector<pluginapi_model> models;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Connection::id), json::Field("providerId", &Connection::provider_id),
      json::Field("label", &Connection::label), json::Field("kind", &Connection::kind),
      json::Field("credentialRef", &Connection::credential_ref, json::kOmitEmpty),
      json::Field("configured", &Connection::configured),
      json::Field("enabled", &Connection::enabled),
      json::Field("capabilities", &Connection::capabilities),
      json::Field("models", &Connection::models));
};

struct SettingsResponse {
  uint64_t revision = 0;
  std::vector<Profile> profiles;
  std::vector<Connection> connections;
};

// The JSON answer of the settings routes.
Result<std::string> SettingsResponseJSON(const SettingsResponse& response);

// The credential store slots the keys live in.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  [[nodiscard]] virtual Result<settings::StoredCredential> Get(std::string_view slot) = 0;
  [[nodiscard]] virtual Error Set(std::string_view slot, std::string_view value) = 0;
  [[nodiscard]] virtual Error Clear(std::string_view slot) = 0;
};

// One enabled plug-in's agent declaration, with the brand its connections show.
struct AgentDeclaration {
  std::string plugin_id;
  modelplugins::pluginapi::Contributions contributions;
  std::string icon;
  bool monochrome = false;
  std::map<std::string, modelplugins::pluginapi::AgentModelFamily> model_families;
};

// Turns the online account's model catalog (the gateway's answer body) into the agent
// models of the account connection, sorted by id.
using AccountModelSelector = std::function<Result<std::vector<pluginapi_model>>(
    std::string_view catalog, const modelplugins::pluginapi::AgentContribution&)>;

// Where a connection's requests go and the key they carry, when these do not come from the
// connection itself and the credential store.
struct ResolvedEndpoint {
  std::string base_url;
  std::string key;
};
using EndpointResolver = std::function<Result<ResolvedEndpoint>(const Context&)>;

// An agent API connection an application provider's settings give ("provider-settings@1"):
// where it is, its key's credential id and its models, and how to read the live endpoint.
struct APIConnection {
  std::string id;
  std::string runtime_route;
  std::vector<modelplugins::pluginapi::AgentFailureRule> failures;
  std::string provider_id;
  std::optional<bool> auth_header;
  std::string label;
  std::string credential_ref;
  std::string base_url;
  std::string api;
  bool enabled = true;
  std::vector<std::string> capabilities;
  std::vector<pluginapi_model> models;
  std::string problem;
  uint64_t revision = 0;
  std::map<std::string, std::map<std::string, json::Value>> model_options;
  EndpointResolver resolve;
};
// Every API connection the installed plug-ins declare, read afresh on each call.
using APIConnectionSource = std::function<Result<std::vector<APIConnection>>(const Context&)>;

// The agent connections the declarations give, in order, and the resolvers by connection id.
struct AgentBindings {
  std::vector<modelplugins::pluginapi::AgentConnection> connections;
  std::map<std::string, EndpointResolver> resolvers;
};

// The enabled plug-ins as the profiles see them.
class ProfileDeclarations {
 public:
  virtual ~ProfileDeclarations() = default;
  // In plug-in order.
  virtual std::vector<AgentDeclaration> AgentDeclarations() = 0;
  virtual bool ConnectionAvailable(std::string_view connection_id) = 0;
};

struct ConnectionsOptions {
  std::shared_ptr<settings::AppSettingStore> app_settings;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<ProfileDeclarations> declarations;
  std::string quorvel_base_url;
  std::shared_ptr<generation::core::QuorvelCredentialSource> quorvel_credentials;
  // Null: the account connection offers no models.
  AccountModelSelector account_model_selector;
  // The agent's private home; empty: the one inside the run's workspace.
  std::string pi_home;
  // Null: "provider-settings@1" declarations give no connections.
  APIConnectionSource api_connections;
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
};

// Helpers, exposed for their tests.
std::string ProfileIDFromName(std::string_view name);
bool ValidHTTPURL(std::string_view text);
// Whether a key saved for one base URL may go to the other: the same scheme, host (case
// aside) and port (the scheme's default when none is written); the path may differ.
bool SameKeyOrigin(std::string_view saved_base_url, std::string_view base_url);
std::string ProfileKeyName(std::string_view profile_id);
// The bridge's upstream URL for a request path (with optional query).
Result<std::string> BridgeUpstreamURL(std::string_view base_url, std::string_view path);

class Connections final : public ::pluvo::service::agentapp::engine::pi::PiRuntimeConfigPreparer {
 public:
  // Fails only when no bridge token can be drawn.
  static Result<std::unique_ptr<Connections>> Create(ConnectionsOptions options);

  // Called after every successful save of the profiles. The generation service that
  // serves the profiles as routes is built by a later start-up module, so it is installed
  // then; until then a save notifies nobody.
  void SetProfilesChanged(std::function<void()> changed) {
    std::lock_guard lock(profiles_changed_mu_);
    profiles_changed_ = std::move(changed);
  }
  bool HasProfilesChanged() const {
    std::lock_guard lock(profiles_changed_mu_);
    return static_cast<bool>(profiles_changed_);
  }

  Result<SettingsResponse> GetSettings(const Context& ctx);
  Result<SettingsResponse> SaveSettings(const Context& ctx, const SettingsMutation& mutation);
  Result<SettingsResponse> SetProfileAPIKey(const Context& ctx, std::string_view profile_id,
                                            std::string_view api_key);
  Result<SettingsResponse> ClearProfileAPIKey(const Context& ctx, std::string_view profile_id);

  // What the compatible-text plug-in reads afresh for each catalog load and request: the
  // stored profiles in stored order, and one profile's trimmed key (empty when none is set).
  Result<std::vector<ProfileMutation>> StoredProfiles(const Context& ctx);
  Result<std::string> StoredProfileKey(const Context& ctx, std::string_view profile_id);

  // The bridge: header is the pi program's request header. The gateway's answer, whatever
  // its status (redirects included: they are never followed), goes to answer as it
  // arrives: its head once, then its body in pieces; the result is that head. An error
  // before answer.on_head ran means nothing of an answer was passed on.
  Result<httpclient::Response> OpenQuorvelRequest(const Context& ctx, std::string_view method,
                                                  std::string_view path, std::string_view body,
                                                  const httpclient::Headers& header,
                                                  const httpclient::StreamHandler& answer);
  // Whether a bridge request may be served: outside an account, the header must carry the
  // bridge token. Checked before anything of the request's body is read.
  [[nodiscard]] Error AuthorizeBridge(const Context& ctx, const httpclient::Headers& header) const;
  // The token pi authenticates with on the bridge.
  const std::string& BridgeToken() const { return bridge_token_; }
  // The token of this run's account connection: the run's own, else in web mode a
  // placeholder that authorises nothing, else the process's.
  std::string RunBridgeToken(const Context& ctx) const;
  // The online account's agent models through the bridge; none without a contribution or
  // while its connection is unavailable.
  // In the web target every failure is a domain::AgentModelCatalogError naming its reason, and
  // one request (its domain::RequestMemo) reads the list once.
  Result<std::vector<pluginapi_model>> AccountAgentModels(
      const Context& ctx, const modelplugins::pluginapi::AgentContribution* account);

  // The agent connections of the declarations over these profiles; bridge_url is the base
  // URL of the account connection.
  Result<AgentBindings> Bindings(const Context& ctx, const std::vector<ProfileMutation>& profiles,
                                 std::string_view bridge_url);
  // The usable connections (enabled, available, and with a key or a native provider).
  Result<std::map<std::string, modelplugins::pluginapi::AgentConnection>> CurrentConnections(
      const Context& ctx);
  // The usable connections and, for each one left out, why and where to mend it.
  struct UsableConnections {
    std::map<std::string, modelplugins::pluginapi::AgentConnection> connections;
    std::map<std::string, std::string> left_out;
  };
  Result<UsableConnections> Usable(const Context& ctx);
  // A "connection/model" selection resolved against the usable connections.
  Result<modelplugins::pluginapi::AgentSelection> ResolveSelection(const Context& ctx,
                                                                   std::string_view selection);
  // Whether the subscription account's connection can be offered.
  bool DefaultAvailable(const Context& ctx, bool signed_in);
  // The model ids the endpoint lists (GET base + "/models"). An empty key with a profile id
  // takes that profile's stored key, only for the endpoint it was saved for.
  Result<std::vector<DiscoveredModel>> DiscoverModels(const Context& ctx,
                                                      std::string_view profile_id,
                                                      std::string_view base_url,
                                                      std::string_view protocol,
                                                      std::string_view api_key);

  // The run's model configuration: an immutable snapshot of the usable keyed connections
  // in the agent home, naming key variables that the environment carries.
  Result<RuntimeConfig> PrepareRuntimeConfig(const Context& ctx, std::string_view workspace_dir,
                                             std::string_view bridge_url) override;
  // The agent home of a run: the run's own, else the configured one, else the workspace's.
  std::string AgentHome(const Context& ctx, std::string_view workspace_dir) const;

 private:
  explicit Connections(ConnectionsOptions options, std::string token);

  struct Stored {
    uint64_t revision = 0;
    std::vector<ProfileMutation> profiles;
  };
  std::optional<modelplugins::pluginapi::AgentContribution> ProfileDeclaration();
  // The stored document as one read gives it; readers take no lock, so a writer waiting for
  // the database holds up only other writers. A first read that has to migrate runs as one.
  Result<Stored> Load();
  // The read of a writer: settings_mu_ held.
  Result<Stored> LoadLocked();
  static Result<Stored> Decode(std::string_view raw);
  Result<Stored> Migrate();
  Error Persist(uint64_t revision, const std::vector<ProfileMutation>& profiles);
  Result<settings::StoredCredential> ProfileKey(std::string_view profile_id);
  // cleared: the profiles whose key this save cleared, said so in their key state.
  Result<SettingsResponse> Response(uint64_t revision, std::vector<ProfileMutation> profiles,
                                    const std::set<std::string>& cleared = {});
  // rejected: set instead of passing on a 401 answer, which is then dropped; null passes
  // every answer on.
  // The bridge past the caller's checks: the account's request to the gateway.
  Result<httpclient::Response> BridgeRequest(const Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view body,
                                             const httpclient::Headers& header,
                                             const httpclient::StreamHandler& answer);
  // The account's model list as the gateway answers it now.
  Result<std::vector<pluginapi_model>> ReadAccountAgentModels(
      const Context& ctx, const modelplugins::pluginapi::AgentContribution& account);
  // The web model list's reason for a request that failed (err) or was answered status.
  Error WebCatalogRequestError(const Context& ctx, const Error& err) const;
  static std::string WebCatalogStatusReason(int status);
  Result<std::string> WriteRuntimeSnapshot(const std::string& home, const std::string& digest,
                                           const std::string& bytes);
  Result<httpclient::Response> Send(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view body,
                                    const httpclient::Headers& header, std::string_view token,
                                    std::string_view benefit_source,
                                    const httpclient::StreamHandler& answer, bool* rejected);

  ConnectionsOptions options_;
  std::string bridge_token_;
  httpclient::Client client_;
  std::mutex settings_mu_;  // each read-modify-write of the document (writers only)
  std::mutex config_mu_;    // the snapshot directories' work
  mutable std::mutex profiles_changed_mu_;
  std::function<void()> profiles_changed_;
};

}  // namespace pluvo::service::providerconnection::models
