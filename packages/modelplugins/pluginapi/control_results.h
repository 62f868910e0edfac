// What management actions report and return: progress of background actions, and results
// with data, a management view (groups of items with buttons and links), a local preview
// or a connection list. The host checks every report and result before passing it on.
//
//   PLUVO_TRY(progress.Validate());
//   PLUVO_TRY(result.Validate(*manifest.management));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/modelplugins/pluginapi/connections.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/management.h"

namespace pluvo::modelplugins::pluginapi {

struct ControlProgress {
  std::string item_id;  // the view item the progress belongs to
  LocalizedText label;
  int64_t completed = 0;
  int64_t total = 0;  // 0: unknown
  std::string unit;   // "", bytes, count

  Error Validate() const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("itemId", &ControlProgress::item_id, json::kOmitEmpty),
                      json::Field("label", &ControlProgress::label),
                      json::Field("completed", &ControlProgress::completed),
                      json::Field("total", &ControlProgress::total),
                      json::Field("unit", &ControlProgress::unit, json::kOmitEmpty));
};

struct ManagementStatus {
  LocalizedText label;
  std::string tone;  // muted, info, success, warning, error

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("label", &ManagementStatus::label), json::Field("tone", &ManagementStatus::tone));
};

struct ManagementLink {
  std::string kind;    // directory, service
  std::string target;  // an absolute directory, or a local web address
  LocalizedText label;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &ManagementLink::kind), json::Field("target", &ManagementLink::target),
      json::Field("label", &ManagementLink::label));
};

struct ManagementItem {
  std::optional<ManagementStatus> status;
  std::string id;
  LocalizedText title;
  LocalizedText description;
  std::vector<LocalizedText> details;
  std::vector<ManagementButton> actions;
  std::vector<ManagementLink> links;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("status", &ManagementItem::status, json::kOmitEmpty),
      json::Field("id", &ManagementItem::id), json::Field("title", &ManagementItem::title),
      json::Field("description", &ManagementItem::description, json::kOmitEmpty),
      json::Field("details", &ManagementItem::details, json::kOmitEmpty),
      json::Field("actions", &ManagementItem::actions, json::kOmitEmpty),
      json::Field("links", &ManagementItem::links, json::kOmitEmpty));
};

struct ManagementGroup {
  std::string id;
  LocalizedText title;
  std::vector<ManagementItem> items;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ManagementGroup::id), json::Field("title", &ManagementGroup::title),
      json::Field("items", &ManagementGroup::items));
};

struct ManagementView {
  std::vector<LocalizedText> notices;
  std::vector<ManagementGroup> groups;
  std::vector<std::string> resources;  // declared resources shown with the view
  std::string queue_target;            // a managed connection whose queue panel is shown

  Error Validate(const ToolManagement& management) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("notices", &ManagementView::notices, json::kOmitEmpty),
                      json::Field("groups", &ManagementView::groups),
                      json::Field("resources", &ManagementView::resources, json::kOmitEmpty),
                      json::Field("queueTarget", &ManagementView::queue_target, json::kOmitEmpty));
};

struct ManagementPreview {
  std::string id;
  LocalizedText title;
  std::string url;  // a local web address
  ManagementButton close;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ManagementPreview::id), json::Field("title", &ManagementPreview::title),
      json::Field("url", &ManagementPreview::url), json::Field("close", &ManagementPreview::close));
};

struct ControlResult {
  json::Raw data;
  bool close = false;  // with a connection list: close the open dialog instead of refreshing
  std::optional<ManagementView> view;
  std::optional<ManagementPreview> preview;
  std::optional<ConnectionList> connections;

  Error Validate(const ToolManagement& management) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("data", &ControlResult::data, json::kOmitEmpty),
                      json::Field("close", &ControlResult::close, json::kOmitEmpty),
                      json::Field("view", &ControlResult::view, json::kOmitEmpty),
                      json::Field("preview", &ControlResult::preview, json::kOmitEmpty),
                      json::Field("connections", &ControlResult::connections, json::kOmitEmpty));
};

// An http URL on the loopback host (127.0.0.1, localhost or ::1), any port and path, with
// neither user information nor a fragment.
bool IsLocalPreviewAddress(std::string_view text);

}  // namespace pluvo::modelplugins::pluginapi
