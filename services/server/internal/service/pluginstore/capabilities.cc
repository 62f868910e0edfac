// Lookups by which other subsystems find the plug-in that serves a capability, a model
// connection or an agent service, and take a lease on it. They hold no guard between their
// steps: the lease itself checks the plug-in again.
#include "packages/base/strings.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

// Yields nothing for a manifest of another schema version, so such a plug-in is invisible to all
// the lookups here. The result is a clone, which the caller may keep without holding on to the
// record.
std::optional<api::Contributions> ContributionsOf(const Installation& record) {
  const generationengine::pluginrpc::Manifest& manifest = record.manifest;
  if (manifest.schema_version != generationengine::pluginrpc::kManifestSchemaVersion ||
      !manifest.contributions) {
    return std::nullopt;
  }
  return manifest.contributions->Clone();
}

// Ownership is by exact id or by prefix: with the prefix "acme:" an agent owns "acme:1" but not
// "acme". The emptiness tests matter, because an empty prefix would match every connection.
bool OwnsConnection(const api::AgentContribution& agent, std::string_view connection_id) {
  if (agent.service.empty()) return false;
  return (!agent.connection_id.empty() && agent.connection_id == connection_id) ||
         (!agent.connection_prefix.empty() &&
          strings::HasPrefix(connection_id, agent.connection_prefix));
}

}  // namespace

// Does not look at mode or state: a disabled plug-in still shows its capabilities. An unknown id
// and a plug-in without contributions both give nullopt.
std::optional<api::Contributions> Service::CapabilityView(const std::string& id) const {
  std::optional<Installation> record = Lookup(id);
  if (!record) return std::nullopt;
  return ContributionsOf(*record);
}

Result<Release> Service::AcquireCapability(const std::string& id, std::string_view capability) {
  std::optional<api::Contributions> contributions = CapabilityView(id);
  if (!contributions || !contributions->Has(capability)) {
    return Error("插件不支持此能力 / Plugin does not support this capability");
  }
  return Acquire(id);
}

// The first match in the order of List() wins, usable or not, so a connection keeps its owner
// while the plug-in is disabled. An empty string means that nobody owns it.
std::string Service::ConnectionOwner(std::string_view connection_id) const {
  for (const Installation& record : List()) {
    std::optional<api::Contributions> contributions = ContributionsOf(record);
    if (contributions && contributions->agent &&
        OwnsConnection(*contributions->agent, connection_id)) {
      return record.manifest.id;
    }
  }
  return std::string();
}

bool Service::ConnectionAvailable(std::string_view connection_id) const {
  std::string owner = ConnectionOwner(connection_id);
  if (owner.empty()) return false;
  // The record is read afresh, since the plug-in may have been changed or removed after the owner
  // was found; its contributions are checked again for the same reason.
  std::optional<Installation> record = Lookup(owner);
  if (!record || !record->Usable()) return false;
  std::optional<api::Contributions> contributions = ContributionsOf(*record);
  return contributions && contributions->agent.has_value();
}

std::string Service::AgentServiceOwner(std::string_view service_id) const {
  // An empty id would otherwise equal the service of an agent contribution that names none.
  if (service_id.empty()) return std::string();
  std::string owner;
  for (const Installation& record : List()) {
    // Unusable plug-ins are passed over before the comparison, so a disabled one neither serves
    // the service nor makes it ambiguous.
    if (!record.Usable()) continue;
    std::optional<api::Contributions> contributions = ContributionsOf(record);
    if (!contributions || !contributions->agent || contributions->agent->service != service_id) {
      continue;
    }
    // Two owners make the service ambiguous: nobody serves it.
    if (!owner.empty()) return std::string();
    owner = record.manifest.id;
  }
  return owner;
}

// No owner and several owners both arrive here as an empty string, hence the one message for both.
Result<Release> Service::AcquireAgentService(std::string_view service_id) {
  std::string owner = AgentServiceOwner(service_id);
  if (owner.empty()) return Error("Agent service is unavailable or ambiguous");
  return Acquire(owner);
}

}  // namespace pluvo::service::pluginstore
