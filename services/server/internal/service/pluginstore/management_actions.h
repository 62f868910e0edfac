// ManagementActions: runs the management actions a plug-in declares (its management view and
// the actions behind the view's buttons) as management.call requests to its tool executable,
// with its configuration values, a host limited to the declared host services and a scratch
// directory of its own. A foreground action answers its result; an action declared
// background runs as a control operation: the caller gets the operation at once, progress
// reports rewrite its receipt, and the receipts ".control-operations/<plug-in id>/<id>.json"
// with the pointer "latest" keep the state across reloads and restarts (an operation found
// running on disk but not live reads back "interrupted"). A plug-in runs at most one
// background operation at a time; posting the same action with the same arguments joins it.
//
//   auto actions = std::make_shared<ManagementActions>(plugins, configurations,
//                                                      manager.Directory(), factory);
//   actions->FillHooks(&hooks);
//   PLUVO_ASSIGN_OR_RETURN(ControlResponse r, actions->InvokeControl(ctx, id, "refresh", args));
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/modelplugins/pluginapi/control_results.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/pluginstore/tool_config.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore {

inline constexpr size_t kMaxControlReceiptBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kControlOperationsDir = ".control-operations";
inline constexpr std::string_view kControlLatestName = "latest";

inline constexpr std::string_view kControlRunning = "running";
inline constexpr std::string_view kControlCanceling = "canceling";
inline constexpr std::string_view kControlSucceeded = "succeeded";
inline constexpr std::string_view kControlFailed = "failed";
inline constexpr std::string_view kControlCanceled = "canceled";
inline constexpr std::string_view kControlInterrupted = "interrupted";  // only when read back

// One background operation, live or as its receipt.
struct ControlOperation {
  std::string id;  // 26 characters of the base32 alphabet
  std::string plugin_id;
  std::string action;
  std::string state;
  std::optional<modelplugins::pluginapi::ControlProgress> progress;
  std::optional<modelplugins::pluginapi::ControlResult> result;
  Time started_at;
  std::optional<Time> finished_at;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ControlOperation::id),
                      json::Field("pluginId", &ControlOperation::plugin_id),
                      json::Field("action", &ControlOperation::action),
                      json::Field("state", &ControlOperation::state),
                      json::Field("progress", &ControlOperation::progress, json::kOmitEmpty),
                      json::Field("result", &ControlOperation::result, json::kOmitEmpty),
                      json::Field("startedAt", &ControlOperation::started_at),
                      json::Field("finishedAt", &ControlOperation::finished_at, json::kOmitEmpty));
};

// A new operation id: 26 random characters of the RFC 4648 base32 alphabet (130 bits).
[[nodiscard]] Result<std::string> NewControlOperationID();
// Ids read from "latest" or given by a caller: 16 to 80 of [a-zA-Z0-9_-].
[[nodiscard]] bool ValidControlOperationID(std::string_view id);

// The answer of an action: the result of a foreground one, the operation of a background one.
struct ControlResponse {
  std::optional<modelplugins::pluginapi::ControlResult> result;
  std::optional<ControlOperation> operation;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("result", &ControlResponse::result, json::kOmitEmpty),
                      json::Field("operation", &ControlResponse::operation, json::kOmitEmpty));
};

// (action context, plug-in id, scratch directory) -> the host of one action and its end.
using ManagementHostFactory = std::function<Result<modelplugins::pluginapi::ToolCallHost>(
    const Context& ctx, const std::string& plugin_id, const std::string& scratch_dir)>;

class ManagementActions : public std::enable_shared_from_this<ManagementActions> {
 public:
  // package_root: the package manager's directory, where receipts and scratch directories
  // live. host opens the host services of one action; without one every action is refused
  // with "management host unavailable".
  ManagementActions(std::shared_ptr<ToolPlugins> plugins,
                    std::shared_ptr<ToolConfigurations> configurations, std::string package_root,
                    ManagementHostFactory host);
  ~ManagementActions();  // cancels what still runs and waits for it
  ManagementActions(const ManagementActions&) = delete;
  ManagementActions& operator=(const ManagementActions&) = delete;

  // The declared view action with "{}"; its result must carry a view or connections.
  [[nodiscard]] Result<modelplugins::pluginapi::ControlResult> Management(
      const Context& ctx, const std::string& plugin_id);
  // Empty arguments are sent as "{}". A foreground action runs on this thread, ends with
  // ctx and after its declared time-out; a background one runs under the package manager's
  // control context only.
  [[nodiscard]] Result<ControlResponse> InvokeControl(const Context& ctx,
                                                      const std::string& plugin_id,
                                                      const std::string& action_id,
                                                      const json::Raw& arguments);
  // An empty operation id means the plug-in's latest operation; none is no error.
  [[nodiscard]] Result<std::optional<pluginstore::ControlOperation>> ControlOperation(
      const std::string& plugin_id, const std::string& operation_id);
  // Cancelling an operation that is no longer live only reads it.
  [[nodiscard]] Result<pluginstore::ControlOperation> CancelControl(
      const std::string& plugin_id, const std::string& operation_id);
  // Cancels every running action and waits until they have ended, or until ctx ends.
  [[nodiscard]] Error CloseControls(const Context& ctx);

  // The package manager's shutdown runs CloseControls through close_controls; the hook holds
  // the actions weakly, so they must be owned by a shared_ptr.
  void FillHooks(ToolHooks* hooks);

 private:
  struct LiveOperation {
    pluginstore::ControlOperation value;
    std::string input_hash;
    CancelFunc cancel;
    bool cancellable = false;
  };
  struct Call;

  Result<modelplugins::pluginapi::ControlResult> RunCall(const Call& call);
  void FinishBackground(const std::string& operation_id, const Context& action_ctx,
                        const Result<modelplugins::pluginapi::ControlResult>& result);
  // Writes the receipt, and the latest pointer when asked; the caller holds mu_.
  Error SaveControl(const pluginstore::ControlOperation& record, bool move_latest) const;
  void EndWorker();
  void ReapWorkers();

  std::shared_ptr<ToolPlugins> plugins_;
  std::shared_ptr<ToolConfigurations> configurations_;
  const std::string root_;
  const ManagementHostFactory factory_;
  Context control_ctx_;
  CancelFunc control_cancel_;
  CancelRegistration stop_with_manager_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;                              // guarded by mu_
  int workers_ = 0;                                  // guarded by mu_
  std::map<std::string, LiveOperation> operations_;  // guarded by mu_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;  // guarded by mu_
};

}  // namespace pluvo::service::pluginstore
