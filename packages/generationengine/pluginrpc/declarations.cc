/*
 * Checks a manifest through two independent entries, ValidateManagement and ValidateContributions,
 * and reports the first broken rule as an Error; a default Error means accepted.
 * ValidateContributions first refuses what a local package may not claim, then lets the
 * contributions validate themselves, and then picks one path: tool-only packages end there,
 * packages with a descriptor go to ValidateRPCContributions, and the rest must be hosted
 * connectors for CheckConnector. The later steps dereference optionals that the earlier ones have
 * tested, so the order matters. Nothing is stored between calls.
 */
#include "packages/generationengine/pluginrpc/declarations.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/connection_contracts.h"
#include "packages/generationengine/pluginrpc/owned_contract.h"

namespace pluvo::generationengine::pluginrpc::internal {
namespace {

namespace api = modelplugins::pluginapi;

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The finiteness test is needed because trunc leaves infinity unchanged, so the comparison alone
// would call it whole.
bool Whole(double value) { return std::isfinite(value) && std::trunc(value) == value; }

std::optional<api::AgentContribution> HostedAgent(const Manifest& m) {
  return api::Hosted(m.host_integration).agent;
}

// Accepts max_tokens and temperature, each at most once; the first is required, the second
// optional.
Error CheckTextParameters(const api::GenerationContribution& text) {
  std::set<std::string_view> names;
  bool token_limit = false;
  for (const api::Parameter& p : text.parameters) {
    // NaN makes every ordering comparison false, so without the isfinite tests a NaN bound would
    // slip past min > max and the range checks below.
    if (!names.insert(p.name).second || (p.name != "max_tokens" && p.name != "temperature") ||
        !std::isfinite(p.min) || !std::isfinite(p.max) || p.min > p.max ||
        !api::Complete(p.label)) {
      return Error("invalid text parameter declaration");
    }
    if (p.name == "max_tokens") {
      token_limit = true;
      // Both ends must be whole and lie within 1 to 10000000: a minimum of 1.5 fails Whole, a
      // maximum of 10000001 fails the range. Testing one end each is enough because min <= max
      // already holds.
      if (p.type != "integer" || !p.model_limit || p.min < 1 || p.max > 10000000 || !Whole(p.min) ||
          !Whole(p.max)) {
        return Error("invalid token parameter");
      }
    } else if (p.type != "number" || p.model_limit || p.min < 0 || p.max > 2) {
      return Error("invalid temperature parameter");
    }
  }
  if (!token_limit) return Error("token limit declaration missing");
  return Error();
}

// An official package's agent connector against the hosted definition it implements.
Error CheckConnector(const Manifest& m, bool official) {
  // Dereferenced without a test; ValidateContributions has already refused a manifest without
  // contributions.
  const api::Contributions& c = *m.contributions;
  if (!c.agent || c.agent->settings || !c.agent->models.empty()) {
    return Error("Agent connector missing");
  }
  const api::AgentContribution& agent = *c.agent;
  std::optional<api::AgentContribution> hosted = HostedAgent(m);
  // Each identity field must equal the hosted definition's, so a package cannot take over another
  // integration's connection or route. A host integration whose definition has no agent is refused
  // here too.
  if (!official || !hosted || agent.service != hosted->service ||
      agent.connection_id != hosted->connection_id ||
      agent.connection_prefix != hosted->connection_prefix ||
      agent.runtime_route != hosted->runtime_route ||
      agent.runtime_route_prefix != hosted->runtime_route_prefix ||
      agent.native_provider != hosted->native_provider) {
    return Error("hosted connection is outside its granted ownership");
  }
  if (agent.service == "pi-account@1") {
    // An account is bound by one fixed connection id and a native provider, so a prefix, a
    // protocol map or a text contribution is refused.
    if (!official || agent.connection_id.empty() || agent.native_provider.empty() ||
        !agent.connection_prefix.empty() || !agent.protocols.empty() || c.text) {
      return Error("unsupported account binding");
    }
    return Error();
  }
  const api::GenerationContribution* text = c.text ? &*c.text : nullptr;
  // The reverse of the account case: profiles share a connection prefix instead of a fixed id and
  // must bring a streaming text contribution. The null test has to precede the uses of text.
  if (agent.service != "model-profiles@1" || !official || agent.connection_prefix.empty() ||
      !agent.connection_id.empty() || !agent.native_provider.empty() || text == nullptr ||
      text->service != "compatible-text@1" || text->provider_id != m.host_integration ||
      text->catalog_source != "model-profiles@1" || !text->streaming || text->asynchronous) {
    return Error("unsupported profile binding");
  }
  if (text->connection_prefix != agent.connection_prefix) {
    return Error("profile connection identity mismatch");
  }
  // Equal sizes, together with the lookup of every agent key in the loop below, prove that both
  // maps have the same keys.
  if (agent.protocols.empty() || agent.protocols.size() != text->protocols.size()) {
    return Error("profile protocols missing");
  }
  for (const auto& [key, engine_api] : agent.protocols) {
    // The two maps name the same protocol differently: "openai-responses" on the agent side needs
    // "responses" on the text side. Any other engine name maps to an empty string and is refused.
    auto wire = text->protocols.find(key);
    std::string_view expected = engine_api == "openai-responses"     ? "responses"
                                : engine_api == "openai-completions" ? "chat-completions"
                                                                     : "";
    if (expected.empty() || wire == text->protocols.end() || wire->second != expected) {
      return Error("unsupported profile protocol");
    }
  }
  // The loop accepts any consistent pairing, so "responses" mapped to completions on both sides
  // would pass it. This check pins the two keys to their own engine names; further keys are still
  // allowed.
  auto responses = agent.protocols.find("responses");
  auto completions = agent.protocols.find("chatCompletions");
  if (responses == agent.protocols.end() || responses->second != "openai-responses" ||
      completions == agent.protocols.end() || completions->second != "openai-completions") {
    return Error("saved profile protocols must be preserved");
  }
  return CheckTextParameters(*text);
}

// Two absent contributions are equal; one absent is a difference. Parameters are compared by
// position, so the same ones in another order do not match.
bool SameGeneration(const std::optional<api::GenerationContribution>& a,
                    const std::optional<api::GenerationContribution>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // std::tie holds references, so comparing copies no strings or maps; both contributions outlive
  // the tuples.
  auto members = [](const api::GenerationContribution& g) {
    return std::tie(g.concurrency, g.label, g.connection_prefix, g.service, g.provider_id,
                    g.catalog_source, g.protocols, g.streaming, g.asynchronous);
  };
  if (members(*a) != members(*b) || a->parameters.size() != b->parameters.size()) return false;
  for (size_t i = 0; i < a->parameters.size(); ++i) {
    const api::Parameter& x = a->parameters[i];
    const api::Parameter& y = b->parameters[i];
    if (std::tie(x.name, x.label, x.type, x.min, x.max, x.model_limit) !=
        std::tie(y.name, y.label, y.type, y.min, y.max, y.model_limit)) {
      return false;
    }
  }
  return true;
}

Error CheckRoutes(const Descriptor& d, const api::Contributions& c) {
  const std::vector<std::string>& streams = d.catalog.text_stream_routes;
  // A repeated id makes the set smaller than the list, which is how duplicates are found.
  std::set<std::string_view> stream_ids(streams.begin(), streams.end());
  if (stream_ids.size() != streams.size() || (!streams.empty() && !d.streaming)) {
    return Error("invalid text stream declaration");
  }
  std::set<std::string_view> ids;
  for (const ModelRoute& route : d.catalog.routes) {
    if (route.id.empty() || route.provider != d.id) return Error("invalid RPC route identity");
    if (!ids.insert(route.id).second) return Error("duplicate RPC route");
    // An asynchronous route needs a positive state version. Any other needs a synchronous executor
    // or its own entry among the streams, so a streamed text route passes even when d.synchronous
    // is false.
    bool executable =
        route.async ? d.async_state_version > 0 : d.synchronous || stream_ids.contains(route.id);
    if (c.Generation(route.kind) == nullptr || !executable) {
      return Error("route has no matching execution capability");
    }
  }
  // Looks from the stream ids back to the routes; the loop above would not notice an id that names
  // no route.
  for (const std::string& id : streams) {
    auto route = std::find_if(d.catalog.routes.begin(), d.catalog.routes.end(),
                              [&](const ModelRoute& r) { return r.id == id; });
    if (route == d.catalog.routes.end() || route->kind != "text" || route->async) {
      return Error("invalid text stream route");
    }
  }
  return Error();
}

}  // namespace

bool ValidPackagePath(std::string_view path) {
  // Refuses every path that Clean would rewrite, and tests a leading ".." separately. The explicit
  // length 3 keeps the NUL in the search set; without it the literal would end after the colon.
  return !path.empty() && path.front() != '/' && filepath::Clean(path) == path &&
         !strings::HasPrefix(path, "../") && path != ".." &&
         path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

Error ValidateToolEntrypoint(const Manifest& m) {
  if (!ValidPackagePath(m.entrypoint) || !m.executables.empty()) {
    return Error("invalid Agent tool entrypoint");
  }
  return Error();
}

Error ValidateManagement(const Manifest& m, bool official) {
  if (!m.management) {
    if (m.connections) return Error("connections require plugin management");
    return Error();
  }
  // Reached only with management declared; an empty entrypoint is reported before the
  // declaration's own validation runs.
  if (m.entrypoint.empty()) return Error("management requires an executable");
  const api::ToolManagement& management = *m.management;
  PLUVO_TRY(management.Validate());
  if (m.connections) {
    const api::ConnectionManagement& connections = *m.connections;
    PLUVO_TRY(connections.Validate(management));
    // The store id follows the kind of package: an official one uses its host integration, a local
    // one its own id, and the local one may not name a managed resource.
    if (official && connections.store_id != m.host_integration) {
      return Error("connection store must match its owner");
    }
    if (!official && (connections.store_id != m.id || !connections.managed_resource_id.empty())) {
      return Error("private connection store must use the plugin identity");
    }
    // Where execution also has a connection binding, both must point at the same store.
    std::optional<ConnectionBinding> binding = m.ConnectionView();
    if (binding && binding->store_id != connections.store_id) {
      return Error("connection store differs from execution snapshots");
    }
  }
  std::optional<api::ToolRuntimeResources> runtime = m.RuntimeResources();
  for (const std::string& id : management.resource_ids.value_or(std::vector<std::string>{})) {
    // An id is owned when the runtime lists it as a project or, for official packages, when it is
    // the managed resource. Local packages also need their id and a dot in front: for acme.images,
    // "acme.images.comfy" passes and "comfy" does not.
    bool owned = (runtime && Contains(runtime->project_ids, id)) ||
                 (official && m.connections && m.connections->managed_resource_id == id);
    if (!owned || (!official && !strings::HasPrefix(id, m.id + "."))) {
      return Error("management resource is outside plugin ownership");
    }
  }
  return Error();
}

Error ValidateRPCContributions(const Manifest& m, bool official) {
  // Requires both generation and contributions to be set; ValidateContributions tests them before
  // calling.
  const Descriptor& d = *m.generation;
  const api::Contributions& c = *m.contributions;
  PLUVO_TRY(ValidateConcurrencyKinds(d.concurrency_kinds));
  for (const std::string& kind : d.concurrency_kinds) {
    if (c.Generation(kind) == nullptr)
      return Error("concurrency kind has no generation capability");
  }
  bool connection_binding = m.ConnectionView().has_value();
  // An official executor needs one of the three integration forms, and a host integration, if
  // named, must equal the descriptor id. A local one must use the package id as its descriptor id.
  bool owned = official ? (m.IsAPIIntegration() || m.IsCLIIntegration() || connection_binding) &&
                              (m.host_integration.empty() || m.host_integration == d.id)
                        : d.id == m.id;
  if (!owned || (d.dynamic && !connection_binding) || (d.remote_setup && !m.IsCLIIntegration())) {
    return Error("unsupported RPC capability services");
  }
  if (connection_binding) {
    PLUVO_TRY(ValidateConnectionContract(m));
    if (c.agent || c.text || c.audio) return Error("unsupported connection capability");
  }
  if (m.IsCLIIntegration() && (c.agent || c.text || c.audio)) {
    return Error("CLI executors require declared host services and image/video capabilities");
  }
  PLUVO_TRY(CheckRoutes(d, c));
  // Recomputed from the descriptor and compared for all four kinds, so a contribution the
  // descriptor does not imply fails just like a missing one.
  api::Contributions derived = RPCGenerationContributions(d);
  if (!SameGeneration(c.text, derived.text) || !SameGeneration(c.image, derived.image) ||
      !SameGeneration(c.video, derived.video) || !SameGeneration(c.audio, derived.audio)) {
    return Error("generation capability does not match its executor catalog");
  }
  // An agent without a service, such as one that only carries tools, has no settings binding to
  // check.
  if (!c.agent || c.agent->service.empty()) return Error();
  const api::AgentContribution& agent = *c.agent;
  // Connection and route are derived from the descriptor id: acme.images needs "api-acme.images"
  // and "api/acme.images".
  if (agent.service != "provider-settings@1" || agent.connection_id != "api-" + d.id ||
      agent.runtime_route != "api/" + d.id || !agent.settings ||
      agent.settings->provider_id != d.id || !agent.connection_prefix.empty() ||
      !agent.native_provider.empty() || !agent.protocols.empty()) {
    return Error("invalid Agent settings binding");
  }
  return ValidateAgentModelContract(d, *agent.settings, agent.models);
}

Error ValidateContributions(const Manifest& m, bool official) {
  if (!m.contributions) return Error("missing capability declaration");
  const api::Contributions& c = *m.contributions;
  const api::AgentToolsContribution* tools = m.AgentTools();
  if (!official) {
    bool local_service =
        !c.agent || c.agent->service.empty() || c.agent->service == "provider-settings@1";
    bool own_executor =
        !m.generation || (!m.generation->host_services && !m.generation->connection_catalog);
    // A local package must bring a descriptor or agent tools. This runs before the contributions'
    // own validation, so a forbidden claim is reported as such even if its fields are also
    // malformed.
    if ((!m.generation && tools == nullptr) || !local_service || !m.host_integration.empty() ||
        !own_executor) {
      return Error(
          "local plugins may only contribute their own generation or Agent tool "
          "capabilities");
    }
  }
  PLUVO_TRY(c.Validate(m.capabilities));
  if (tools != nullptr) {
    PLUVO_TRY(ValidateToolEntrypoint(m));
    if (!m.generation && c.agent->service.empty()) {
      if (c.text || c.image || c.video || c.audio || !m.host_integration.empty()) {
        return Error("tool-only packages cannot claim model or account services");
      }
      return Error();
    }
  }
  // A descriptor decides the path even when tools are present. A local package without one gets to
  // CheckConnector only with tools and a provider-settings service, and is refused there.
  if (m.generation) return ValidateRPCContributions(m, official);
  return CheckConnector(m, official);
}

}  // namespace pluvo::generationengine::pluginrpc::internal
