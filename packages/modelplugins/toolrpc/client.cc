/*
 * Turns each of the two calls into one wire request, hands it to internal::Exchange and unpacks
 * the one kind of reply that was asked for.
 */
#include "packages/modelplugins/toolrpc/client.h"

#include <string>
#include <utility>

#include "packages/modelplugins/toolrpc/exchange.h"
#include "packages/modelplugins/toolrpc/wire.h"

namespace pluvo::modelplugins::toolrpc {

Result<pluginapi::ToolResult> Client::Execute(const Context& ctx,
                                              const pluginapi::ToolRequest& request) const {
  Request line{.method = std::string(kMethodToolsCall), .input = request};
  // The host object travels beside the line, as its own argument to Exchange; the copy meant for
  // the wire drops it.
  line.input.host = nullptr;
  PLUVO_ASSIGN_OR_RETURN(Reply reply,
                         internal::Exchange(ctx, *this, std::move(line), request.host, {}));
  // Exchange accepts either kind of final reply, so one of the wrong kind is refused here.
  if (!reply.result || reply.control) return Error("invalid tool result");
  return std::move(*reply.result);
}

Result<pluginapi::ControlResult> Client::Control(const Context& ctx,
                                                 const pluginapi::ControlRequest& request) const {
  // Copies three fields only; host and progress go to Exchange as separate arguments.
  pluginapi::ControlRequest control{
      .id = request.id, .arguments = request.arguments, .values = request.values};
  Request line{.method = std::string(kMethodManagementCall), .control = std::move(control)};
  PLUVO_ASSIGN_OR_RETURN(
      Reply reply, internal::Exchange(ctx, *this, std::move(line), request.host, request.progress));
  if (!reply.control || reply.result) return Error("invalid control result");
  return std::move(*reply.control);
}

}  // namespace pluvo::modelplugins::toolrpc
