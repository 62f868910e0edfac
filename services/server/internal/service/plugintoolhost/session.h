// Session: the host side of plug-in tool code that runs for one work directory (an agent
// run's or a plug-in's). Each tool call runs inside BeginToolCall, which gives it a private
// temporary directory and a host answering the host services by method id until the
// call's cleanup runs; every file it reaches lies below the work directory, the call's
// temporary directory or the paths the application allowed for reading.
//
//   PLUVO_ASSIGN_OR_RETURN(auto session, Session::Open(run_dir, SystemMediaTools()));
//   session->SetApplicationContext("", "", state_dir, agent_home, {skills}, project, assets);
//   PLUVO_ASSIGN_OR_RETURN(ToolCallHost call, session->BeginToolCall(ctx, plugin_id));
//   RunTool(call.host);   // "workspace-files@1/context", "media-tools@1/ffmpeg", ...
//   call.release();       // ends the call: its temporary directory goes
//   PLUVO_TRY(session->Close());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/plugintoolhost/asset_host.h"
#include "services/server/internal/service/plugintoolhost/host_files.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"

namespace pluvo::service::plugintoolhost {

class Session : public modelplugins::pluginapi::ToolHost,
                public modelplugins::pluginapi::InvocationHost,
                public std::enable_shared_from_this<Session> {
 public:
  // Opens the work directory's confined handle (its error is returned unchanged). Only
  // the first runtime factory is kept; without one, runtime-resource methods are refused.
  [[nodiscard]] static Result<std::shared_ptr<Session>> Open(
      std::string_view work_dir, MediaResolver media, std::vector<RuntimeFactory> runtime = {});

  // Closes the work directory's handle; after every call's cleanup.
  [[nodiscard]] Error Close();

  // The application's side of the context answer, the project and the asset host; set
  // while the session is prepared, before any call.
  void SetApplicationContext(std::string directory, std::string temporary,
                             std::string state_directory, std::string agent_home,
                             std::vector<std::string> skill_roots, std::string project_id,
                             std::shared_ptr<AssetHost> assets);

  // Adds the absolute paths among paths (cleaned) to those media inputs may name; others
  // are ignored. Before any call.
  void AllowReadPaths(const std::vector<std::string>& paths);

  // A host for one tool call and its cleanup, which runs once however often it is called.
  [[nodiscard]] Result<modelplugins::pluginapi::ToolCallHost> BeginToolCall(
      const Context& ctx, std::string_view plugin_id) override;

  // The session as a host of its own answers only the two media methods.
  [[nodiscard]] Result<json::Raw> Call(const Context& ctx, std::string_view method,
                                       const json::Raw& input) override;

  const std::string& WorkDir() const { return files_.work_dir; }
  const HostFiles& Files() const { return files_; }
  const Workspace& ApplicationWorkspace() const { return workspace_; }
  const std::string& ProjectId() const { return project_id_; }
  AssetHost* Assets() const { return assets_.get(); }
  const MediaResolver& Media() const { return media_; }

 private:
  Session() = default;

  std::optional<ConfinedRoot> root_;
  MediaResolver media_;
  RuntimeFactory runtime_;
  HostFiles files_;
  Workspace workspace_;
  std::string project_id_;
  std::shared_ptr<AssetHost> assets_;
};

}  // namespace pluvo::service::plugintoolhost
