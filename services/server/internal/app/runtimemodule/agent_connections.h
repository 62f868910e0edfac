// The agent's API connections that model plug-ins declare over an application provider's
// settings ("provider-settings@1"): each qualifying plug-in's agent contribution, read
// against the provider's current setup values, gives one connection whose endpoint and key
// are read afresh whenever a run resolves it.
//
//   options.api_connections = ConfiguredAgentConnections([plugins] { return plugins->List(); },
//                                                        settings);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/settings/records.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app::runtimemodule {

// The installed plug-ins, every installation.
using InstallationLister = std::function<std::vector<service::pluginstore::Installation>()>;

// A source that, on each call, lists the plug-ins and the provider settings and answers the
// declared connections in plug-in id order (empty when nothing qualifies). A plug-in
// qualifies when it is enabled and ready, its schema version 4 manifest contributes an agent
// part of service "provider-settings@1" with settings, and its provider has settings. A
// failed settings read is the source's error.
service::providerconnection::models::APIConnectionSource ConfiguredAgentConnections(
    InstallationLister list, std::shared_ptr<service::settings::Settings> settings);

// The connection one contribution declares over one provider's settings; none without a
// contribution, its settings, the secret field's credential id or declared models.
std::optional<service::providerconnection::models::APIConnection> DeclaredAgentConnection(
    std::shared_ptr<service::settings::Settings> settings,
    const modelplugins::pluginapi::AgentContribution* contribution,
    const service::settings::GenerationProviderSettings& provider);

}  // namespace pluvo::app::runtimemodule
