// Connections: the user's OpenAI-compatible model connection profiles (app setting
// "agent.model-connections.v2" with a revision), their keys in the credential store under
// "model-connection:<id>:api-key", and the account bridge through which the coding agent's
// model requests reach the online gateway with the signed-in account.
//
//   Connections connections({.app_settings = store, .keys = keys, .declarations = plugins,
//                            .quorvel_base_url = gateway, .quorvel_credentials = source});
//   PLUVO_ASSIGN_OR_RETURN(SettingsResponse s, connections.GetSettings(ctx));
//   PLUVO_ASSIGN_OR_RETURN(httpclient::Response r,
//       connections.OpenQuorvelRequest(ctx, "POST", "/v1/responses", body, header));
//
// Keys are shown only in MaskAPIKey form. A key belongs to the base URL it was saved for:
// deleting a profile, or changing its base URL, clears it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/credential_reader.h"

namespace pluvo::service::providerconnection::models {

inline constexpr std::string_view kSettingsKey = "agent.model-connections.v2";
inline constexpr std::string_view kLegacyV1Key = "agent.model-connections.v1";
inline constexpr std::string_view kLegacyRelayKey = "codex.relay.settings.v1";
inline constexpr std::string_view kModelProfilesService = "model-profiles@1";
inline constexpr uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1
// The bridge's own answers stop here; larger upstream answers fail.
inline constexpr int64_t kMaxBridgeResponseBytes = int64_t{64} << 20;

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
inline const Error ErrProfileNotFound =
    Sentinel("model connection profile not found", ErrorKind::kNotFound);
inline const Error ErrKeyRequired = Sentinel("apiKey is required", ErrorKind::kInvalidInput);
inline const Error ErrNoCredentialStore =
    Sentinel("api key provider not found", ErrorKind::kNotFound);
inline const Error ErrBridgeUnauthorized =
    Sentinel("Quorvel bridge request is unauthorized", ErrorKind::kDenied);
inline const Error ErrAccountUnavailable =
    Sentinel("Quorvel account is unavailable for Agent", ErrorKind::kUnavailable);

using pluginapi_model = ::pluvo::modelplugins::pluginapi::AgentModel;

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

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("configured", &APIKeyState::configured),
                      json::Field("source", &APIKeyState::source),
                      json::Field("masked", &APIKeyState::masked, json::kOmitEmpty));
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

// One enabled plug-in's agent declaration.
struct AgentDeclaration {
  std::string plugin_id;
  ::pluvo::modelplugins::pluginapi::Contributions contributions;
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
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
};

// Helpers, exposed for their tests.
std::string ProfileIDFromName(std::string_view name);
bool ValidHTTPURL(std::string_view text);
std::string ProfileKeyName(std::string_view profile_id);
// The bridge's upstream URL for a request path (with optional query).
Result<std::string> BridgeUpstreamURL(std::string_view base_url, std::string_view path);

class Connections {
 public:
  // Fails only when no bridge token can be drawn.
  static Result<std::unique_ptr<Connections>> Create(ConnectionsOptions options);

  Result<SettingsResponse> GetSettings(const Context& ctx);
  Result<SettingsResponse> SaveSettings(const Context& ctx, const SettingsMutation& mutation);
  Result<SettingsResponse> SetProfileAPIKey(const Context& ctx, std::string_view profile_id,
                                            std::string_view api_key);
  Result<SettingsResponse> ClearProfileAPIKey(const Context& ctx, std::string_view profile_id);

  // What the compatible-text plug-in reads afresh for each catalog load and request: the
  // stored profiles in stored order, and one profile's trimmed key (empty when none is set).
  Result<std::vector<ProfileMutation>> StoredProfiles(const Context& ctx);
  Result<std::string> StoredProfileKey(const Context& ctx, std::string_view profile_id);

  // The bridge: header is the pi program's request header. The answer is the gateway's,
  // whatever its status (redirects included: they are never followed).
  Result<httpclient::Response> OpenQuorvelRequest(const Context& ctx, std::string_view method,
                                                  std::string_view path, std::string_view body,
                                                  const httpclient::Headers& header);
  // The token pi authenticates with on the bridge.
  const std::string& BridgeToken() const { return bridge_token_; }

 private:
  explicit Connections(ConnectionsOptions options, std::string token);

  struct Stored {
    uint64_t revision = 0;
    std::vector<ProfileMutation> profiles;
  };
  std::optional<::pluvo::modelplugins::pluginapi::AgentContribution> ProfileDeclaration();
  Result<Stored> LoadLocked();
  Result<Stored> Migrate();
  Error Persist(uint64_t revision, const std::vector<ProfileMutation>& profiles);
  Result<settings::StoredCredential> ProfileKey(std::string_view profile_id);
  Result<SettingsResponse> Response(uint64_t revision, std::vector<ProfileMutation> profiles);
  Result<httpclient::Response> Send(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view body,
                                    const httpclient::Headers& header, std::string_view token,
                                    std::string_view benefit_source);

  ConnectionsOptions options_;
  std::string bridge_token_;
  httpclient::Client client_;
  std::mutex settings_mu_;  // each load and each read-modify-write of the document
};

}  // namespace pluvo::service::providerconnection::models
