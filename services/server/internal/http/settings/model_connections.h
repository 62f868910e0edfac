// SettingsModelConnection: the model connection service as the Settings handlers call it,
// for the user's connection profiles and their keys and for the coding agent's account
// bridge (/api/v1/pi/quorvel/*path).
#pragma once

#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::http::settings {

// The bridge's body limit.
inline constexpr size_t kMaxBridgeBodyBytes = 33554432;
// The model discovery request's body limit.
inline constexpr size_t kMaxModelDiscoveryBodyBytes = 32768;
// The request key a web-mode bridge middleware sets to the path to forward.
inline constexpr std::string_view kWebModelPathKey = "web-model-path";

class SettingsModelConnection {
 public:
  using ModelConnectionSettings = service::providerconnection::models::SettingsResponse;
  virtual ~SettingsModelConnection() = default;
  virtual Result<ModelConnectionSettings> ClearProfileAPIKey(const Context& ctx,
                                                             std::string_view profile_id) = 0;
  virtual Result<std::vector<service::providerconnection::models::DiscoveredModel>> DiscoverModels(
      const Context& ctx,
      const service::providerconnection::models::ModelDiscoveryRequest& request) = 0;
  virtual Result<ModelConnectionSettings> GetSettings(const Context& ctx) = 0;
  // Refuses a bridge caller without the bridge's token, before its body is read.
  virtual Error AuthorizeQuorvelBridge(const Context& ctx, const httpclient::Headers& header) = 0;
  virtual Result<httpclient::Response> OpenQuorvelRequest(
      const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
      const httpclient::Headers& header, const httpclient::StreamHandler& answer) = 0;
  virtual Result<ModelConnectionSettings> SaveSettings(
      const Context& ctx,
      const service::providerconnection::models::SettingsMutation& mutation) = 0;
  virtual Result<ModelConnectionSettings> SetProfileAPIKey(const Context& ctx,
                                                           std::string_view profile_id,
                                                           std::string_view api_key) = 0;
};

}  // namespace pluvo::http::settings
