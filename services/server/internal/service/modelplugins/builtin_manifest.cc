/*
 * Builds the built-in plug-in's manifest in memory from a compiled-in JSON definition and the
 * hosted contributions. The JSON gives the name, description and interface; the contributions give
 * the capabilities and requirements; identity, version and platform are set in code. Decoding
 * takes two steps, the outer object and then its ui member, and a failure in either throws.
 */
#include "services/server/internal/service/modelplugins/builtin_manifest.h"

#include <stdexcept>
#include <string>

#include "packages/base/json.h"
#include "packages/generation/pluginrpc/host_compat.h"
#include "packages/modelplugins/pluginapi/capabilities.h"
#include "services/server/internal/service/modelplugins/builtin_files.h"
#include "services/server/internal/service/modelplugins/installation.h"

namespace pluvo::service::modelplugins {
namespace {

namespace rpc = generation::pluginrpc;
namespace api = ::pluvo::modelplugins::pluginapi;

struct BuiltinDefinition {
  rpc::LocalizedText name;
  rpc::LocalizedText description;
  // Kept as undecoded JSON for the second decoding step.
  json::Raw ui;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &BuiltinDefinition::name),
                      json::Field("description", &BuiltinDefinition::description),
                      json::Field("ui", &BuiltinDefinition::ui));
};

// The order follows kCapabilities, not the contributions.
std::vector<std::string> CapabilitiesOf(const api::Contributions& contributions) {
  std::vector<std::string> out;
  for (std::string_view kind : api::kCapabilities) {
    if (contributions.Has(kind)) out.emplace_back(kind);
  }
  return out;
}

}  // namespace

rpc::Manifest BuiltinQuorvelManifest() {
  std::optional<std::string_view> text = builtin_files::File("builtin/quorvel.json");
  BuiltinDefinition definition;
  rpc::UI ui;
  // The order matters: text is read only when the file exists, and ui is decoded only after the
  // outer object has filled it.
  if (!text || json::UnmarshalComplete(*text, &definition) ||
      json::UnmarshalComplete(definition.ui.text(), &ui)) {
    throw std::runtime_error("built-in plugin definition cannot be decoded");
  }
  api::Contributions contributions = api::Hosted("quorvel");
  rpc::Manifest m;
  m.schema_version = rpc::kManifestSchemaVersion;
  m.id = std::string(kBuiltinQuorvelID);
  m.version = "1.2.0";
  m.name = definition.name;
  m.description = definition.description;
  m.author = "Quorvel";
  m.platform = "any";
  m.arch = "any";
  m.host_integration = "quorvel";
  m.capabilities = CapabilitiesOf(contributions);
  m.requires_ = rpc::RequirementsFor(nullptr, &contributions, {"pricing@1", "plugin-low-code@1"});
  m.ui = std::move(ui);
  // Moved last, since the capabilities and the requirements above still read it.
  m.contributions = std::move(contributions);
  return m;
}

}  // namespace pluvo::service::modelplugins
