/*
 * Checks what a management action sends back, from the whole result down to single buttons and
 * links, and stops at the first broken rule. ControlResult::Validate takes the optional parts in
 * turn; a view leads through its groups to their items, and an item to its buttons and links.
 * Duplicate ids are found with sets created during the call, so no state outlives it. The
 * ToolManagement handed down holds the resource ids a view may name, and goes along to the button
 * and connection checks.
 */
#include "packages/modelplugins/pluginapi/control_results.h"

#include <algorithm>
#include <set>

#include "packages/base/json.h"
#include "packages/base/url.h"
#include "packages/modelplugins/pluginapi/identifiers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxProgressItemBytes = 128;
constexpr size_t kMaxDataBytes = 2097152;
constexpr size_t kMaxPreviewIDBytes = 128;
constexpr size_t kMaxGroups = 16;
constexpr size_t kMaxNotices = 16;
constexpr size_t kMaxViewResources = 16;
constexpr size_t kMaxQueueTargetBytes = 128;
constexpr size_t kMaxGroupItems = 128;
constexpr size_t kMaxManagementItemIDBytes = 128;
constexpr size_t kMaxDetails = 16;
constexpr size_t kMaxItemActions = 8;
constexpr size_t kMaxLinks = 8;
constexpr size_t kMaxLinkTargetBytes = 4096;

bool CompleteResultLabel(const LocalizedText& text) { return Complete(text, kMaxLabelBytes); }

bool IsStatusTone(std::string_view tone) {
  for (std::string_view known : {"muted", "info", "success", "warning", "error"}) {
    if (tone == known) return true;
  }
  return false;
}

// The host part of "host:port", without the brackets of an IPv6 literal.
std::string_view HostWithoutPort(std::string_view host) {
  // "[::1]:8080" has its closing bracket at index 4, so substr(1, 3) gives "::1". Brackets come
  // first because the last-colon rule below would cut inside a bracketed address that has no port.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

Error CheckLink(const ManagementLink& link) {
  if (!CompleteResultLabel(link.label) || link.target.size() > kMaxLinkTargetBytes) {
    return Error("invalid management link");
  }
  // The kind decides how the target is read, so a new kind needs its own branch here; unlisted
  // kinds are refused.
  if (link.kind == "directory") {
    if (link.target.empty() || link.target.front() != '/') return Error("invalid directory link");
  } else if (link.kind == "service") {
    if (!IsLocalPreviewAddress(link.target)) return Error("invalid service link");
  } else {
    return Error("invalid management link kind");
  }
  return Error();
}

// The caller passes one id set per group, so an id may recur in another group but not in the same
// one. The set holds views into the items' own strings, which must stay unchanged while it is in
// use.
Error CheckManagementItem(const ManagementItem& item, std::set<std::string_view>& ids,
                          const ToolManagement& management) {
  if (item.status &&
      (!CompleteResultLabel(item.status->label) || !IsStatusTone(item.status->tone))) {
    return Error("invalid management item status");
  }
  if (item.id.empty() || item.id.size() > kMaxManagementItemIDBytes ||
      !ids.insert(item.id).second || !CompleteResultLabel(item.title) ||
      item.details.size() > kMaxDetails || item.actions.size() > kMaxItemActions ||
      item.links.size() > kMaxLinks) {
    return Error("invalid management item");
  }
  // The description is optional, but once it has any entry both required languages must be filled.
  if (!item.description.empty() && !CompleteResultLabel(item.description)) {
    return Error("invalid management description");
  }
  for (const LocalizedText& detail : item.details) {
    if (!CompleteResultLabel(detail)) return Error("invalid management detail");
  }
  for (const ManagementButton& button : item.actions) PLUVO_TRY(CheckButton(button, management));
  for (const ManagementLink& link : item.links) PLUVO_TRY(CheckLink(link));
  return Error();
}

// The close button may not carry a prompt; otherwise it follows the same rules as an item's
// button.
Error CheckPreview(const ManagementPreview& preview, const ToolManagement& management) {
  if (preview.id.empty() || preview.id.size() > kMaxPreviewIDBytes ||
      !CompleteResultLabel(preview.title) || !IsLocalPreviewAddress(preview.url) ||
      preview.close.prompt) {
    return Error("invalid management preview");
  }
  return CheckButton(preview.close, management);
}

}  // namespace

bool IsLocalPreviewAddress(std::string_view text) {
  Result<URL> url = ParseURL(text);
  if (!url.ok() || url->scheme != "http" || url->user.has_value() || !url->fragment.empty() ||
      text.find('#') != std::string_view::npos) {
    return false;
  }
  // Compared as a whole name, so "localhost.example" does not pass as "localhost".
  std::string_view host = HostWithoutPort(url->host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Error ControlProgress::Validate() const {
  if (item_id.size() > kMaxProgressItemBytes || (!item_id.empty() && !IsActionID(item_id))) {
    return Error("invalid progress item id");
  }
  if (!unit.empty() && unit != "bytes" && unit != "count") return Error("invalid progress unit");
  // The upper bound applies only to a known total: 5 of 0 passes, 5 of 5 passes, 5 of 3 fails.
  if (!CompleteResultLabel(label) || completed < 0 || total < 0 ||
      (total > 0 && completed > total)) {
    return Error("invalid control progress");
  }
  return Error();
}

Error ManagementView::Validate(const ToolManagement& management) const {
  if (groups.size() > kMaxGroups || notices.size() > kMaxNotices) {
    return Error("management view exceeds limits");
  }
  if (resources.size() > kMaxViewResources || queue_target.size() > kMaxQueueTargetBytes) {
    return Error("invalid management resources");
  }
  for (const std::string& resource : resources) {
    const auto& declared = management.resource_ids;
    // With no declared list, a view that names any resource fails, while one with an empty
    // resource list still passes.
    if (!declared || std::find(declared->begin(), declared->end(), resource) == declared->end()) {
      return Error("undeclared management resource");
    }
  }
  for (const LocalizedText& notice : notices) {
    if (!CompleteResultLabel(notice)) return Error("invalid management notice");
  }
  std::set<std::string_view> group_ids;
  for (const ManagementGroup& group : groups) {
    if (!IsActionID(group.id) || !group_ids.insert(group.id).second ||
        !CompleteResultLabel(group.title) || group.items.size() > kMaxGroupItems) {
      return Error("invalid management group");
    }
    // Created anew for each group, which limits the uniqueness of item ids to their group.
    std::set<std::string_view> item_ids;
    for (const ManagementItem& item : group.items) {
      PLUVO_TRY(CheckManagementItem(item, item_ids, management));
    }
  }
  return Error();
}

Error ControlResult::Validate(const ToolManagement& management) const {
  // The size is tested first, so oversized text is never parsed. Empty data means there is none
  // and skips the parser.
  if (data.text().size() > kMaxDataBytes || (!data.empty() && !json::Parse(data.text()).ok())) {
    return Error("invalid resource response");
  }
  if (connections) PLUVO_TRY(connections->Validate(management));
  if (view) PLUVO_TRY(view->Validate(management));
  if (preview) PLUVO_TRY(CheckPreview(*preview, management));
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
