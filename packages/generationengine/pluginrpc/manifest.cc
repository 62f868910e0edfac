/*
 * Turns manifest text into a Manifest and answers questions about it. ParseManifest only decodes;
 * during that step the Descriptor codec moves each route's contract from the separate JSON map
 * back into the catalog's routes, and writing does the reverse. The views then read the decoded
 * manifest without changing it, and several return an empty result unless the schema version is
 * the supported one. Parsing applies no manifest rules, so callers still have to run CheckHost and
 * Validate.
 */
#include "packages/generationengine/pluginrpc/manifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;

constexpr size_t kMaxArtifactNamespaceBytes = 256;

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Allows 1 to 92 characters, the first a lower-case letter. The pattern is built once and never
// freed, so it stays usable during static destruction.
const RE2& OwnerPattern() {
  static const RE2* const kPattern = new RE2("^[a-z][a-z0-9-]{0,91}$");
  return *kPattern;
}

}  // namespace

Error ArtifactStorage::Validate(std::string_view descriptor_id,
                                const std::vector<std::string>& capabilities) const {
  // The slash ends the id, so a descriptor "acme" cannot claim "acme-two/images/".
  const std::string prefix = std::string(descriptor_id) + "/";
  const std::string& ns = namespace_path;
  // Clean is expected to drop the final slash, so it is added back before comparing:
  // "acme/images/" survives unchanged, while "acme/../other/" becomes "other/" and is refused.
  bool clean = strings::HasSuffix(ns, "/") && filepath::Clean(ns) + "/" == ns;
  // The explicit length 5 keeps the NUL inside the set of refused characters; without it the
  // literal would end after the colon.
  if (service != "generation-artifacts@1" || !strings::HasPrefix(ns, prefix) ||
      ns.size() > kMaxArtifactNamespaceBytes || !clean ||
      ns.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string::npos || kinds.empty()) {
    return Error("invalid plugin artifact namespace");
  }
  std::set<std::string_view> seen;
  for (const std::string& kind : kinds) {
    // The insert runs last and reports a repeat: with capability "image", the kinds "image",
    // "image" fail on the second entry.
    if ((kind != "image" && kind != "video" && kind != "audio") || !Contains(capabilities, kind) ||
        !seen.insert(kind).second) {
      return Error("invalid plugin artifact kind");
    }
  }
  return Error();
}

std::string CLIHostServices::Authentication() const {
  if (login.service == "device-login@1") return "device";
  if (login.service == "interactive-login@1") return "interactive";
  return "";
}

api::Contributions RPCGenerationContributions(const Descriptor& descriptor) {
  // Gathers catalog routes and connection catalog kinds in one list, so both are merged by the
  // same loop below.
  std::vector<std::pair<std::string, bool>> routes;  // kind, asynchronous
  for (const ModelRoute& route : descriptor.catalog.routes)
    routes.emplace_back(route.kind, route.async);
  if (descriptor.connection_catalog) {
    for (const std::string& kind : descriptor.connection_catalog->kinds) {
      // These kinds have no route to ask, so a positive state version decides whether they are
      // asynchronous.
      routes.emplace_back(kind, descriptor.async_state_version > 0);
    }
  }
  api::Contributions out;
  for (const auto& [kind, asynchronous] : routes) {
    std::optional<api::GenerationContribution>* slot = nullptr;
    if (kind == "text") slot = &out.text;
    if (kind == "image") slot = &out.image;
    if (kind == "video") slot = &out.video;
    if (kind == "audio") slot = &out.audio;
    // Kinds outside the four slots add nothing and raise no error.
    if (slot == nullptr) continue;
    // The first route of a kind creates the contribution; later ones can only switch asynchronous
    // on. Two image routes, the first synchronous and the second asynchronous, give one
    // asynchronous image contribution.
    if (!slot->has_value()) {
      *slot = api::GenerationContribution{
          .concurrency = Contains(descriptor.concurrency_kinds, kind),
          .service = "plugin-rpc@1",
          .provider_id = descriptor.id,
          .catalog_source = "generation@1",
          .streaming = kind == "text" && descriptor.streaming,
      };
    }
    (*slot)->asynchronous = (*slot)->asynchronous || asynchronous;
  }
  return out;
}

// The pointer refers into this manifest, so it must not outlive it or a change to its
// contributions. Null means that no agent tools are declared.
const api::AgentToolsContribution* Manifest::AgentTools() const {
  if (!contributions || !contributions->agent || !contributions->agent->tools) return nullptr;
  return &*contributions->agent->tools;
}

std::string Manifest::OfficialOwner() const {
  if (id.size() < kOfficialNamespace.size() || !strings::HasPrefix(id, kOfficialNamespace)) {
    return "";
  }
  std::string owner = id.substr(kOfficialNamespace.size());
  // "quorvel.studio" gives "studio"; "quorvel." and "quorvel.a.b" give an empty owner, because the
  // pattern needs a leading letter and allows no dot.
  return RE2::FullMatch(owner, OwnerPattern()) ? owner : "";
}

// An empty result does not tell another schema version from a missing CLI declaration.
std::optional<CLIHostServices> Manifest::CLIView() const {
  if (schema_version != kManifestSchemaVersion || !generation || !generation->host_services) {
    return std::nullopt;
  }
  return generation->host_services->cli;
}

std::optional<ConnectionBinding> Manifest::ConnectionView() const {
  if (schema_version != kManifestSchemaVersion || !generation || !generation->host_services) {
    return std::nullopt;
  }
  return generation->host_services->connections;
}

bool Manifest::IsCLIIntegration() const { return CLIView().has_value(); }

// An API integration is what remains once CLI and connection bindings are ruled out, provided the
// UI asks for a provider connection with an API key or no authentication.
bool Manifest::IsAPIIntegration() const {
  return generation && !IsCLIIntegration() && !ConnectionView() && ui &&
         ui->connection == "provider" && (ui->auth.kind == "api-key" || ui->auth.kind == "none");
}

std::vector<std::string> Manifest::ConcurrencyKinds() const {
  std::vector<std::string> kinds;
  if (schema_version != kManifestSchemaVersion || !contributions) return kinds;
  // The fixed order makes the result independent of how the manifest lists its contributions.
  for (std::string_view kind : {"text", "image", "video", "audio"}) {
    const api::GenerationContribution* generation_kind = contributions->Generation(kind);
    if (generation_kind != nullptr && generation_kind->concurrency) kinds.emplace_back(kind);
  }
  return kinds;
}

api::Contributions Manifest::ContributionView() const {
  if (schema_version != kManifestSchemaVersion || !contributions) return api::Contributions{};
  return contributions->Clone();
}

// Resources declared under management win over those of the agent tools; the two are never merged.
std::optional<api::ToolRuntimeResources> Manifest::RuntimeResources() const {
  if (management && management->runtime) return management->runtime;
  const api::AgentToolsContribution* tools = AgentTools();
  if (tools != nullptr && tools->runtime) return tools->runtime;
  return std::nullopt;
}

UIManifestFacts Manifest::UIFacts() const {
  // Missing requirements or resource ids become empty lists. For connections and management, the
  // declares flags still tell absent from empty.
  UIManifestFacts facts{
      .id = id,
      .schema_version = schema_version,
      .host_integration = host_integration,
      .required_services = requires_ ? requires_->services : std::vector<std::string>{},
      .declares_connections = connections.has_value(),
      .declares_management = management.has_value(),
      .management_resource_ids = management
                                     ? management->resource_ids.value_or(std::vector<std::string>{})
                                     : std::vector<std::string>{},
  };
  if (contributions) facts.agent = contributions->agent;
  // Without a descriptor the generation facts stay unset, which differs from facts with empty
  // members.
  if (generation) {
    UIManifestFacts::Generation g{.id = generation->id,
                                  .authentication = generation->authentication};
    for (const CredentialSpec& credential : generation->credentials) {
      g.credential_ids.push_back(credential.id);
    }
    for (const SetupField& field : generation->fields) {
      g.setup_fields.push_back({.name = field.name, .kind = field.kind});
    }
    facts.generation = std::move(g);
  }
  return facts;
}

Result<Manifest> ParseManifest(std::string_view text) {
  Manifest manifest;
  PLUVO_TRY(json::UnmarshalComplete(text, &manifest, {.allow_unknown_fields = true}));
  return manifest;
}

}  // namespace pluvo::generationengine::pluginrpc

namespace pluvo::json {

using generationengine::pluginrpc::Descriptor;
using generationengine::pluginrpc::DescriptorRecord;
using generationengine::pluginrpc::RouteContract;

void Codec<Descriptor>::Write(Writer& w, const Descriptor& v) {
  // Copying into the base record leaves v untouched and selects the plain field encoding; encoding
  // a Descriptor here would lead back to this codec.
  DescriptorRecord document = v;
  // Contracts are rebuilt from the routes alone, so an entry left in the map cannot reach the
  // output without a route.
  document.route_contracts.clear();
  for (const generationengine::ModelRoute& route : v.catalog.routes) {
    // A repeated route id keeps the later route's contract.
    document.route_contracts[route.id] = RouteContract{.auth_keys = route.auth_keys,
                                                       .canonical_params = route.canonical_params,
                                                       .translation = route.translation};
  }
  internal::Encode(w, document, 0);
}

void Codec<Descriptor>::Read(Reader& r, Descriptor* v) {
  DescriptorRecord& document = *v;
  internal::Decode(r, &document);
  // After a failed decode the record may be only partly filled, so no contracts are assigned.
  if (r.error()) return;
  for (generationengine::ModelRoute& route : document.catalog.routes) {
    auto contract = document.route_contracts.find(route.id);
    if (contract == document.route_contracts.end()) continue;
    route.auth_keys = std::move(contract->second.auth_keys);
    route.canonical_params = std::move(contract->second.canonical_params);
    route.translation = std::move(contract->second.translation);
    // Removing each entry once used leaves only those no route claimed. With routes a and b and
    // contracts a and c, c remains and the read fails below.
    document.route_contracts.erase(contract);
  }
  if (!document.route_contracts.empty()) {
    r.Fail(Error("plugin contract references an unknown route"));
  }
  // Past this point the routes hold the contracts, so the map is emptied whether or not the check
  // above failed.
  document.route_contracts.clear();
}

}  // namespace pluvo::json
