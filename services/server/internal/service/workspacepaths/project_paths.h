// Paths that hang off a project directory or an account rather than the workspace root.
// Every directory given here is first resolved like a configured workspace directory
// (ResolveWorkspaceDir), so relative and "~" forms name the same place everywhere.
//
//   std::string meta = ProjectMetadataDir(project_dir);       // <dir>/.quorvel-pluvo
//   std::string shown = DisplayProjectDir(workspace_dir, project_dir);   // "projects/demo"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::workspacepaths {

std::string ProjectMetadataDir(std::string_view project_dir);
std::string ProjectMediaPosterCacheDir(std::string_view project_dir);
// <dir>/.quorvel-pluvo/agent-sessions/<session segment>.
std::string ProjectAgentSessionDir(std::string_view project_dir, std::string_view session_id);

// <workspace>/.quorvel-pluvo/accounts/<sha-256 of the account id>/agent-sessions/<segment>.
std::string AccountAgentSessionDir(std::string_view workspace_dir, std::string_view account_id,
                                   std::string_view session_id);

// The text shown for a project's location (the registry's relative_dir): the path
// relative to the workspace when the project lies strictly inside it, else the absolute
// project directory.
std::string DisplayProjectDir(std::string_view workspace_dir, std::string_view project_dir);

}  // namespace pluvo::service::workspacepaths
