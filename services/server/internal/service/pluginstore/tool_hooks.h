// ToolHooks: what the plug-in tools, pages and management operations give the package
// manager so that retirement and shutdown reach them. Every member may stay empty; an
// empty member does nothing.
//
//   manager.BindToolHooks({.expire_ui_sessions = [&](bool all) { pages.Expire(all); }});
#pragma once

#include <functional>
#include <vector>

#include "packages/base/context.h"

namespace pluvo::service::pluginstore {

// One open agent-run tool session, as shutdown sees it.
struct ToolSessionHandle {
  std::function<void()> cancel;  // cancels the session's context
  // Ends the session once: waits for running tool calls, stops its servers and releases
  // its plug-in leases.
  std::function<void()> close;
};

struct ToolHooks {
  // Ends the page sessions unused for 90 s, or every one with all, releasing their leases.
  std::function<void(bool all)> expire_ui_sessions;
  // The open tool sessions. Called under the package manager's lock: it must not call
  // back into the package manager.
  std::function<std::vector<ToolSessionHandle>()> tool_sessions;
  // Blocks until no tool session is being opened.
  std::function<void()> wait_tool_opening;
  // Cancels running management operations and waits until their workers have ended.
  std::function<void(const Context&)> close_controls;
};

}  // namespace pluvo::service::pluginstore
