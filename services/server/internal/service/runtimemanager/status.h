// The runtime as the settings pages show it: one status per catalog project with its
// installation and service state, the list of them, and the tail of a service's log. The
// JSON keys are the ones the web client reads; empty members are left out except those
// marked as always written.
//
//   RuntimeProjectList list = *manager->ListRuntimeProjects(ctx);
//   std::string body = json::Marshal(list);   // {"projects":[{"id":"comfyui",...}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/runtime/records/installation.h"

namespace pluvo::service::runtimemanager {

// The runtime's own records have the same members and keys as the settings pages want.
using RuntimeInstallationEvent = runtime::records::InstallationProgress;
using RuntimeInstallationStep = runtime::records::InstallationStep;
using RuntimeInstallationLogEntry = runtime::records::InstallationLogEntry;
using RuntimeProjectOperationBlocker = runtime::records::ProjectRemovalBlocker;

// An operation on a project, as nested under the "operation" key of a RuntimeProjectStatus. It
// carries its own phase, message, events, steps and logs beside the status's install_* members,
// and nothing here copies one set to the other, so code that fills both must do so itself. The id,
// kind and state are written even when empty.
struct RuntimeProjectOperation {
  std::string id;
  std::string kind;
  std::string state;
  std::string phase;
  std::string message;
  // The element types of these three lists are aliases of the runtime's own records, so a key
  // renamed there changes this JSON and the install_* lists of the status alike.
  std::vector<RuntimeInstallationEvent> events;
  std::vector<RuntimeInstallationStep> steps;
  std::vector<RuntimeInstallationLogEntry> logs;
  // The text and the code are left out independently of each other, so a client can't infer from
  // one key that the other is present.
  std::string error;
  std::string error_code;
  std::vector<RuntimeProjectOperationBlocker> blockers;
  // Each row ties a JSON key to a member. A member added above without a row here is not part of
  // this table, and renaming the member doesn't change its key: error_code goes out as
  // "errorCode".
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &RuntimeProjectOperation::id),
      json::Field("kind", &RuntimeProjectOperation::kind),
      json::Field("state", &RuntimeProjectOperation::state),
      json::Field("phase", &RuntimeProjectOperation::phase, json::kOmitEmpty),
      json::Field("message", &RuntimeProjectOperation::message, json::kOmitEmpty),
      json::Field("events", &RuntimeProjectOperation::events, json::kOmitEmpty),
      json::Field("steps", &RuntimeProjectOperation::steps, json::kOmitEmpty),
      json::Field("logs", &RuntimeProjectOperation::logs, json::kOmitEmpty),
      json::Field("error", &RuntimeProjectOperation::error, json::kOmitEmpty),
      json::Field("errorCode", &RuntimeProjectOperation::error_code, json::kOmitEmpty),
      json::Field("blockers", &RuntimeProjectOperation::blockers, json::kOmitEmpty));
};

// One flat record for catalog text, installation progress and service state. The struct doesn't
// check its members against each other: installed, installing and running are separate flags, and
// whoever fills them must keep them in line with state and install_state.
struct RuntimeProjectStatus {
  std::string id;  // the catalog project's id
  std::string name;
  std::string description;
  std::string category;
  std::string version;
  std::string kind;
  std::string entry_action;
  std::string installed_version;
  // The three flags start as false because a plain bool would otherwise be indeterminate, and
  // their rows lack kOmitEmpty, so the client gets an explicit false instead of a missing key.
  bool installed = false;
  bool installing = false;
  bool running = false;
  std::string state;
  std::string install_state;
  std::string install_phase;
  std::string install_message;
  // Both counts count as empty at 0 and are then left out. With 0 of 10 done only
  // "installTotal":10 is written, so a reader must take a missing "installCompleted" as 0.
  int64_t install_completed = 0;
  int64_t install_total = 0;
  std::vector<RuntimeInstallationEvent> install_events;
  std::vector<RuntimeInstallationStep> install_steps;
  std::vector<RuntimeInstallationLogEntry> install_logs;
  std::string install_error;
  // Without a value there is no operation to show and the key is absent, not null; compare details
  // below, whose key stays.
  std::optional<RuntimeProjectOperation> operation;
  bool update_available = false;
  std::string open_url;
  std::string documentation_url;
  std::string install_note;
  // The row has no kOmitEmpty, so the key is present either way and a client must accept null as
  // well as an array. An engaged but empty vector is a different value from nullopt.
  std::optional<std::vector<std::string>> details;  // null when the catalog lists none
  std::string compute_device;
  // The keys are spelled out by hand and don't all follow from the member names: open_url is
  // "openURL" and documentation_url is "documentationURL", with the last three letters in
  // capitals.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &RuntimeProjectStatus::id),
      json::Field("name", &RuntimeProjectStatus::name),
      json::Field("description", &RuntimeProjectStatus::description),
      json::Field("category", &RuntimeProjectStatus::category),
      json::Field("version", &RuntimeProjectStatus::version),
      json::Field("kind", &RuntimeProjectStatus::kind),
      json::Field("entryAction", &RuntimeProjectStatus::entry_action, json::kOmitEmpty),
      json::Field("installedVersion", &RuntimeProjectStatus::installed_version, json::kOmitEmpty),
      json::Field("installed", &RuntimeProjectStatus::installed),
      json::Field("installing", &RuntimeProjectStatus::installing),
      json::Field("running", &RuntimeProjectStatus::running),
      json::Field("state", &RuntimeProjectStatus::state, json::kOmitEmpty),
      json::Field("installState", &RuntimeProjectStatus::install_state, json::kOmitEmpty),
      json::Field("installPhase", &RuntimeProjectStatus::install_phase, json::kOmitEmpty),
      json::Field("installMessage", &RuntimeProjectStatus::install_message, json::kOmitEmpty),
      json::Field("installCompleted", &RuntimeProjectStatus::install_completed, json::kOmitEmpty),
      json::Field("installTotal", &RuntimeProjectStatus::install_total, json::kOmitEmpty),
      json::Field("installEvents", &RuntimeProjectStatus::install_events, json::kOmitEmpty),
      json::Field("installSteps", &RuntimeProjectStatus::install_steps, json::kOmitEmpty),
      json::Field("installLogs", &RuntimeProjectStatus::install_logs, json::kOmitEmpty),
      json::Field("installError", &RuntimeProjectStatus::install_error, json::kOmitEmpty),
      json::Field("operation", &RuntimeProjectStatus::operation, json::kOmitEmpty),
      json::Field("updateAvailable", &RuntimeProjectStatus::update_available),
      json::Field("openURL", &RuntimeProjectStatus::open_url, json::kOmitEmpty),
      json::Field("documentationURL", &RuntimeProjectStatus::documentation_url, json::kOmitEmpty),
      json::Field("installNote", &RuntimeProjectStatus::install_note, json::kOmitEmpty),
      json::Field("details", &RuntimeProjectStatus::details),
      json::Field("computeDevice", &RuntimeProjectStatus::compute_device, json::kOmitEmpty));
};

// The array sits under a key of an object, and that key is there even with no projects, so a
// client can loop over it without a check.
struct RuntimeProjectList {
  std::vector<RuntimeProjectStatus> projects;  // an empty list is written as []
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projects", &RuntimeProjectList::projects));
};

// All three keys are written whatever their values, so an empty log arrives as "text":"" with its
// state beside it.
struct RuntimeProjectLogs {
  std::string text;
  std::string state;
  bool truncated = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("text", &RuntimeProjectLogs::text),
                      json::Field("state", &RuntimeProjectLogs::state),
                      json::Field("truncated", &RuntimeProjectLogs::truncated));
};

// The most of a service log one read answers, and the chunk a stream that cannot seek is
// read in.
inline constexpr size_t kRuntimeLogTailLimit = 131072;
// A quarter of kRuntimeLogTailLimit: 4 * 32768 = 131072, so a full tail amounts to four full
// chunks.
inline constexpr size_t kRuntimeLogChunk = 32768;

}  // namespace pluvo::service::runtimemanager
