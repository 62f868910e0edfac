// What a tool host session needs from the runtime: the media executables, leased while
// they run, and per call the host that answers the "runtime-resources@1/" methods.
//
//   MediaResolver media = SystemMediaTools();
//   PLUVO_ASSIGN_OR_RETURN(MediaTool ffprobe, media(ctx, "ffprobe"));
//   Run(ffprobe.ctx, ffprobe.path);
//   ffprobe.release();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::service::plugintoolhost {

// A media executable in use: run it under ctx (which ends with the use) and call release
// once when done.
struct MediaTool {
  Context ctx;
  std::string path;
  std::function<void()> release;
};

// (context, "ffmpeg" or "ffprobe") -> the executable in use.
using MediaResolver = std::function<Result<MediaTool>(const Context&, std::string_view name)>;

// (context, plug-in id, work directory, call temporary directory) -> the call's runtime
// resource host and the release that ends the call's runtime use.
using RuntimeFactory = std::function<Result<modelplugins::pluginapi::ToolCallHost>(
    const Context&, std::string_view plugin_id, std::string_view work_dir,
    std::string_view call_temp_dir)>;

// The runtime tools service: the agent tools' media executables, each use counted as a
// runtime use until released.
class RuntimeTools {
 public:
  virtual ~RuntimeTools() = default;
  // Only "ffmpeg" and "ffprobe" ("unknown media command" otherwise); a failure ends the
  // use it began.
  [[nodiscard]] virtual Result<MediaTool> AcquireMediaTool(const Context& ctx,
                                                           std::string_view name) = 0;
};

// The runtime manager's side of one plug-in tool call: the host of the call's
// "runtime-resources@1/" methods, released once when the call ends (its resource locks,
// resource uses and runtime use with it).
class PluginRuntimeCalls {
 public:
  virtual ~PluginRuntimeCalls() = default;
  [[nodiscard]] virtual Result<modelplugins::pluginapi::ToolCallHost> OpenPluginRuntimeCall(
      const Context& ctx, std::string_view plugin_id, std::string_view work_dir,
      std::string_view call_temp_dir) = 0;
};

[[nodiscard]] MediaResolver MediaResolverOf(std::shared_ptr<RuntimeTools> tools);
[[nodiscard]] RuntimeFactory RuntimeFactoryOf(std::shared_ptr<PluginRuntimeCalls> runtime);

// The platform's own ffmpeg and ffprobe in dir, until the runtime offers managed copies:
// any other name is "unknown media command"; nothing needs releasing.
[[nodiscard]] MediaResolver SystemMediaTools(std::string dir = "/usr/bin");

}  // namespace pluvo::service::plugintoolhost
