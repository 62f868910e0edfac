/*
 * Runs a leased media program to its end and returns its bounded standard output. Standard input
 * is closed at once, the output is drained, and the process is waited for before any outcome is
 * judged. Cancellation is judged first, then the size bound, then the exit status.
 */
#include "services/server/internal/service/plugintoolhost/media_runner.h"

#include <memory>

#include "packages/base/on_exit.h"
#include "packages/tools/pluginhost/tool_process.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"

namespace pluvo::service::plugintoolhost {

using tools::pluginhost::BoundedOutput;
using tools::pluginhost::ToolProcess;

Result<std::string> RunMediaExecutable(const Context& ctx, const MediaResolver& media,
                                       std::string_view name, const std::string& dir,
                                       std::vector<std::string> args) {
  if (!media) return kErrMediaServiceUnavailable;
  PLUVO_ASSIGN_OR_RETURN(MediaTool tool, media(ctx, name));
  // Declared before child and so destroyed after it: the lease outlasts the process object on
  // every return path.
  OnExit lease(std::move(tool.release));

  // Standard error is never shown, so it is not kept either.
  Result<std::unique_ptr<ToolProcess>> child = ToolProcess::Start(
      tool.ctx, {.path = tool.path,
                 .args = std::move(args),
                 .dir = dir,
                 .env = tools::pluginhost::ToolProcessEnvironment({"SystemRoot"})});
  if (!child.ok()) return kErrMediaCommandFailed;
  (*child)->CloseStdin();
  // Drained before Wait, since a program blocked on a full pipe would never exit.
  Result<BoundedOutput> out = (*child)->ReadOutput(kMaxMediaStdout);
  const int status = (*child)->Wait();
  // tool.ctx can end with the lease while ctx is still live, so both are asked.
  if (!out.ok() || tool.ctx.Done() || ctx.Done()) return kErrMediaCommandFailed;
  // Checked before the exit: a line over the bound is stopped by killing the program.
  if (out->exceeded) return kErrMediaResultExceeds;
  if (!tools::pluginhost::ExitedCleanly(status)) return kErrMediaCommandFailed;
  return std::move(out->data);
}

}  // namespace pluvo::service::plugintoolhost
