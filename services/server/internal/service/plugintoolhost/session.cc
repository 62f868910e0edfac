/*
 * Holds what the tool calls of one session share: the confined root of the work directory, the
 * extra read paths, the media resolver and an optional runtime factory. Open sets these up,
 * BeginToolCall gives each call a temporary directory and an Invocation that refers back to the
 * session, and Call answers the media operations. After Close the root is gone and Call refuses
 * everything.
 */
#include "services/server/internal/service/plugintoolhost/session.h"

#include "packages/base/filepath.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/invocation.h"
#include "services/server/internal/service/plugintoolhost/media_services.h"

namespace pluvo::service::plugintoolhost {

using modelplugins::pluginapi::ToolCallHost;

Result<std::shared_ptr<Session>> Session::Open(std::string_view work_dir, MediaResolver media,
                                               std::vector<RuntimeFactory> runtime) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(work_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string absolute, filepath::Abs(work_dir));
  auto session = std::shared_ptr<Session>(new Session());
  session->root_.emplace(std::move(root));
  session->media_ = std::move(media);
  // Only the first factory is used; with none, runtime_ stays empty and calls get no runtime host.
  if (!runtime.empty()) session->runtime_ = std::move(runtime.front());
  // Points into the session's own member, which stays in place because the session lives on the
  // heap behind a shared_ptr.
  session->files_.root = &*session->root_;
  session->files_.work_dir = std::move(absolute);
  return session;
}

Error Session::Close() {
  root_.reset();
  files_.root = nullptr;
  return Error();
}

void Session::SetApplicationContext(std::string directory, std::string temporary,
                                    std::string state_directory, std::string agent_home,
                                    std::vector<std::string> skill_roots, std::string project_id,
                                    std::shared_ptr<AssetHost> assets) {
  workspace_ = Workspace{.workspace = std::move(directory),
                         .temporary = std::move(temporary),
                         .state_directory = std::move(state_directory),
                         .agent_home = std::move(agent_home),
                         .skill_roots = std::move(skill_roots)};
  project_id_ = std::move(project_id);
  assets_ = std::move(assets);
}

void Session::AllowReadPaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Relative paths are dropped without an error. Absolute ones are cleaned first, so
    // "/data/../media" is kept as "/media", and repeated calls add to the list.
    if (path.starts_with('/')) files_.read_paths.push_back(filepath::Clean(path));
  }
}

Result<ToolCallHost> Session::BeginToolCall(const Context& ctx, std::string_view plugin_id) {
  // Made before the runtime is opened because the factory receives its path.
  PLUVO_ASSIGN_OR_RETURN(std::string temp, MakeTempDir(SystemTempDir(), "quorvel-plugin-call-"));
  ToolCallHost runtime{.host = nullptr, .release = [] {}};
  if (runtime_) {
    Result<ToolCallHost> opened = runtime_(ctx, plugin_id, files_.work_dir, temp);
    if (!opened.ok()) {
      // No Invocation exists yet to own the directory, so it has to be removed here.
      RemoveTree(temp);
      return opened.error();
    }
    runtime = std::move(opened).value();
    // A runtime may come without a release callback; the empty one gives Invocation something it
    // can call.
    if (!runtime.release) runtime.release = [] {};
  }
  auto invocation = std::make_shared<Invocation>(
      shared_from_this(), std::move(temp), std::move(runtime.host), std::move(runtime.release));
  // Host and release callback share the Invocation, so it stays alive while either is held.
  return ToolCallHost{.host = invocation, .release = [invocation] { invocation->Cleanup(); }};
}

Result<json::Raw> Session::Call(const Context& ctx, std::string_view method,
                                const json::Raw& input) {
  if (files_.root == nullptr) return kErrInvocationEnded;
  if (method == "media-tools@1/ffmpeg") return ConvertMedia(ctx, files_, media_, input);
  if (method == "media-tools@1/ffprobe") return ProbeMedia(ctx, files_, media_, input);
  return kErrUnsupportedOperation;
}

}  // namespace pluvo::service::plugintoolhost
