// The media tools of agents and plug-in tools: where ffmpeg and ffprobe are, the runtime use
// a plug-in tool's media command runs in, and the environment that lets an agent's tool
// process find the same executables.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/runtimemanager/tools/mcp_tool_listing.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

// The absolute path when path names an existing file with an execute bit.
Result<std::string> UsableToolPath(std::string_view path) {
  // Blanks around a configured path are ignored, and a path of blanks alone is an error here
  // instead of resolving to the working directory.
  const std::string trimmed = strings::TrimSpaceCopy(path);
  if (trimmed.empty()) return Error("agent tool path is empty");
  PLUVO_ASSIGN_OR_RETURN(std::string absolute, filepath::Abs(trimmed));
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target and a dangling one fails.
  if (::stat(absolute.c_str(), &st) != 0) return SysError("stat", absolute, errno);
  // Directories normally carry execute bits too, so they have to be ruled out before the mode
  // test.
  if (S_ISDIR(st.st_mode)) return Error("agent tool path is a directory");
  if ((st.st_mode & 0111) == 0) return Error("agent tool path is not executable");
  return absolute;
}

}  // namespace

const std::vector<AgentToolDefinition>& AgentTools() {
  static const std::vector<AgentToolDefinition> tools = {
      {"ffmpeg", "FFmpeg", "转码、裁剪、拼接和导出音视频。"},
      {"ffprobe", "FFprobe", "读取音视频流、编码和时长等元数据。"},
  };
  return tools;
}

Result<std::string> Service::ResolveAgentToolPath(std::string_view name) const {
  // One copy of the paths serves the whole search, so a concurrent change cannot mix two
  // configurations and no lock is held during the file checks.
  const Paths paths = Snapshot();
  std::vector<std::string> candidates;
  if (!paths.ffmpeg_path.empty()) {
    // ffprobe is expected beside the configured ffmpeg: /opt/ff/ffmpeg gives /opt/ff/ffprobe.
    candidates.push_back(name == "ffmpeg" ? paths.ffmpeg_path
                                          : filepath::Join(filepath::Dir(paths.ffmpeg_path), name));
  }
  if (!paths.ffmpeg_dir.empty()) {
    candidates.push_back(filepath::Join(paths.ffmpeg_dir, name));
    // This covers a layout with one subdirectory per tool, such as bin/ffprobe/ffprobe. There
    // bin/ffprobe is a directory, so the candidate before it is rejected.
    candidates.push_back(filepath::Join(paths.ffmpeg_dir, name, name));
  }
  for (const std::string& candidate : candidates) {
    // The reason a candidate fails is dropped, and a bad setting falls through to the next
    // candidate and finally to PATH.
    if (Result<std::string> usable = UsableToolPath(candidate); usable.ok()) return usable;
  }
  Result<std::string> found = LookPathIn(name, env_("PATH").value_or(""));
  if (!found.ok()) return Errorf("resolving %s: %w", name, found.error());
  return UsableToolPath(*found);
}

Result<plugintoolhost::MediaTool> Service::AcquireMediaTool(const Context& ctx,
                                                            std::string_view name) {
  // The name becomes part of file paths, so it is checked first, before any runtime use is begun.
  if (name != "ffmpeg" && name != "ffprobe") return Error("unknown media command");
  if (!runtime_) return Errorf("%w: Runtime 未装配", access::kErrUnavailable);
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, runtime_->BeginRuntimeUse(ctx));
  Result<std::string> path = ResolveAgentToolPath(name);
  if (!path.ok()) {
    // No caller will receive this use, so it must end here; an open use would hold up the closing
    // of the manager.
    use.release();
    return path.error();
  }
  return plugintoolhost::MediaTool{
      .ctx = use.ctx, .path = std::move(path).value(), .release = use.release};
}

std::map<std::string, std::string> Service::AgentToolProcessEnv(
    const std::optional<std::string>& base_path) const {
  std::map<std::string, std::string> vars;
  std::vector<std::string> dirs;
  for (const AgentToolDefinition& tool : AgentTools()) {
    Result<std::string> path = ResolveAgentToolPath(tool.id);
    if (!path.ok()) continue;
    dirs.push_back(filepath::Dir(*path));
    vars[tool.id == "ffmpeg" ? "QUORVEL_AGENT_FFMPEG_PATH" : "QUORVEL_AGENT_FFPROBE_PATH"] = *path;
  }
  // With no tool there is no PATH either, even when base_path was given.
  if (vars.empty()) return vars;
  for (const std::string& entry :
       strings::Split(base_path ? *base_path : env_("PATH").value_or(""), ":")) {
    dirs.push_back(entry);
  }
  // The first spelling of each directory stays; later ones that clean to it are dropped.
  std::set<std::string> taken;
  std::vector<std::string> kept;
  for (const std::string& dir : dirs) {
    std::string trimmed = strings::TrimSpaceCopy(dir);
    // Blank entries are dropped because an empty PATH element conventionally means the current
    // directory. "/opt/bin/" after "/opt/bin" cleans to the same key and is dropped too.
    if (trimmed.empty() || !taken.insert(filepath::Clean(trimmed)).second) continue;
    kept.push_back(std::move(trimmed));
  }
  vars["PATH"] = strings::JoinStrings(kept, ":");
  return vars;
}

}  // namespace pluvo::service::runtimemanager::runtimetools
