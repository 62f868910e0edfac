/*
 * Carries one request through a tool process from start to exit. The calling thread writes the
 * request line, then reads output lines until the output ends, sorting each into host call,
 * progress report or final reply. A host call runs on its own thread, so reading goes on
 * meanwhile, and its events and reply go back through a locked writer. An error found while
 * reading kills the process and joins the callback threads before it is returned. A final reply
 * counts only once the output has ended and the exit status is clean.
 */
#include "packages/modelplugins/toolrpc/exchange.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/tools/pluginhost/tool_process.h"

namespace pluvo::modelplugins::toolrpc::internal {
namespace {

using tools::pluginhost::ToolProcess;

// The only variables of the server's environment a tool process sees (besides PATH and
// LANG): what it needs to reach the network through the user's proxy.
const std::vector<std::string_view> kPassedVariables = {
    "SystemRoot", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"};

Error Refusal(std::string_view text) { return Error(std::string(text)); }

// Absent and JSON null both count as no value, so neither is parsed in Final.
bool Carries(const json::Raw& raw) { return !raw.empty() && raw.text() != "null"; }

// A host call that may panic: an exception from the host ends only this callback.
Result<json::Raw> InvokeHostCallback(const Context& ctx, pluginapi::ToolHost& host,
                                     const HostCall& call, const pluginapi::ToolEventFunc& send) {
  // This runs at the base of a std::thread, where an escaping exception would terminate the whole
  // server.
  try {
    auto* streaming = dynamic_cast<pluginapi::StreamingToolHost*>(&host);
    // Needs both a process that asked for events and a host that can stream; otherwise the plain
    // Call answers and no events are sent.
    if (call.events && streaming != nullptr) {
      return streaming->CallWithEvents(ctx, call.method, call.input, send);
    }
    return host.Call(ctx, call.method, call.input);
  } catch (const std::exception& e) {
    Log().Error("plugin host callback panic isolated",
                {{"method", call.method}, {"error", std::string(e.what())}});
  } catch (...) {
    Log().Error("plugin host callback panic isolated", {{"method", call.method}});
  }
  return Refusal("plugin host callback failed");
}

// One running request: the process, the serialised writes to its input, the host callback
// slot and the callback tasks.
class Run {
 public:
  Run(const Context& caller, std::shared_ptr<pluginapi::ToolHost> host,
      const ProgressFunc& progress, const ThreadStarter& start_thread)
      : caller_(caller), host_(std::move(host)), progress_(progress), start_thread_(start_thread) {
    std::tie(ctx_, cancel_) = WithCancel(caller);
  }

  // Callback threads use this object, so they must be joined before its members go. Cleanup may
  // already have run; the joinable and input_closed_ checks let those steps repeat.
  ~Run() {
    cancel_();
    Cleanup();
  }

  Result<Reply> Go(const Client& client, Request request) {
    request.host = host_ != nullptr;
    Result<std::string> line = json::MarshalChecked(request);
    // Checked before the start, so an oversized request costs no process.
    if (!line.ok() || line->size() > kMaxLineBytes) {
      return Refusal("plugin request exceeds limits");
    }
    tools::pluginhost::ToolProcessOptions options{
        .path = client.executable,
        .args = client.args,
        .dir = filepath::Dir(client.executable),
        .env = tools::pluginhost::ToolProcessEnvironment(kPassedVariables)};
    StartFailure failure = StartFailure::kNone;
    Result<std::unique_ptr<ToolProcess>> started =
        ToolProcess::Start(ctx_, std::move(options), &failure);
    if (!started.ok()) {
      return Refusal(failure == StartFailure::kPipe ? "plugin pipe unavailable"
                                                    : "plugin executable unavailable");
    }
    // Must be set before the first write, because Fail works on process_.
    process_ = std::move(started).value();
    if (process_->WriteStdin(*line + "\n")) return Fail(Refusal("plugin input unavailable"));
    // Without a host nothing more will be written, so the process sees the end of its input at
    // once. With a host the input stays open until the final reply.
    if (host_ == nullptr) CloseInput();
    return ReadReplies();
  }

 private:
  Result<Reply> ReadReplies() {
    // Goes on after the final reply until the output ends, so that a late line is noticed and
    // refused by Accept.
    for (;;) {
      // The bound counts the line feed, which the reader does not return.
      Result<std::optional<std::string>> line = process_->ReadLine(kMaxLineBytes - 1);
      if (!line.ok()) return Fail(Refusal("plugin response exceeds limits"));
      if (!line->has_value()) break;
      if (Error err = Accept(**line)) return Fail(err);
    }
    // The output ended too early, yet the process or a host callback may still be running. Without
    // the cancel and kill, the join and wait below could block for good.
    if (!final_) {
      cancel_();
      process_->Kill();
    }
    JoinCallbacks();
    const int status = process_->Wait();
    // Looked at before the status, since a cancelled request usually also lacks a reply or exits
    // badly, and the caller should get the cancellation or deadline error instead.
    if (caller_.Done()) return caller_.Err();
    if (!final_ || !tools::pluginhost::ExitedCleanly(status)) {
      return Refusal("plugin execution did not complete");
    }
    return std::move(*final_);
  }

  Error Accept(const std::string& line) {
    Reply reply;
    // The error converts to true on failure, so text that does not parse is refused here, as is
    // anything after the final reply.
    if (final_ || json::UnmarshalComplete(line, &reply, {.allow_unknown_fields = true}) ||
        reply.protocol != kProtocol) {
      return Refusal("invalid plugin response");
    }
    if (reply.host_call) return StartCallback(std::move(reply));
    if (reply.progress) return Progress(reply);
    return Final(std::move(reply));
  }

  Error StartCallback(Reply reply) {
    // A host call must stand alone on its line. The count covers the whole request, not the calls
    // running at one time.
    if (host_ == nullptr || ++callbacks_ > kMaxHostCallbacks || reply.result || reply.control ||
        reply.progress || !reply.error.empty()) {
      return Refusal("invalid host callback");
    }
    bool idle = false;
    // Claims the single callback slot by turning false into true; if a callback holds it, the
    // exchange fails and the request ends.
    if (!running_.compare_exchange_strong(idle, true)) return Refusal("invalid host callback");
    // Copied first, because the call is moved into the task and the catch block still needs the
    // name.
    const std::string method = reply.host_call->method;
    std::function<void()> task = [this, call = std::move(*reply.host_call)] { Callback(call); };
    tasks_.reserve(tasks_.size() + 1);  // a started thread must not be lost to a reallocation
    try {
      tasks_.push_back(start_thread_ ? start_thread_(std::move(task))
                                     : std::thread(std::move(task)));
    } catch (const std::system_error& e) {
      // Out of threads: this request ends, not the server, and the process is not left
      // waiting for a reply that no callback would send.
      running_.store(false);
      Log().Error("plugin host callback could not start",
                  {{"method", method}, {"error", std::string(e.what())}});
      return Refusal("plugin host callback unavailable");
    }
    // Returns while the callback runs, which lets the reader spot a second call or an early final
    // reply.
    return Error();
  }

  void Callback(const HostCall& call) {
    pluginapi::ToolEventFunc send = [this](const json::Raw& event) {
      return Send(HostReply{.event = event});
    };
    Result<json::Raw> output = InvokeHostCallback(ctx_, *host_, call, send);
    HostReply reply;
    if (output.ok() && output->text().size() <= kMaxHostOutputBytes) {
      reply.output = std::move(output).value();
    } else {
      // The host's own error text stays on this side; the process gets the same fixed text for a
      // failure and for an oversized output.
      reply.error = std::string(kHostOperationFailed);
    }
    // Freed before the reply is sent: the process may answer the moment it reads it, and the
    // reader would refuse that line if the slot were still taken.
    running_.store(false);
    // A process that never gets its reply could wait forever, so it is killed and the reader then
    // sees the end of output.
    if (Send(reply)) {
      cancel_();
      process_->Kill();
    }
  }

  // The sink runs on the reading thread, so a slow one holds up the lines that follow.
  Error Progress(const Reply& reply) {
    if (!progress_ || ++progress_lines_ > kMaxProgressLines || reply.result || reply.control ||
        !reply.error.empty() || reply.progress->Validate()) {
      return Refusal("invalid control progress");
    }
    return progress_(*reply.progress);
  }

  Error Final(Reply reply) {
    // Comparing the two has_value results refuses both together and neither, leaving exactly one
    // of result and control.
    if (running_.load() || !reply.error.empty() ||
        reply.result.has_value() == reply.control.has_value()) {
      return Refusal("plugin operation failed");
    }
    if (reply.result) {
      // Kept as received; a value that is not one JSON text cannot be passed on.
      for (const json::Raw* raw : {&reply.result->data, &reply.result->mcp}) {
        if (Carries(*raw) && !json::Parse(raw->text()).ok()) return Refusal("invalid tool data");
      }
    }
    final_ = std::move(reply);
    // Tells a process that reads until the end of its input that it may exit.
    CloseInput();
    return Error();
  }

  // Host replies and events; each line whole, never interleaved with another.
  Error Send(const HostReply& reply) {
    Result<std::string> line = json::MarshalChecked(reply);
    if (!line.ok() || line->size() > kMaxLineBytes) return Refusal("invalid host response");
    std::lock_guard lock(write_mu_);
    // Checked under the lock that CloseInput takes, so no write can follow the close.
    if (input_closed_) return Refusal("invalid host response");
    return process_->WriteStdin(*line + "\n");
  }

  void CloseInput() {
    std::lock_guard lock(write_mu_);
    if (input_closed_) return;
    input_closed_ = true;
    process_->CloseStdin();
  }

  void JoinCallbacks() {
    for (std::thread& task : tasks_) {
      if (task.joinable()) task.join();
    }
  }

  Error Fail(const Error& err) {
    Cleanup();
    return err;
  }

  // Cancel, kill, close the input, wait for the callbacks, reap: a blocked callback write
  // fails once the process is gone.
  void Cleanup() {
    cancel_();
    if (process_ == nullptr) return;
    // The kill comes before CloseInput because a blocked write holds write_mu_, and CloseInput
    // would wait for that lock.
    process_->Kill();
    CloseInput();
    JoinCallbacks();
    process_->Wait();
  }

  // Kept apart from ctx_, which this run also cancels itself: only caller_ shows whether the
  // caller ended the request.
  const Context caller_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<pluginapi::ToolHost> host_;
  // References, not copies: both functions must outlive the run, which holds as Exchange returns
  // only after it is done.
  const ProgressFunc& progress_;
  const ThreadStarter& start_thread_;
  std::unique_ptr<ToolProcess> process_;
  std::mutex write_mu_;
  bool input_closed_ = false;  // guarded by write_mu_
  // Set by the reading thread and cleared by the callback thread, hence atomic; the two counters
  // below belong to the reading thread alone.
  std::atomic<bool> running_{false};
  int callbacks_ = 0;
  int progress_lines_ = 0;
  // Finished threads stay here until JoinCallbacks; kMaxHostCallbacks bounds their number.
  std::vector<std::thread> tasks_;
  std::optional<Reply> final_;
};

}  // namespace

// Blocks until the process has been waited for and every callback thread joined, on success and
// failure alike.
Result<Reply> Exchange(const Context& caller, const Client& client, Request request,
                       std::shared_ptr<pluginapi::ToolHost> host, const ProgressFunc& progress,
                       const ThreadStarter& start_thread) {
  Run run(caller, std::move(host), progress, start_thread);
  return run.Go(client, std::move(request));
}

}  // namespace pluvo::modelplugins::toolrpc::internal
