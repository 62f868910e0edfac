// PluginOperation: one queued change of a plug-in package (install, update, import,
// activate, disable, uninstall, reinstall) as the settings view polls it, and the reason
// codes that tell the view why one failed.
//
//   PLUVO_ASSIGN_OR_RETURN(PluginOperation op, manager.QueueOperation(id, "", "disable"));
//   for (const PluginOperation& op : manager.ListOperations()) Show(op.state, op.position);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionInstallCurrent = "install-current";
inline constexpr std::string_view kActionImport = "import";
inline constexpr std::string_view kActionActivate = "activate";
inline constexpr std::string_view kActionDisable = "disable";
inline constexpr std::string_view kActionUninstall = "uninstall";
inline constexpr std::string_view kActionReinstall = "reinstall";

inline constexpr std::string_view kOperationQueued = "queued";
inline constexpr std::string_view kOperationRunning = "running";
// The action itself succeeded; the plug-in is still being retired.
inline constexpr std::string_view kOperationWaiting = "waiting";
inline constexpr std::string_view kOperationCompleted = "completed";
inline constexpr std::string_view kOperationFailed = "failed";

struct PluginOperation {
  std::string plugin_id;
  std::string version;
  std::string action;
  std::string state;
  int64_t position = 0;  // 1-based place in the queue while queued
  std::string reason;
  // The staged archive of an import; never leaves the server.
  std::string archive;

  bool Finished() const { return state == kOperationCompleted || state == kOperationFailed; }

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &PluginOperation::plugin_id),
                      json::Field("version", &PluginOperation::version, json::kOmitEmpty),
                      json::Field("action", &PluginOperation::action),
                      json::Field("state", &PluginOperation::state),
                      json::Field("position", &PluginOperation::position, json::kOmitEmpty),
                      json::Field("reason", &PluginOperation::reason, json::kOmitEmpty));
};

// The reason code of a failed operation ("model_plugin_..."), from the first known error
// the failure is or wraps.
std::string_view OperationFailureReason(const Error& err);

}  // namespace pluvo::service::pluginstore
