/*
 * Answers the host calls of one tool invocation until Cleanup ends it. Call passes an empty event
 * function to CallWithEvents, which takes the mutex, turns away ended or cancelled calls and hands
 * the rest to Dispatch. Dispatch picks the handler by method name, and what no branch claims goes
 * to the session. StageFile puts its files below the temporary directory and Resolve queues leases
 * in releases_, both left for Cleanup to undo.
 */
#include "services/server/internal/service/plugintoolhost/invocation.h"

#include "packages/base/json.h"
#include "services/server/internal/service/plugintoolhost/asset_services.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"
#include "services/server/internal/service/plugintoolhost/media_staging.h"
#include "services/server/internal/service/plugintoolhost/publish.h"

namespace pluvo::service::plugintoolhost {

using modelplugins::pluginapi::StreamingToolHost;
using modelplugins::pluginapi::ToolEventFunc;
using modelplugins::pluginapi::ToolHost;

namespace {

constexpr std::string_view kRuntimePrefix = "runtime-resources@1/";

}  // namespace

// runtime may be null, which refuses only the runtime methods. runtime_release must be callable
// even then, because Cleanup invokes it without a test.
Invocation::Invocation(std::shared_ptr<Session> session, std::string temp,
                       std::shared_ptr<ToolHost> runtime, std::function<void()> runtime_release)
    : session_(std::move(session)),
      temp_(std::move(temp)),
      runtime_(std::move(runtime)),
      runtime_release_(std::move(runtime_release)) {}

Result<json::Raw> Invocation::Call(const Context& ctx, std::string_view method,
                                   const json::Raw& input) {
  return CallWithEvents(ctx, method, input, nullptr);
}

Result<json::Raw> Invocation::CallWithEvents(const Context& ctx, std::string_view method,
                                             const json::Raw& input, const ToolEventFunc& emit) {
  std::lock_guard<std::mutex> lock(mu_);
  // A session closed too early leaves no work directory to answer from.
  if (closed_ || session_->Files().root == nullptr) return kErrInvocationEnded;
  // Checked once the lock is held, so a call cancelled while it waited for an earlier one ends
  // here without starting work.
  if (Error err = ctx.Err()) return err;
  return Dispatch(ctx, method, input, emit);
}

void Invocation::Cleanup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The callbacks run with mu_ held, and std::mutex is not recursive, so none of them may call
  // back into this invocation.
  for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
  releases_.clear();
  runtime_release_();
  RemoveTree(temp_);
}

Result<json::Raw> Invocation::Dispatch(const Context& ctx, std::string_view method,
                                       const json::Raw& input, const ToolEventFunc& emit) {
  const Session& s = *session_;
  if (method == "workspace-files@1/context") {
    // Answers whatever the request holds: it reads none.
    Workspace reply = s.ApplicationWorkspace();
    // Only these two fields are set here; the others stay as the session supplied them.
    reply.workspace = s.WorkDir();
    reply.temporary = temp_;
    return json::Raw(json::Marshal(reply));
  }
  if (method == "workspace-files@1/stage") return StageFile(ctx, input);
  if (method == "workspace-files@1/publish") {
    return PublishDirectory(ctx, s.Files(), temp_, input);
  }
  if (method == "asset-library@1/stage") {
    return StageAsset(ctx, s.Assets(), s.ProjectId(), temp_, input);
  }
  if (method == "asset-library@1/import") {
    return ImportAsset(ctx, s.Assets(), s.ProjectId(), temp_, input);
  }
  if (method == "media-tools@1/resolve") return Resolve(ctx, input);
  // Matched by prefix alone, which leaves it to the runtime host to refuse a method it does not
  // know.
  if (method.starts_with(kRuntimePrefix)) return CallRuntime(ctx, method, input, emit);
  // The session gets no emit, and neither do the branches above except the runtime one, so only
  // runtime methods can stream events.
  return session_->Call(ctx, method, input);
}

Result<json::Raw> Invocation::Resolve(const Context& ctx, const json::Raw& input) {
  ResolveRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  const MediaResolver& media = session_->Media();
  // A session without a resolver gets the same error as an unknown id, so the empty callable is
  // never called.
  if ((request.id != "ffmpeg" && request.id != "ffprobe") || !media) {
    return kErrUnknownMediaExecutable;
  }
  PLUVO_ASSIGN_OR_RETURN(MediaTool tool, media(ctx, request.id));
  // The executable stays leased until the call ends, so the runtime cannot take it away
  // while the tool still runs it.
  if (tool.release) releases_.push_back(std::move(tool.release));
  return json::Raw(json::Marshal(MediaBinary{.path = tool.path}));
}

Result<json::Raw> Invocation::StageFile(const Context& ctx, const json::Raw& input) {
  StageRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  // Each request gets a directory of its own, which lasts until Cleanup removes temp_.
  PLUVO_ASSIGN_OR_RETURN(std::string dir, MakeTempDir(temp_, "input-"));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> staged,
                         StageMediaInputs(ctx, session_->Files(), dir, {request.input}));
  // Index 0 relies on staging giving one path for the one input passed.
  return json::Raw(json::Marshal(StagedFile{.path = staged[0]}));
}

Result<json::Raw> Invocation::CallRuntime(const Context& ctx, std::string_view method,
                                          const json::Raw& input, const ToolEventFunc& emit) {
  if (!runtime_) return kErrRuntimeHostUnavailable;
  if (emit) {
    // Streaming is optional and discovered at run time. A host without it still answers through
    // the plain call below, and emit goes unused.
    if (auto* streaming = dynamic_cast<StreamingToolHost*>(runtime_.get())) {
      return streaming->CallWithEvents(ctx, method, input, emit);
    }
  }
  return runtime_->Call(ctx, method, input);
}

}  // namespace pluvo::service::plugintoolhost
