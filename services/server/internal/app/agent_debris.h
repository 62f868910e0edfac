// What a kill left of the agent's temp-then-rename writers, removed at start before any run:
// in the studio's pi home (pi's settings, the MCP configuration, the model snapshots and the
// legacy skills' copy) and in every session directory of the workspace (the pi
// preparations, the history snapshots, the staged attachments and, for signed-in accounts,
// the run's own pi home). Only entries of each writer's exact temporary form that were last
// changed before this process started go.
//
//   RemoveInterruptedAgentWrites(workspace_dir, pi_home);
#pragma once

#include <string>

namespace pluvo::app {

void RemoveInterruptedAgentWrites(const std::string& workspace_dir, const std::string& pi_home);

}  // namespace pluvo::app
