/*
 * Turns provider operations into calls of the plug-in executable. A plain operation builds a
 * Request, lets the client run it to its final Reply, and picks out the one payload it needs; a
 * failed call is passed on, and an absent payload becomes an error of its own. Text streaming
 * instead keeps the process running and reads one line per Recv until the plug-in reports done, a
 * read fails or the stream is closed.
 */
#include "packages/generationengine/pluginrpc/remote.h"

#include <utility>

#include "packages/generationengine/errors.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

// The text events of one running stream call; closing may come from another thread.
class RemoteStream : public TextStream {
 public:
  explicit RemoteStream(std::unique_ptr<Client::Process> process) : process_(std::move(process)) {}
  // Ends the process even if the caller drops the stream midway. After a normal end this is a
  // second Close, so Process::Close has to accept repeated calls.
  ~RemoteStream() override { (void)Close(); }

  Result<TextStreamEvent> Recv() override {
    // Once the stream is closed, by its end, an error or the caller, each further read reports the
    // end without touching the process.
    if (done_.load()) return TextStreamEvent{.done = true};
    auto [reply, err] = process_->Next();
    if (err) {
      (void)Close();
      return err;
    }
    // Checked before event, so the closing line ends the stream whatever else it carries.
    if (reply.done) {
      (void)Close();
      return TextStreamEvent{.done = true};
    }
    if (reply.event) return *reply.event;
    (void)Close();
    return Error("missing stream event");
  }

  Error Close() override {
    // Set before the process is closed, so a Recv that starts afterwards does not read from it. A
    // Recv already waiting in Next returns what Next gives it.
    done_.store(true);
    process_->Close();
    return Error();
  }

 private:
  std::unique_ptr<Client::Process> process_;
  std::atomic<bool> done_{false};
};

}  // namespace

// Shared by poll, observe and cancel. Including ref_ lets a resumed provider, which has no real
// route, still say which task state it belongs to.
Request Remote::TaskRequest(std::string method, const TaskHandle& handle) const {
  Request request{.method = std::move(method), .route = route_, .ref = ref_, .handle = handle};
  return request;
}

Result<Response> Remote::Generate(const Context& ctx, const generationengine::Request& input) {
  PLUVO_ASSIGN_OR_RETURN(
      Reply reply,
      client_.Call(ctx, Request{.method = "generate", .route = route_, .input = input}));
  if (!reply.result) return Error("missing generation result");
  // A result can carry megabytes of inline content: it is handed on, not copied.
  return std::move(*reply.result);
}

Result<Response> Remote::Get(const Context& ctx, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(Reply reply,
                         client_.Call(ctx, Request{.method = "get", .route = route_, .id = id}));
  if (!reply.result) return Error("missing generation result");
  return *reply.result;
}

Result<TaskHandle> Remote::Submit(const Context& ctx, const generationengine::Request& input,
                                  const std::string& attempt_id) {
  // Without a callback the call is the same submit, and the caller learns the handle only from the
  // final reply.
  return SubmitWithReceipt(ctx, input, attempt_id, nullptr);
}

Result<TaskHandle> Remote::SubmitWithReceipt(const Context& ctx,
                                             const generationengine::Request& input,
                                             const std::string& attempt_id,
                                             const Publish& publish) {
  Request request{.method = "submit", .route = route_, .input = input, .attempt = attempt_id};
  // An early receipt goes to this callback while the call is still running; the value returned
  // below comes from the final reply's handle.
  request.publish_receipt = publish;
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client_.Call(ctx, request));
  if (!reply.handle) return Error("missing submission receipt");
  return *reply.handle;
}

Result<TaskUpdate> Remote::Poll(const Context& ctx, const TaskHandle& handle) {
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client_.Call(ctx, TaskRequest("poll", handle)));
  if (!reply.update) return Error("missing task update");
  return *reply.update;
}

Result<TaskUpdate> Remote::Observe(const Context& ctx, const TaskHandle& handle) {
  // A plug-in that does not declare observe is asked to poll instead, so callers can use Observe
  // either way. The error for a missing update is then Poll's.
  if (!flags_.observation) return Poll(ctx, handle);
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client_.Call(ctx, TaskRequest("observe", handle)));
  if (!reply.update) return Error("missing task observation");
  return *reply.update;
}

Result<bool> Remote::Cancel(const Context& ctx, const TaskHandle& handle) {
  // Decided from the flags alone, before any process is started.
  if (!flags_.cancellation) return ErrRemoteCancellationUnsupported();
  PLUVO_ASSIGN_OR_RETURN(Reply reply, client_.Call(ctx, TaskRequest("cancel", handle)));
  // Tests presence, not value: a plug-in answering false gives a successful result holding false.
  if (!reply.confirmed) return Error("missing cancellation confirmation");
  return *reply.confirmed;
}

Result<std::unique_ptr<TextStream>> Remote::GenerateTextStream(
    const Context& ctx, const generationengine::Request& input) {
  // A stream serves no host calls: the plug-in is not offered artifact or project channels,
  // and its input ends after the request instead of staying open until the stream closes.
  Client streaming = client_;
  // Cleared on the local copy, since client_ is const and shared by concurrent calls that still
  // need both services.
  streaming.artifacts = nullptr;
  streaming.projects = nullptr;
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<Client::Process> process,
      streaming.Start(ctx, Request{.method = "stream", .route = route_, .input = input}));
  // The stream takes ownership of the process, so the process lasts until the stream is closed or
  // destroyed.
  return std::unique_ptr<TextStream>(std::make_unique<RemoteStream>(std::move(process)));
}

// Guards against handing saved task state to a plug-in that did not write it or that uses another
// state version: a reference of ("gen", 2) is refused for ("gen", 3).
Result<std::shared_ptr<Remote>> ResumeRemote(const Client& client, const std::string& plugin_id,
                                             int64_t state_version, const TaskRef& ref,
                                             RemoteFlags flags) {
  if (ref.plugin_id != plugin_id || ref.state_version != state_version) {
    return Error("plugin receipt identity mismatch");
  }
  // The route stays default because the reference and the task handle identify the work.
  return std::make_shared<Remote>(client, ModelRoute{}, ref, flags);
}

}  // namespace pluvo::generationengine::pluginrpc
