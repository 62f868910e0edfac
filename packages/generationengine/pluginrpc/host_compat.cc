/*
 * Decides whether a plug-in package can run on this host. It derives from the manifest's
 * contributions the host services they imply, requires the package to declare at least those, and
 * then requires the host to offer what was declared. The helpers append service ids to one list
 * without regard to repeats; RequirementsFor sorts it and removes them. A host that falls short
 * and a declaration that leaves out a needed service both give an error wrapping
 * ErrUnsupportedHost, while a malformed declaration gives a plain one.
 */
#include "packages/generationengine/pluginrpc/host_compat.h"

#include <algorithm>
#include <set>

#include "packages/base/format.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "packages/modelplugins/pluginapi/identifiers.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;

// Bounds what counts as a well-formed declaration; whether the host speaks that version is asked
// later, in CheckHost.
constexpr int64_t kMaxRPCVersion = 9999;
// Applies to the declared list: 32 services pass, 33 are refused.
constexpr size_t kMaxServices = 32;

bool HostListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename T>
bool ContainsValue(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One action with a form is enough to need the forms service.
bool HasForm(const api::ToolManagement& management) {
  return std::any_of(management.actions.begin(), management.actions.end(),
                     [](const api::ControlAction& action) { return !action.form.empty(); });
}

// Connection and tools are independent: an agent with an empty service can still bring tools, and
// one with a service may have none. With service "provider-settings@1" and no tools it adds that
// id, "agent-connections@1" and "agent-settings-connectors@1".
void AddAgent(const api::AgentContribution& agent, std::vector<std::string>& out) {
  if (!agent.service.empty()) {
    out.push_back(agent.service);
    out.push_back("agent-connections@1");
    if (agent.service == "provider-settings@1") out.push_back("agent-settings-connectors@1");
  }
  if (!agent.tools) return;
  const api::AgentToolsContribution& tools = *agent.tools;
  out.push_back(tools.service);
  out.insert(out.end(), tools.host_services.begin(), tools.host_services.end());
  if (tools.management) {
    out.push_back("plugin-management@1");
    if (HasForm(*tools.management)) out.push_back("plugin-management-forms@1");
  }
  // Needed as soon as a single tool asks for confirmation.
  if (std::any_of(tools.tools.begin(), tools.tools.end(),
                  [](const api::AgentTool& tool) { return tool.confirmation.has_value(); })) {
    out.push_back("agent-tool-confirmation@1");
  }
  if (tools.runtime) out.push_back("runtime-catalog@1");
}

// The first four ids are implied by having a descriptor at all; the others depend on which
// optional parts it declares.
void AddDescriptor(const Descriptor& d, std::vector<std::string>& out) {
  for (const char* service :
       {"generation@1", "plugin-rpc@1", "owned-contract@1", "catalog-presentation@1"}) {
    out.push_back(service);
  }
  if (d.estimation) out.push_back("pricing@1");
  if (!d.host_services) return;
  const HostServicesDeclaration& host = *d.host_services;
  if (host.artifact_storage) out.push_back("owned-artifact-storage@1");
  if (host.artifacts) out.push_back("generation-artifacts@1");
  if (host.app_metadata) out.push_back("application-metadata@1");
  // Here and below, ids taken from the declaration itself are added as they stand. If the host
  // doesn't know one, CheckHost reports it.
  if (host.connections) out.push_back(host.connections->service);
  if (host.cli) {
    const CLIHostServices& cli = *host.cli;
    if (!cli.defaults.empty()) out.push_back("cli-config-defaults@1");
    // Login and profile come with cli unconditionally, unlike the optional projects, sessions and
    // artifacts.
    out.push_back(cli.login.service);
    out.push_back(cli.profile.service);
    out.push_back("cli-binding-rules@1");
    if (cli.projects) out.push_back(cli.projects->service);
    if (cli.sessions) out.push_back(cli.sessions->service);
    if (cli.artifacts) out.push_back(cli.artifacts->service);
  }
}

// Collects what the manifest's own management section implies, passed to RequirementsFor as extra
// because neither the descriptor nor the contributions hold it.
std::vector<std::string> ManagementServices(const Manifest& m) {
  std::vector<std::string> extra;
  // Returns before the connections below are looked at, so they add a service here just for a
  // manifest with a management section.
  if (!m.management) return extra;
  const api::ToolManagement& management = *m.management;
  extra.push_back("plugin-management@1");
  if (management.host_services) {
    extra.insert(extra.end(), management.host_services->begin(), management.host_services->end());
  }
  // Hooks and assets lead to the same service, so either one is enough.
  if (!management.resource_hooks.empty() || management.assets) {
    extra.push_back("plugin-resource-hooks@1");
  }
  if (management.runtime) extra.push_back("runtime-catalog@1");
  if (HasForm(management)) extra.push_back("plugin-management-forms@1");
  if (m.connections) extra.push_back(m.connections->service);
  return extra;
}

}  // namespace

// What this host offers, built once and not destroyed at exit. A service id that the functions
// above add but this list lacks makes the packages that need it fail CheckHost, so a new id
// belongs in both places.
const HostSupport& DefaultHostSupport() {
  static const HostSupport* const kSupport = new HostSupport{
      .manifest_versions = {kManifestSchemaVersion},
      .rpc_versions = {1},
      .services = {"generation-concurrency@1",
                   "plugin-resource-hooks@1",
                   "owned-artifact-storage@1",
                   "cli-config-defaults@1",
                   "catalog-labels@1",
                   "plugin-ui@1",
                   "plugin-low-code@1",
                   "agent-tools@1",
                   "agent-connections@1",
                   "cli-binding-rules@1",
                   "catalog-presentation@1",
                   "agent-settings-connectors@1",
                   "plugin-management@1",
                   "plugin-management-forms@1",
                   "agent-tool-confirmation@1",
                   "media-tools@1",
                   "runtime-catalog@1",
                   "runtime-resources@1",
                   "workspace-files@1",
                   "asset-library@1",
                   "capabilities@1",
                   "generation@1",
                   "plugin-rpc@1",
                   "owned-contract@1",
                   "pricing@1",
                   "pi-account@1",
                   "model-profiles@1",
                   "compatible-text@1",
                   "provider-settings@1",
                   "account-bridge@1",
                   "account-generation@1",
                   "device-login@1",
                   "interactive-login@1",
                   "user-cli-profile@1",
                   "account-projects@1",
                   "account-project-sessions@1",
                   "generation-artifacts@1",
                   "connection-snapshots@1",
                   "application-metadata@1",
                   "plugin-connections@1",
                   "connection-store@1"},
  };
  return *kSupport;
}

// Either pointer may be null, and that part then adds nothing. The result holds at least
// "capabilities@1", even for an empty package.
HostRequirements RequirementsFor(const Descriptor* descriptor,
                                 const api::Contributions* contributions,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> services = {"capabilities@1"};
  services.insert(services.end(), extra.begin(), extra.end());
  if (contributions != nullptr) {
    if (contributions->agent) AddAgent(*contributions->agent, services);
    for (std::string_view kind : {"text", "image", "video", "audio"}) {
      const api::GenerationContribution* generation = contributions->Generation(kind);
      // Kinds the package doesn't contribute are skipped; a contributed one needs both its service
      // and its catalog source.
      if (generation == nullptr) continue;
      services.push_back(generation->service);
      services.push_back(generation->catalog_source);
      if (generation->concurrency) services.push_back("generation-concurrency@1");
    }
  }
  if (descriptor != nullptr) AddDescriptor(*descriptor, services);
  // unique removes neighbours only, so the sort has to come first. It also fixes the order in
  // which missing services are found, so the same manifest gives the same error.
  std::sort(services.begin(), services.end());
  services.erase(std::unique(services.begin(), services.end()), services.end());
  return HostRequirements{.rpc = 1, .services = std::move(services)};
}

// Checks the declaration by itself first, then against what the contributions imply. Declaring
// more than needed is allowed; declaring less isn't.
Error Manifest::ValidateHostRequirements() const {
  if (!requires_ || requires_->rpc < 1 || requires_->rpc > kMaxRPCVersion ||
      requires_->services.empty() || requires_->services.size() > kMaxServices) {
    return Error("invalid host requirements");
  }
  // The views point into requires_->services, which doesn't change during the loop.
  std::set<std::string_view> seen;
  for (const std::string& service : requires_->services) {
    // insert reports false in second for an id already seen, so a repeat fails like a malformed
    // id.
    if (!api::IsHostServiceID(service) || !seen.insert(service).second) {
      return Error("invalid or repeated host service requirement");
    }
  }
  HostRequirements needed =
      RequirementsFor(generation ? &*generation : nullptr,
                      contributions ? &*contributions : nullptr, ManagementServices(*this));
  for (const std::string& service : needed.services) {
    if (!HostListContains(requires_->services, service)) {
      // Wraps the sentinel, unlike the errors above, so that Is recognises it; the message names
      // the first missing id in sorted order.
      return Errorf("%w: missing host service requirement: %s", ErrUnsupportedHost(), service);
    }
  }
  return Error();
}

// The manifest version comes first, so a package with an unsupported version is reported as that
// and its other fields aren't judged.
Error Manifest::CheckHost(const HostSupport& support) const {
  if (!ContainsValue(support.manifest_versions, schema_version)) {
    return Errorf(
        "%w: 声明 v%d 不受支持，请使用匹配的插件与 Pluvo 版本 / Manifest v%d is unsupported; use "
        "matching plugin and Pluvo versions",
        ErrUnsupportedHost(), schema_version, schema_version);
  }
  // Has to run before the lines below, which read requires_ without a test: it fails when
  // requires_ is absent.
  PLUVO_TRY(ValidateHostRequirements());
  if (!ContainsValue(support.rpc_versions, requires_->rpc)) {
    return Errorf("%w: RPC v%d", ErrUnsupportedHost(), requires_->rpc);
  }
  // Goes through the declared list, not the derived one, so a service declared without being
  // needed must be offered as well.
  for (const std::string& service : requires_->services) {
    if (!HostListContains(support.services, service)) {
      return Errorf("%w: %q", ErrUnsupportedHost(), service);
    }
  }
  return Error();
}

}  // namespace pluvo::generationengine::pluginrpc
