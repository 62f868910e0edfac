// The parts of the generation contract the settings service works with: a plug-in's
// credential declarations and setup form (the generation contract's own records), the
// provider lists the generation runtime hands out, and the merged model catalog.
//
//   SetupCapability form{.label = "Example", .fields = {{.name = "baseUrl", .label = "URL",
//                                                        .kind = "url"}}};
//   form.normalize = [](const SetupValues& v) -> Result<SetupValues> { return v; };
//   PLUVO_TRY(settings.RegisterGenerationProviderSetup(Plugin{.id = "p", .setup = form}));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/generationengine/setup.h"

namespace pluvo::service::settings {

using SetupValues = generationengine::SetupValues;
using SetupField = generationengine::SetupField;
using SetupStatus = generationengine::SetupStatus;
using SetupCapability = generationengine::SetupCapability;
using ProviderSetup = generationengine::ProviderSetup;

inline constexpr std::string_view kCredentialKindAPIKey = "apiKey";
inline constexpr std::string_view kCredentialKindOAuth = "oauth";

inline constexpr std::string_view kProviderTypeAggregator = "aggregator";
inline constexpr std::string_view kRouteStatusAvailable = "available";

// The credential declarations are kept whole: the credential service lists the API keys
// with their labels, descriptions and hints from the groups this service hands out.
using CredentialSpec = generationengine::CredentialSpec;
using ProviderCredentials = generationengine::ProviderCredentials;

// What registration reads of a generation plug-in.
struct Plugin {
  std::string id;
  std::vector<CredentialSpec> credentials;
  std::optional<SetupCapability> setup;  // none when the plug-in has no form
};

struct CatalogFamily {
  std::string id;
  std::string label;
};

struct CatalogVersion {
  std::string id;
  std::string label;
};

struct CatalogRoute {
  std::string id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string presentation_label;
  std::string status;  // "available" marks a usable route
};

struct ProviderPresentation {
  std::map<std::string, std::string> label;  // by language, such as "zh-CN"
};

struct CatalogProvider {
  std::string id;
  std::string label;
  std::string provider_type;
  std::optional<ProviderPresentation> presentation;
};

// The merged catalog of every registered generation provider.
struct ModelCatalog {
  std::vector<CatalogFamily> families;
  std::vector<CatalogVersion> versions;
  std::vector<CatalogRoute> routes;
  std::vector<CatalogProvider> providers;
};

}  // namespace pluvo::service::settings
