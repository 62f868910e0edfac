// One request's exchange with its tool process, shared by both kinds of request: start the
// process, write the request line, read replies until the output ends, run host callbacks
// on tasks of their own and hand progress to the caller. The client checks which kind of
// final reply it got.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/control_results.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "packages/modelplugins/toolrpc/client.h"
#include "packages/modelplugins/toolrpc/wire.h"

namespace pluvo::modelplugins::toolrpc::internal {

using ProgressFunc = std::function<Error(const pluginapi::ControlProgress&)>;

// Starts a host callback's task on a thread of its own; throws std::system_error when no
// thread can be had, as std::thread does. Empty means std::thread; tests pass one that fails.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The final reply, which carries exactly one of result and control. host and progress may
// be empty; request.host is set from host.
[[nodiscard]] Result<Reply> Exchange(const Context& caller, const Client& client, Request request,
                                     std::shared_ptr<pluginapi::ToolHost> host,
                                     const ProgressFunc& progress,
                                     const ThreadStarter& start_thread = {});

}  // namespace pluvo::modelplugins::toolrpc::internal
