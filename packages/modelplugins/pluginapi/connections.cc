/*
 * Validates a plug-in's connection management declaration and the connection lists it produces.
 * Both checks take the plug-in's tool management, because actions, host services and resources
 * named here must be declared there. They stop at the first error and change nothing.
 */
#include "packages/modelplugins/pluginapi/connections.h"

#include <algorithm>
#include <set>

#include "packages/modelplugins/pluginapi/capabilities.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxStoreIDBytes = 100;
constexpr size_t kMaxItems = 1024;
constexpr size_t kMaxConnectionActions = 8;
constexpr size_t kMaxConnectionItemIDBytes = 128;
constexpr size_t kMaxEndpointBytes = 4096;

// An absent list contains nothing, just like an empty one.
bool OptionalListContains(const std::optional<std::vector<std::string>>& list,
                          std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

bool IsTone(std::string_view tone) {
  for (std::string_view known : {"success", "info", "warning", "error", "muted"}) {
    if (tone == known) return true;
  }
  return false;
}

// The caller passes the same ids set for the whole list, so a repeated item ID fails at the
// insert. The set holds views into the items, which must outlive it.
Error CheckConnectionItem(const ConnectionItem& item, std::set<std::string_view>& ids,
                          const ToolManagement& management) {
  if (item.id.empty() || item.id.size() > kMaxConnectionItemIDBytes ||
      !ids.insert(item.id).second || !Complete(item.title, kMaxLabelBytes) ||
      !Complete(item.status, kMaxLabelBytes) || item.endpoint.size() > kMaxEndpointBytes ||
      !IsTone(item.tone) || item.actions.size() > kMaxConnectionActions) {
    return Error("invalid connection item");
  }
  // The description is optional, but once given it must be complete, like the title and status.
  if (!item.description.empty() && !Complete(item.description, kMaxLabelBytes)) {
    return Error("invalid connection description");
  }
  for (const std::string& capability : item.capabilities) {
    if (!IsCapability(capability)) return Error("invalid connection capability");
  }
  for (const ManagementButton& button : item.actions) PLUVO_TRY(CheckButton(button, management));
  return Error();
}

}  // namespace

Error ConnectionManagement::Validate(const ToolManagement& management) const {
  // Null when management has no such action; the condition below tests that before it reads
  // read_only.
  const ControlAction* list_action = management.Action(list);
  // Listing must be a read-only action. An absent host_services list fails too, so services
  // inherited from the contribution have to be filled in beforehand.
  if (service != kConnectionsService || store_id.empty() || store_id.size() > kMaxStoreIDBytes ||
      list_action == nullptr || !list_action->read_only ||
      !OptionalListContains(management.host_services, kConnectionStoreService)) {
    return Error("invalid connection management declaration");
  }
  // An empty ID means that no resource is managed.
  if (!managed_resource_id.empty() &&
      !OptionalListContains(management.resource_ids, managed_resource_id)) {
    return Error("managed resource must be explicitly declared");
  }
  return Error();
}

Error ConnectionList::Validate(const ToolManagement& management) const {
  // The action limit here covers the list's own buttons; each item has a separate allowance of 8.
  if (items.size() > kMaxItems || actions.size() > kMaxConnectionActions) {
    return Error("connection list exceeds limits");
  }
  std::set<std::string_view> ids;
  for (const ConnectionItem& item : items) PLUVO_TRY(CheckConnectionItem(item, ids, management));
  for (const ManagementButton& button : actions) PLUVO_TRY(CheckButton(button, management));
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
