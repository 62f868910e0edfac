// The "runtime-resources@1/" host of one plug-in tool call: its methods run one at a time,
// each admitted by the runtime use the call took when it opened. A plug-in reaches only the
// resources of its own registered catalog; every resource it describes counts one use until
// the call closes, and every lock it takes holds its own use until unlocked or closed.
//
//   PLUVO_ASSIGN_OR_RETURN(ToolCallHost call, OpenPluginRuntimeCall(manager, ctx, "acme",
//                                                                   work_dir, temp_dir));
//   call.host->Call(ctx, "runtime-resources@1/describe", json::Raw(R"({"resourceId":"x"})"));
//   call.release();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "packages/runtime/runner/command.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {

// The twelve methods of "runtime-resources@1/"; the release (once) gives back the call's
// locks, then its resource uses, then its runtime use.
Result<modelplugins::pluginapi::ToolCallHost> OpenPluginRuntimeCall(Manager& manager,
                                                                    const Context& ctx,
                                                                    std::string_view plugin_id,
                                                                    std::string_view work_dir,
                                                                    std::string_view call_temp_dir);

// The most output bytes one action event carries.
inline constexpr size_t kMaxActionEventBytes = 16384;

// An action's output stream as events {stream, data} of at most kMaxActionEventBytes each,
// sent under mu (shared by both streams of one run); a failing emit ends the write.
runtime::runner::OutputSink ActionEventWriter(std::string stream, std::shared_ptr<std::mutex> mu,
                                              modelplugins::pluginapi::ToolEventFunc emit);

// The manager's calls as the tool host session opens them.
class ManagerRuntimeCalls final : public plugintoolhost::PluginRuntimeCalls {
 public:
  explicit ManagerRuntimeCalls(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  Result<modelplugins::pluginapi::ToolCallHost> OpenPluginRuntimeCall(
      const Context& ctx, std::string_view plugin_id, std::string_view work_dir,
      std::string_view call_temp_dir) override;

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace pluvo::service::runtimemanager
