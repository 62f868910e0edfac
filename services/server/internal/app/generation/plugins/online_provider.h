// What the plug-in host needs of the online generation provider: its configuration, whose
// Enabled function the host replaces by the generation policy's answer, and the constructor
// of its plug-in (id "quorvel"). Until that provider is built no constructor is given, and
// contributions bound to it fail.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "packages/base/http_client.h"
#include "packages/generation/plugin.h"
#include "packages/generation/providers.h"
#include "services/server/internal/app/generation/webtransport/online_provider_credentials.h"

namespace pluvo::app::generation::plugins {

inline constexpr char kOnlineProviderID[] = "quorvel";

struct OnlineProviderConfig {
  std::function<bool()> enabled;
  // The gateway and the HTTP client configured for it.
  std::string base_url;
  httpclient::ClientOptions http;
  // Set by the generation module: the signed-in account's credential for each gateway
  // call, and in the web target a client that sends gateway requests through the account
  // service, with the remote and public catalogs switched on.
  std::shared_ptr<webtransport::provider::CredentialSource> credentials;
  std::optional<httpclient::Client> client;
  bool remote_catalog = false;
  bool public_catalog = false;
  ::pluvo::generation::ArtifactSink artifacts;
};

using OnlineProviderFactory =
    std::function<::pluvo::generation::Plugin(const OnlineProviderConfig& config)>;

struct OnlineProviderOptions {
  OnlineProviderConfig config;
  OnlineProviderFactory factory;  // absent: no online provider in this build
};

}  // namespace pluvo::app::generation::plugins
