/*
 * Answers whether a candidate manifest may take the place of an installed one. The official and
 * local entry points check source, schema, id and version, then hand over to
 * CompatibleUpdateContracts, which calls CompatibleCapabilities and CompatibleQueueIdentities.
 * Tools, routes and setup fields are walked from the installed side and looked up in the
 * candidate, so an addition there passes while a removal or changed identity does not. Nothing is
 * kept between calls, and the first broken rule ends the test with false.
 */
#include "services/server/internal/service/pluginstore/compat.h"

#include <string_view>

#include "packages/base/json.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;
namespace api = modelplugins::pluginapi;

// CompatibleCapabilities looks up these names in both manifests; a kind missing from this list
// would not be compared at all.
constexpr std::string_view kGenerationKinds[] = {"text", "image", "video", "audio"};

// Compared in full through their JSON form, for records without an equality of their own.
template <typename T>
bool SameJson(const T& a, const T& b) {
  // A value that cannot be marshalled counts as different, so the update is refused rather than
  // let through unchecked.
  Result<std::string> left = json::MarshalChecked(a);
  Result<std::string> right = json::MarshalChecked(b);
  return left.ok() && right.ok() && *left == *right;
}

bool SchemaFour(const rpc::Manifest& m) { return m.schema_version == rpc::kManifestSchemaVersion; }

// The result points into c, so c must outlive every use of it; null means there is no agent or the
// agent has no tools.
const api::AgentToolsContribution* ToolsOf(const api::Contributions& c) {
  return c.agent && c.agent->tools ? &*c.agent->tools : nullptr;
}

bool SameUIForm(const rpc::Manifest& current, const rpc::Manifest& candidate) {
  // Two manifests that both lack a form do not match either. A true result therefore also tells
  // the caller that both ui values are present.
  if (!current.ui || !candidate.ui) return false;
  return SameJson(current.ui->fields, candidate.ui->fields) &&
         current.ui->credential_ids == candidate.ui->credential_ids;
}

bool CompatibleAgent(const api::AgentContribution& current, const api::AgentContribution& next) {
  if (current.service != next.service || current.engine != next.engine ||
      current.connection_id != next.connection_id ||
      current.connection_prefix != next.connection_prefix ||
      current.native_provider != next.native_provider) {
    return false;
  }
  // An empty route on the installed side leaves the candidate free to set one; once set, it must
  // stay the same. The prefix below follows the same rule.
  if (!current.runtime_route.empty() && current.runtime_route != next.runtime_route) return false;
  if (!current.runtime_route_prefix.empty() &&
      current.runtime_route_prefix != next.runtime_route_prefix) {
    return false;
  }
  // Both sides must agree on having settings, so the dereference of next.settings below has a
  // value.
  if (current.settings.has_value() != next.settings.has_value()) return false;
  if (current.settings) {
    const api::AgentSettings& a = *current.settings;
    const api::AgentSettings& b = *next.settings;
    if (a.provider_id != b.provider_id || a.model_field != b.model_field ||
        a.base_url_field != b.base_url_field || a.credential_field != b.credential_field) {
      return false;
    }
  }
  return true;
}

bool CompatibleTools(const api::AgentToolsContribution& current,
                     const api::AgentToolsContribution* next) {
  if (next == nullptr || next->service != current.service) return false;
  // Each installed tool needs a candidate tool with equal id and scope. Descriptions are not
  // compared, and extra candidate tools are ignored. MCP servers are matched the same way below.
  for (const api::AgentTool& tool : current.tools) {
    bool kept = false;
    for (const api::AgentTool& other : next->tools) {
      kept = kept || (other.id == tool.id && other.scope == tool.scope);
    }
    if (!kept) return false;
  }
  for (const api::AgentMCPServer& server : current.mcp) {
    bool kept = false;
    for (const api::AgentMCPServer& other : next->mcp) {
      kept = kept || (other.id == server.id && other.scope == server.scope);
    }
    if (!kept) return false;
  }
  // A runtime may be added where there was none, but an existing one must stay equal in its whole
  // JSON form.
  return !current.runtime || (next->runtime && SameJson(*current.runtime, *next->runtime));
}

// Returns a pointer into the catalog, valid while the catalog is unchanged; with duplicate ids the
// first one wins.
const generationengine::ModelRoute* FindRoute(const generationengine::ModelCatalog& catalog,
                                              const std::string& id) {
  for (const generationengine::ModelRoute& route : catalog.routes) {
    if (route.id == id) return &route;
  }
  return nullptr;
}

// Stored tasks and saved choices name routes by id and expect the same model behind them.
bool RoutesKept(const rpc::Descriptor& current, const rpc::Descriptor& candidate) {
  for (const generationengine::ModelRoute& route : current.catalog.routes) {
    const generationengine::ModelRoute* next = FindRoute(candidate.catalog, route.id);
    // Only identity and execution fields count here. A new label or new parameters leave the route
    // kept, while a switch of async does not.
    if (next == nullptr || next->family_id != route.family_id || next->provider != route.provider ||
        next->model != route.model || next->adapter != route.adapter || next->kind != route.kind ||
        next->execution_target_id != route.execution_target_id || next->async != route.async) {
      return false;
    }
  }
  return true;
}

bool SetupFieldsKept(const rpc::Descriptor& current, const rpc::Descriptor& candidate) {
  for (const generationengine::SetupField& field : current.fields) {
    bool kept = false;
    for (const generationengine::SetupField& other : candidate.fields) {
      // The label is left out on purpose of the match: a field may be reworded, but its name, kind
      // and credential link must hold.
      kept = kept || (other.name == field.name && other.kind == field.kind &&
                      other.credential_id == field.credential_id);
    }
    if (!kept) return false;
  }
  return true;
}

}  // namespace

bool CompatibleOfficialUpdate(const Installation& current, const rpc::Manifest& candidate) {
  const rpc::Manifest& installed = current.manifest;
  if (!SchemaFour(installed) || !SchemaFour(candidate)) return false;
  const std::string owner = candidate.OfficialOwner();
  if (current.source != "official" || owner.empty() || installed.id != candidate.id) return false;
  if (installed.host_integration != candidate.host_integration) return false;
  // The host integrations are already known to be equal, so testing the candidate's for emptiness
  // covers both. The tool pointers are only compared with null within this expression and must not
  // be kept.
  const bool agent_tools = candidate.host_integration.empty() &&
                           ToolsOf(installed.ContributionView()) != nullptr &&
                           ToolsOf(candidate.ContributionView()) != nullptr;
  // A package qualifies through its owner's host integration or through agent tools. With an empty
  // integration and no tools, the empty string differs from the non-empty owner and the update is
  // refused.
  if (candidate.host_integration != owner && !agent_tools) return false;
  if (installed.version == candidate.version) return false;
  if (agent_tools && !SameUIForm(installed, candidate)) return false;
  return CompatibleUpdateContracts(installed, candidate);
}

bool CompatibleLocalUpdate(const Installation& current, const rpc::Manifest& candidate) {
  const rpc::Manifest& installed = current.manifest;
  if (current.source != "local" || !SchemaFour(installed) || !SchemaFour(candidate) ||
      installed.id != candidate.id || installed.version == candidate.version) {
    return false;
  }
  if (!installed.host_integration.empty() || !candidate.host_integration.empty()) return false;
  if (installed.platform != candidate.platform || installed.arch != candidate.arch) return false;
  // SameUIForm has to run first: it returns false when a form is missing, which keeps the
  // connection comparison from dereferencing an empty ui.
  if (!SameUIForm(installed, candidate) || installed.ui->connection != candidate.ui->connection) {
    return false;
  }
  if (!CompatibleUpdateContracts(installed, candidate)) return false;
  // Routes are checked for local packages only; the official path does not call RoutesKept.
  return !installed.generation ||
         (candidate.generation && RoutesKept(*installed.generation, *candidate.generation));
}

bool CompatibleUpdateContracts(const rpc::Manifest& current, const rpc::Manifest& candidate) {
  if (!CompatibleCapabilities(current, candidate)) return false;
  if (!rpc::CompatibleCLIStorage(current.CLIView(), candidate.CLIView())) return false;
  if (current.ConnectionView() != candidate.ConnectionView()) return false;
  // Generation may neither appear nor disappear in an update; past these two lines both
  // descriptors exist.
  if (!current.generation) return !candidate.generation;
  if (!candidate.generation) return false;
  const rpc::Descriptor& a = *current.generation;
  const rpc::Descriptor& b = *candidate.generation;
  if (!CompatibleQueueIdentities(a, b)) return false;
  if (current.IsCLIIntegration() &&
      (a.early_receipt != b.early_receipt || a.observation != b.observation)) {
    return false;
  }
  if (a.id != b.id || a.async_state_version != b.async_state_version) return false;
  // Setup fields may grow, but credentials must be equal as a whole, so adding one credential is
  // enough to refuse the update.
  return SetupFieldsKept(a, b) && a.credentials == b.credentials;
}

bool CompatibleCapabilities(const rpc::Manifest& current, const rpc::Manifest& candidate) {
  const api::Contributions a = current.ContributionView();
  const api::Contributions b = candidate.ContributionView();
  // With no installed agent there is nothing to keep, and the candidate may bring one.
  if (a.agent) {
    if (!b.agent || !CompatibleAgent(*a.agent, *b.agent)) return false;
    if (a.agent->tools && !CompatibleTools(*a.agent->tools, ToolsOf(b))) return false;
  }
  for (std::string_view kind : kGenerationKinds) {
    const api::GenerationContribution* mine = a.Generation(kind);
    if (mine == nullptr) continue;
    const api::GenerationContribution* theirs = b.Generation(kind);
    if (theirs == nullptr || theirs->service != mine->service ||
        theirs->provider_id != mine->provider_id ||
        theirs->catalog_source != mine->catalog_source) {
      return false;
    }
  }
  return true;
}

bool CompatibleQueueIdentities(const rpc::Descriptor& current, const rpc::Descriptor& candidate) {
  // A missing policy reads as scope "plugin". No policy against an explicit "plugin" passes; no
  // policy against "connection" fails.
  auto scope = [](const rpc::Descriptor& d) {
    return d.queue_policy ? d.queue_policy->scope : std::string("plugin");
  };
  if (scope(current) != scope(candidate)) return false;
  for (const generationengine::ModelRoute& route : current.catalog.routes) {
    // A route absent from the candidate is skipped here, since only shared routes matter; for
    // local updates RoutesKept refuses the removal afterwards.
    if (FindRoute(candidate.catalog, route.id) == nullptr) continue;
    // Only the presence of a policy is compared, not its contents. Policies on routes new in the
    // candidate are not looked at.
    if (current.route_queue_policies.contains(route.id) !=
        candidate.route_queue_policies.contains(route.id)) {
      return false;
    }
  }
  return true;
}

}  // namespace pluvo::service::pluginstore
