// Path rules of project directories: where a new project lives by default, the name a
// directory gives a project that has none, and the two checks every move and deletion
// makes. Paths are first made canonical with workspacepaths::ResolveWorkspaceDir (trimmed, "~"
// expanded, absolute, cleaned); nothing here follows links except DirectoryExists.
//
//   std::string dir = projects::DefaultDirectory(workspace_dir, id);  // <ws>/projects/<id>
//   if (!projects::IsPathWithin(trash_dir, projects::TrashRoot(workspace_dir))) { ... }
//   std::string name = projects::FallbackName("/videos/夜市");           // "夜市"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::projects {

// The name of a project whose directory names nothing usable.
inline constexpr std::string_view kUnnamedProjectName = "未命名项目";

// <workspace>/.quorvel-pluvo/trash/projects.
[[nodiscard]] std::string TrashRoot(std::string_view workspace_dir);

// False for a blank path; else whether the resolved path is a directory, links followed.
[[nodiscard]] bool DirectoryExists(std::string_view path);

// Whether path already has the form workspacepaths::ResolveWorkspaceDir gives it (trimmed,
// absolute, clean), as stored directories do; resolving it would give it back unchanged.
[[nodiscard]] bool IsResolvedDir(std::string_view path);

// workspacepaths::ResolveWorkspaceDir of path, without its work for a path that IsResolvedDir.
[[nodiscard]] std::string ResolvedDir(std::string_view path);

// Whether path is root or lies below it, compared lexically after resolving both; an
// entry whose name merely begins with two dots is within.
[[nodiscard]] bool IsPathWithin(std::string_view path, std::string_view root);

// <workspace>/projects/<clean id>; an id that cleans to nothing becomes "project-<unix
// nanoseconds>".
[[nodiscard]] std::string DefaultDirectory(std::string_view workspace_dir,
                                           std::string_view project_id);

// The trimmed last element of the directory; "未命名项目" for a blank path or a last
// element that is empty, "." or "/".
[[nodiscard]] std::string FallbackName(std::string_view dir);

}  // namespace pluvo::service::projects
