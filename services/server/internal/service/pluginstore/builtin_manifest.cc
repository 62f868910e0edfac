/*
 * Builds the manifests of plug-ins that the host implements itself. Display text and UI come from
 * a JSON definition compiled into the program, while capabilities and requirements are derived
 * from the integration's hosted contributions, so they cannot disagree with what is served. The
 * public functions only choose the arguments of one shared builder. Nothing is cached: each call
 * decodes its definition again and throws when it is missing or malformed.
 */
#include "services/server/internal/service/pluginstore/builtin_manifest.h"

#include <stdexcept>
#include <string>

#include "packages/base/json.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "packages/modelplugins/pluginapi/capabilities.h"
#include "services/server/internal/service/pluginstore/builtin_files.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;
namespace api = modelplugins::pluginapi;

struct BuiltinDefinition {
  rpc::LocalizedText name;
  rpc::LocalizedText description;
  // Kept as raw JSON by the first decoding and turned into an rpc::UI by a second one in
  // HostedManifest.
  json::Raw ui;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &BuiltinDefinition::name),
                      json::Field("description", &BuiltinDefinition::description),
                      json::Field("ui", &BuiltinDefinition::ui));
};

// The result follows the order of kCapabilities, whatever the order inside the contributions.
std::vector<std::string> CapabilitiesOf(const api::Contributions& contributions) {
  std::vector<std::string> out;
  for (std::string_view kind : api::kCapabilities) {
    if (contributions.Has(kind)) out.emplace_back(kind);
  }
  return out;
}

// A manifest of the host's own: its name, description and UI from the compiled-in
// definition file, its contributions the hosted ones of the integration.
rpc::Manifest HostedManifest(std::string_view file, std::string id, std::string version,
                             const std::string& integration,
                             const std::vector<std::string>& extra_services) {
  // The tests below depend on their order: a missing file stops before the text is dereferenced,
  // and the UI is decoded only once the outer definition has been.
  std::optional<std::string_view> text = builtin_files::File(file);
  BuiltinDefinition definition;
  rpc::UI ui;
  if (!text || json::UnmarshalComplete(*text, &definition) ||
      json::UnmarshalComplete(definition.ui.text(), &ui)) {
    throw std::runtime_error("built-in plugin definition cannot be decoded");
  }
  api::Contributions contributions = api::Hosted(integration);
  rpc::Manifest m;
  m.schema_version = rpc::kManifestSchemaVersion;
  m.id = std::move(id);
  m.version = std::move(version);
  m.name = definition.name;
  m.description = definition.description;
  m.author = "Quorvel";
  m.platform = "any";
  m.arch = "any";
  m.host_integration = integration;
  // Capabilities and requirements both read the contributions, so they are computed before the
  // move into the manifest at the end.
  m.capabilities = CapabilitiesOf(contributions);
  m.requires_ = rpc::RequirementsFor(nullptr, &contributions, extra_services);
  m.ui = std::move(ui);
  m.contributions = std::move(contributions);
  return m;
}

}  // namespace

rpc::Manifest BuiltinQuorvelManifest() {
  return HostedManifest("builtin/quorvel.json", std::string(kBuiltinQuorvelID), "1.2.0", "quorvel",
                        {"pricing@1", "plugin-low-code@1"});
}

std::vector<rpc::Manifest> EmbeddedOfficialManifests() {
  return {
      HostedManifest("builtin/custom-api.json", "quorvel.custom-api", "1.0.0", "custom-api", {})};
}

}  // namespace pluvo::service::pluginstore
