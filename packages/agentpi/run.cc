#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "packages/agentpi/engine.h"
#include "packages/agentpi/left_processes.h"
#include "packages/agentpi/retry_capture.h"
#include "packages/agentpi/run_loop.h"
#include "packages/agentpi/warm_processes.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/time_text.h"

namespace pluvo::agentpi {
namespace {

using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

using internal::Disposition;
using internal::GetState;
using internal::Member;
using internal::ParseOr;
using internal::PiState;
using internal::RunLoop;
using internal::TakesImages;

bool AbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string_view t = strings::TrimSpace(a);
  return std::string(t.empty() ? strings::TrimSpace(b) : t);
}

bool FileExists(const std::string& path, Error* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = Error(std::strerror(errno));
  return false;
}

// The next queued event, waiting for one; the client's failure once nothing is queued.
Result<Record> NextEvent(const Context& ctx, RPCClient& client) {
  std::shared_ptr<Wakeup> wake = client.EnsureWakeup();
  CancelRegistration on_cancel = ctx.AfterCancel([wake] { wake->Notify(); });
  while (true) {
    uint64_t generation = wake->Generation();
    if (auto event = client.TryNextEvent()) return std::move(*event);
    if (client.Done().Fired()) {
      if (auto event = client.TryNextEvent()) return std::move(*event);
      return client.Err();
    }
    if (ctx.Done()) return ctx.Err();
    wake->WaitUntil(generation, std::chrono::steady_clock::now() + 1h);
  }
}

// Stops pi when the run context ends before Run returns: a kill at once while a steering
// input may be in flight, else a graceful abort bounded by the interrupt limit. The run
// context may end long after the watcher is gone, so its cancel callback holds only the
// shared wake-up state and is removed when the watcher's thread ends.
class CancellationWatcher {
 public:
  // Starts watching; a failure when no thread could be had for it.
  Error Watch(const Context& run_ctx, std::shared_ptr<RPCClient> client,
              std::chrono::milliseconds interrupt) {
    Result<std::thread> started =
        StartThread<std::thread>([wake = wake_, run_ctx, client, interrupt] {
          std::unique_lock<std::mutex> lock(wake->mu);
          CancelRegistration on_cancel = run_ctx.AfterCancel([wake] {
            { std::lock_guard<std::mutex> l(wake->mu); }
            wake->cv.notify_all();
          });
          wake->cv.wait(lock, [&] { return wake->returned || run_ctx.Done(); });
          lock.unlock();
          on_cancel.Stop();
          if (wake->Returned()) return;
          if (client->pending_steering) {
            client->KillGroup();
            client->Close().Ignore();
            return;
          }
          auto [limit, cancel] = WithTimeout(Context::Background(), interrupt);
          OneShot stopped;
          Result<std::thread> stopper = StartThread<std::thread>([client, limit = limit, stopped] {
            client->Call(limit, "abort").error().Ignore();
            stopped.Fire();
          });
          // Without a thread to ask for the abort, pi is closed at once.
          if (stopper.ok()) (void)stopped.WaitOrEnd(limit);
          cancel();
          client->Close().Ignore();
          if (stopper.ok()) stopper->join();
        });
    if (!started.ok()) return Errorf("watching the Pi run for cancellation: %w", started.error());
    thread_ = std::move(*started);
    return Error();
  }

  void Returned() {
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      wake_->returned = true;
    }
    wake_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~CancellationWatcher() { Returned(); }

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    bool Returned() {
      std::lock_guard<std::mutex> lock(mu);
      return returned;
    }
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::thread thread_;
};

std::string PolicyJSON(const std::string& permission, const Workspace& workspace,
                       const std::vector<std::string>& files) {
  std::vector<std::string> writable = {workspace.working_directory};
  writable.insert(writable.end(), workspace.writable_roots.begin(), workspace.writable_roots.end());
  std::vector<std::string> readable = writable;
  readable.insert(readable.end(), workspace.readable_roots.begin(), workspace.readable_roots.end());
  readable.insert(readable.end(), files.begin(), files.end());
  ordered policy = {{"networkAccess", workspace.network_access},
                    {"permission", permission},
                    {"readableRoots", readable},
                    {"writableRoots", writable}};
  return policy.dump();
}

ordered SnapshotJSON(const agent::PromptSnapshot& snapshot) {
  ordered segments = ordered::array();
  for (const agent::PromptSegmentSnapshot& s : snapshot.segments) {
    segments.push_back({{"ID", s.id.String()},
                        {"Role", s.role.String()},
                        {"Source", s.source},
                        {"Precedence", s.precedence.String()},
                        {"Bytes", s.bytes},
                        {"Digest", s.digest},
                        {"Sensitive", s.sensitive},
                        {"Truncated", s.truncated}});
  }
  return {
      {"Digest", snapshot.digest}, {"TotalBytes", snapshot.total_bytes}, {"Segments", segments}};
}

// The variables a kept pi is handed by the run instead of being started with them.
bool RunBound(const Config& config, std::string_view name) {
  static constexpr std::string_view kEngineBound[] = {"QUORVEL_PI_OBSERVATION_TOKEN",
                                                      "QUORVEL_PI_POLICY", "QUORVEL_PI_MCP_SERVERS",
                                                      "QUORVEL_PI_DEBUG_CAPTURE_DIR"};
  for (std::string_view bound : kEngineBound) {
    if (name == bound) return true;
  }
  return std::find(config.run_environment_names.begin(), config.run_environment_names.end(),
                   name) != config.run_environment_names.end();
}

std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// What pi was started with, apart from what a run hands a kept pi: its program, command line
// (with the instructions' digest for the file that held them), directory and environment.
std::string LaunchKey(const Config& config, const std::vector<std::string>& args,
                      std::string_view instructions, const std::string& working_dir,
                      const std::vector<std::string>& env) {
  nlohmann::json key = nlohmann::json::array();
  key.push_back(config.executable);
  key.push_back(working_dir);
  nlohmann::json line = nlohmann::json::array();
  for (size_t i = 0; i < args.size(); ++i) {
    line.push_back(args[i]);
    if (args[i] == "--append-system-prompt" && i + 1 < args.size()) {
      line.push_back(internal::ShortDigest(instructions));
      ++i;
    }
  }
  key.push_back(std::move(line));
  nlohmann::json vars = nlohmann::json::array();
  for (const std::string& entry : env) {
    if (!RunBound(config, NameOf(entry))) vars.push_back(entry);
  }
  key.push_back(std::move(vars));
  key.push_back(config.stderr_fd);
  key.push_back(config.max_message_bytes);
  return crypto::Sha256Hex(key.dump());
}

inline const Error kErrWarmRefused = Sentinel("the kept Pi does not offer this run's tools");

// Runs one of the managed extension's commands and waits for the runtime status it reports;
// unavailable when pi does not list the command or does not handle it.
Result<nlohmann::json> RuntimeCommand(const Context& ctx, RPCClient& client,
                                      std::string_view command, std::string_view args,
                                      const Error& unavailable) {
  PLUVO_ASSIGN_OR_RETURN(std::string commands, client.Call(ctx, "get_commands"));
  nlohmann::json listed = ParseOr(commands);
  bool found = false;
  if (listed.is_object() && listed.contains("commands") && listed["commands"].is_array()) {
    for (const auto& listed_command : listed["commands"]) {
      found = found || Member(listed_command, "name") == command;
    }
  }
  if (!found) return unavailable;
  std::string message = "/" + std::string(command);
  if (!args.empty()) message += " " + std::string(args);
  ordered prompt = {{"message", std::move(message)}, {"expandPromptTemplates", false}};
  PLUVO_ASSIGN_OR_RETURN(std::string reply, client.Call(ctx, "prompt", prompt.dump()));
  if (Disposition(reply, "handled") != "handled") return unavailable;
  while (true) {
    PLUVO_ASSIGN_OR_RETURN(Record event, NextEvent(ctx, client));
    const std::string type = RecordString(event, "type");
    if (type == "extension_error") return Error("Pi managed extension failed");
    if (type != "extension_ui_request" || RecordString(event, "method") != "notify") continue;
    nlohmann::json status = ParseOr(RecordString(event, "message"));
    if (Member(status, "type") == "pluvo_runtime_status" && status.contains("ready") &&
        status["ready"].is_boolean() && status.contains("version") &&
        status["version"].is_string()) {
      return status;
    }
  }
}

bool StatusFlag(const nlohmann::json& status, const char* name) {
  return status.contains(name) && status[name].is_boolean() && status[name].get<bool>();
}

// Hands a kept pi the run's servers, policy and variables through the managed extension.
// kErrWarmRefused when the extension has no such command or the servers' tools are not the
// ones pi offers already: the caller then starts a pi of the run's own.
Error BindWarmRuntime(const Context& ctx, RPCClient& client, const std::string& path,
                      const std::string& digest) {
  PLUVO_ASSIGN_OR_RETURN(
      nlohmann::json status,
      RuntimeCommand(ctx, client, kRuntimeBindCommand, path + " " + digest, kErrWarmRefused));
  if (Member(status, "version") != "1" || !StatusFlag(status, "bound")) return kErrWarmRefused;
  if (StatusFlag(status, "ready")) return Error();
  return Error("required Pi MCP servers are unavailable");
}

// Writes text into a new file of the pattern (its XXXXXX before a suffix of suffix_length
// bytes) that only this user can read; removed again when it cannot be written whole.
Result<std::string> WritePrivateFile(std::string pattern, int suffix_length, std::string_view text,
                                     std::string_view what) {
  int fd = ::mkstemps(pattern.data(), suffix_length);
  if (fd < 0) return Errorf("creating %s: %s", what, std::strerror(errno));
  std::string_view rest = text;
  bool failed = false;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 || failed) {
    const int written_errno = errno;
    ::unlink(pattern.c_str());
    return Errorf("writing %s: %s", what, std::strerror(written_errno));
  }
  return pattern;
}

// A file removed when its holder goes.
struct RemovedFile {
  RemovedFile() = default;
  RemovedFile(const RemovedFile&) = delete;
  RemovedFile& operator=(const RemovedFile&) = delete;
  ~RemovedFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

Result<std::string> WriteInstructions(const Config& config, std::string_view instructions) {
  return WritePrivateFile(config.agent_directory + "/.run-instructions-XXXXXX.md", 3, instructions,
                          "Pi instruction file");
}

// The startup phase open while a run prepares: each Begin ends the one before; the one open
// at the end ends with the run's failure.
class Phases {
 public:
  explicit Phases(const Context& ctx) : ctx_(ctx) {}
  Phases(const Phases&) = delete;
  Phases& operator=(const Phases&) = delete;
  ~Phases() { end_(err_); }
  void Begin(std::string name) {
    end_(Error());
    end_ = BeginStartupPhase(ctx_, std::move(name));
  }
  // Ends the open phase as complete; nothing is open after it.
  void Finish() {
    end_(Error());
    end_ = [](const Error&) {};
  }
  void Fail(Error err) { err_ = std::move(err); }

 private:
  const Context& ctx_;
  std::function<void(const Error&)> end_ = [](const Error&) {};
  Error err_;
};

// What a pi of a session is started with, by a run or ahead of the session's first run.
struct Launch {
  Workspace workspace;
  std::string permission;
  std::string pi_session;
  std::string session_file;
  std::string model;
  std::string provider;
  std::string reasoning;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Resolves the workspace and the permission, and makes pi's directories.
Error PrepareWorkspace(const Context& ctx, const Config& config, const agent::ProjectID& project,
                       const agent::EngineOptions& options, Launch* launch) {
  Result<Workspace> resolved = config.workspace_resolver->ResolveWorkspace(ctx, project);
  if (!resolved.ok()) return resolved.error();
  launch->workspace = std::move(*resolved);
  const Workspace& workspace = launch->workspace;
  if (!AbsolutePath(workspace.working_directory)) return kErrInvalidConfig;
  launch->permission = FirstNonBlank(options.permission, config.default_permission);
  if (launch->permission == kPermissionWorkspaceWrite && !config.allow_workspace_write) {
    return Error("workspace-write is reserved for authorized utility callers");
  }
  if (!KnownPermission(launch->permission)) {
    return Errorf("%w: unsupported permission %q", kErrInvalidConfig, launch->permission);
  }
  for (const auto* roots : {&workspace.writable_roots, &workspace.readable_roots}) {
    for (const std::string& root : *roots) {
      if (!AbsolutePath(root)) return Error("authorized roots must be absolute");
    }
  }
  PLUVO_TRY(MkdirAll(config.agent_directory, 0700));
  PLUVO_TRY(MkdirAll(config.session_directory, 0700));
  // Without the bounds pi's defaults apply (more attempts than announced); the run still works.
  ApplyRetrySettings(config.agent_directory).Ignore();
  return Error();
}

// The pi session and its file, and the model, provider and reasoning pi runs.
Error ChooseSessionAndModel(const Config& config, const agent::SessionID& session,
                            const std::optional<agent::EngineBinding>& binding,
                            const agent::EngineOptions& options, Launch* launch) {
  launch->pi_session = PiSessionName(session, binding);
  launch->session_file = config.session_directory + "/" + launch->pi_session + ".jsonl";
  launch->model = FirstNonBlank(options.model, config.default_model);
  auto provider_it = options.values.find("model_provider");
  launch->provider = FirstNonBlank(provider_it == options.values.end() ? "" : provider_it->second,
                                   config.default_provider);
  if (launch->model.empty() || launch->provider.empty()) {
    return Error("select an explicit Pi provider and model before running");
  }
  launch->reasoning = FirstNonBlank(options.reasoning, config.default_reasoning);
  return Error();
}

// pi's command line: RPC mode with the engine's extensions (the capture writer among them when
// asked), the session, the instruction file, skills, model, reasoning and tools.
std::vector<std::string> LaunchArguments(const Config& config, const Launch& launch,
                                         const std::string& instruction_path, bool capture_writer) {
  std::vector<std::string> extensions = config.extension_paths;
  if (capture_writer && config.debug_capture && !config.debug_capture->writer_extension.empty()) {
    extensions.push_back(config.debug_capture->writer_extension);
  }
  std::vector<std::string> args =
      IsolatedRPCArguments(config.extension_path, extensions, config.arguments);
  for (const std::string& part :
       {std::string("--session-dir"), config.session_directory, std::string("--session"),
        launch.session_file, std::string("--append-system-prompt"), instruction_path}) {
    args.push_back(part);
  }
  for (const std::string& path : config.skill_paths) {
    args.push_back("--skill");
    args.push_back(path);
  }
  for (const std::string& part :
       {std::string("--model"), launch.model, std::string("--provider"), launch.provider}) {
    args.push_back(part);
  }
  if (!launch.reasoning.empty()) {
    args.push_back("--thinking");
    args.push_back(launch.reasoning);
  }
  if (config.disable_tools) {
    args.push_back("--no-tools");
  } else if (!config.tools.empty()) {
    args.push_back("--tools");
    args.push_back(strings::JoinStrings(config.tools, ","));
  }
  return args;
}

// pi's environment: the managed one with the observation token, the capture directory when
// there is one, the policy and the server list, then the engine's switches.
std::vector<std::string> LaunchEnvironment(const Config& config, const std::string& token,
                                           const std::string& capture_dir,
                                           const std::string& policy,
                                           const std::string& server_list) {
  std::vector<std::string> env = ManagedEnvironment(config.environment, config.agent_directory);
  env.push_back("QUORVEL_PI_OBSERVATION_TOKEN=" + token);
  if (!config.owner_marker.empty()) {
    env.push_back(std::string(kOwnerMarkerVariable) + "=" + config.owner_marker);
  }
  if (!capture_dir.empty()) env.push_back("QUORVEL_PI_DEBUG_CAPTURE_DIR=" + capture_dir);
  env.push_back("QUORVEL_PI_POLICY=" + policy);
  env.push_back("QUORVEL_PI_MCP_SERVERS=" + server_list);
  if (config.disable_mcp) env.push_back("QUORVEL_PI_MCP_DISABLED=1");
  if (config.model_idle_timeout.count() > 0) {
    env.push_back("QUORVEL_PI_MODEL_IDLE_TIMEOUT_MS=" +
                  std::to_string(config.model_idle_timeout.count()));
  }
  return env;
}

// The names of the run's own variables among env, which a kept pi is handed at each run.
std::vector<std::string> BoundNames(const Config& config, const std::vector<std::string>& env) {
  std::vector<std::string> names;
  for (const std::string& entry : env) {
    std::string_view name = NameOf(entry);
    if (std::find(config.run_environment_names.begin(), config.run_environment_names.end(), name) !=
        config.run_environment_names.end()) {
      names.emplace_back(name);
    }
  }
  return names;
}

// pi's own message update carries the whole message so far twice (as "message" and as the
// update's "partial"); the managed extension sends them empty, and whatever is left of them is
// dropped here, as the run reads only the update's delta: kept whole, the updates of a long
// answer would hold the answer once per queued event.
void TrimMessageUpdate(Record& event) {
  if (RecordString(event, "type") != "message_update") return;
  event.erase("message");
  auto update = event.find("assistantMessageEvent");
  if (update == event.end()) return;
  const std::string& text = update->second.text();
  json::Reader reader(text, json::DecodeOptions{.allow_unknown_fields = true});
  if (reader.Peek() != json::Kind::kObject) return;
  json::Writer w;
  w.BeginObject();
  reader.BeginObject();
  for (std::string key; reader.NextKey(&key);) {
    if (key == "partial") {
      reader.Skip();
      continue;
    }
    w.Key(key);
    w.EncodedJSON(reader.ReadRaw());
  }
  w.EndObject();
  Result<std::string> trimmed = std::move(w).Take();
  if (trimmed.ok()) update->second = json::Raw(std::move(*trimmed));
}

ClientConfig ClientConfigOf(const Config& config, Launch& launch) {
  return {.executable = config.executable,
          .arguments = std::move(launch.args),
          .environment = std::move(launch.env),
          .working_dir = launch.workspace.working_directory,
          .stderr_fd = config.stderr_fd,
          .max_message_bytes = config.max_message_bytes,
          .close_timeout = config.interrupt_timeout,
          .trim_event = &TrimMessageUpdate};
}

// Whether pi opened the session and model it was started for.
Error CheckStarted(const PiState& state, const Launch& launch, bool images) {
  if (state.session_file != launch.session_file) return Error("Pi selected a different session");
  if (state.model_id != launch.model || state.provider != launch.provider) {
    return Error("the selected Pi model is unavailable; choose a configured model");
  }
  if (images && !TakesImages(state)) {
    return Error("the selected model does not support image input; choose an image-capable model");
  }
  return Error();
}

Error EnableAutoRetry(const Context& ctx, RPCClient& client) {
  Result<std::string> reply = client.Call(ctx, "set_auto_retry", R"({"enabled":true})");
  return reply.ok() ? Error() : reply.error();
}

// The pi a session's first run would start, with the policy of its default permission and
// none of a run's servers or variables: the run that takes it hands it those. pi is started
// with the capture writer whenever the engine captures, as such a run's pi is.
Result<WarmProcess> StartAheadProcess(const Context& ctx, const Config& config,
                                      const StartAheadRequest& request) {
  Launch launch;
  PLUVO_TRY(PrepareWorkspace(ctx, config, request.project_id, request.options, &launch));
  const internal::SplitPrompt split = internal::SplitPromptPlan(request.prompt);
  auto instructions = std::make_shared<RemovedFile>();
  PLUVO_ASSIGN_OR_RETURN(instructions->path, WriteInstructions(config, split.instructions));
  PLUVO_TRY(
      ChooseSessionAndModel(config, request.session_id, request.binding, request.options, &launch));
  launch.args =
      LaunchArguments(config, launch, instructions->path, config.debug_capture.has_value());
  PLUVO_ASSIGN_OR_RETURN(std::string token, crypto::RandomHex(24));
  launch.env = LaunchEnvironment(config, token, "",
                                 PolicyJSON(launch.permission, launch.workspace, {}), "null");
  const std::string launch_key = LaunchKey(config, launch.args, split.instructions,
                                           launch.workspace.working_directory, launch.env);
  const std::string session_file = launch.session_file;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<RPCClient> client,
                         RPCClient::Start(ctx, ClientConfigOf(config, launch)));
  auto [startup, cancel_startup] = WithTimeout(ctx, config.start_timeout);
  Result<PiState> state = GetState(startup, *client);
  Error err = state.ok() ? CheckStarted(*state, launch, false) : state.error();
  if (!err) err = EnableAutoRetry(startup, *client);
  cancel_startup();
  if (err) {
    client->Close().Ignore();
    return err;
  }
  return WarmProcess{.client = std::move(client),
                     .launch_key = launch_key,
                     .observation_token = std::move(token),
                     .session_file = session_file,
                     .session_stamp = StampOf(session_file),
                     .started_ahead = true,
                     .keep = std::move(instructions)};
}

// One run of the engine as named steps over the state they share. The members that clean up
// are declared in the order their clean-up runs backwards: the watcher stops, the start-up
// limit ends, pi is closed unless it was kept, the instruction file goes, the attachments are
// released, and the open phase ends last.
class PiRun {
 public:
  PiRun(const Context& ctx, const Config& config, agent::RunRequest& request,
        agent::EventSink& sink)
      : ctx_(ctx),
        config_(config),
        request_(request),
        sink_(sink),
        phases_(ctx),
        release_guard_{attachments_, ctx},
        client_guard_{ctx, client_, parked_} {}

  Result<agent::RunResult> Run() {
    Result<agent::RunResult> result = Steps();
    if (!result.ok()) phases_.Fail(result.error());
    return result;
  }

 private:
  Result<agent::RunResult> Steps() {
    phases_.Begin("workspace_prepare");
    PLUVO_TRY(PrepareWorkspace(ctx_, config_, request_.project_id, request_.options, &launch_));
    phases_.Begin("prompt_prepare");
    PLUVO_TRY(PreparePrompt());
    PLUVO_TRY(PrepareLaunch());
    PLUVO_TRY(AcquirePi());
    phases_.Begin("history_validate");
    PLUVO_TRY(ValidateHistory());
    if (!warm_bound_) PLUVO_TRY(ConfigureRuntime());
    phases_.Begin("checkpoint");
    binding_ = agent::EngineBinding{
        .configuration_id = request_.binding ? request_.binding->configuration_id : "",
        .engine_id = std::string(kEngineID),
        .session_id = launch_.pi_session,
        .instruction_digest = request_.prompt.digest,
        .runtime_route = request_.binding ? request_.binding->runtime_route : ""};
    prompt_snapshot_ = SnapshotJSON(request_.prompt.Snapshot());
    PLUVO_TRY(Checkpoint(history_ready_, false, state_->session_file));
    PLUVO_TRY(Checkpoint(history_ready_, true, state_->session_file));
    phases_.Begin("prompt_submit");
    PLUVO_TRY(SubmitPrompt());
    if (request_.control) {
      if (Error err = request_.control->PromptTaken(ctx_)) {
        Log().Warn("noting that pi took the run's message failed",
                   {{"run_id", request_.run_id.String()}, {"error", err.Message()}});
      }
    }
    phases_.Finish();

    RunLoop loop(config_, *client_, sink_, request_, token_);
    Result<std::optional<agent::MessageEvent>> consumed = loop.Consume(ctx_);
    Error run_err = consumed.ok() ? Error() : consumed.error();
    if (!history_ready_ && !ctx_.Done()) ConfirmHistory(&run_err);
    watcher_.Returned();
    if (run_err) return run_err;
    KeepWarm(loop);
    return agent::RunResult{.binding = binding_, .final_message = std::move(*consumed)};
  }

  // The prompt's parts and attachments, and the instruction file pi is started with.
  Error PreparePrompt() {
    split_ = internal::SplitPromptPlan(request_.prompt);
    PLUVO_TRY(PrepareAttachments(ctx_, config_.attachment_resolver.get(), request_.attachments,
                                 &attachments_));
    prompt_text_ = split_.prompt;
    if (!attachments_.text.empty()) prompt_text_ += "\n\n" + attachments_.text;
    PLUVO_ASSIGN_OR_RETURN(instruction_file_.path, WriteInstructions(config_, split_.instructions));
    return Error();
  }

  // The command line, policy, servers and environment of the run's pi, and its launch key.
  Error PrepareLaunch() {
    PLUVO_TRY(ChooseSessionAndModel(config_, request_.session_id, request_.binding,
                                    request_.options, &launch_));
    capture_ = config_.debug_capture && AbsolutePath(config_.debug_capture->directory);
    launch_.args = LaunchArguments(config_, launch_, instruction_file_.path, capture_);
    const std::vector<MCPServer> servers =
        config_.disable_mcp ? std::vector<MCPServer>{} : config_.mcp_servers;
    policy_ = PolicyJSON(launch_.permission, launch_.workspace, attachments_.file_paths);
    PLUVO_TRY(ValidateMCP(servers));
    if (!config_.disable_mcp) {
      PLUVO_TRY(ValidateMCPDynamicValues(config_.agent_directory, servers));
    }
    Result<std::string> token = crypto::RandomHex(24);
    if (!token.ok()) {
      return Errorf("preparing runtime observation identity: %w", token.error());
    }
    token_ = std::move(*token);
    if (!servers.empty()) {
      PLUVO_ASSIGN_OR_RETURN(server_list_, json::MarshalChecked(servers));
    }
    launch_.env = LaunchEnvironment(
        config_, token_, capture_ ? config_.debug_capture->directory : "", policy_, server_list_);
    if (config_.warm) {
      launch_key_ = LaunchKey(config_, launch_.args, split_.instructions,
                              launch_.workspace.working_directory, launch_.env);
      bound_names_ = BoundNames(config_, launch_.env);
    }
    return Error();
  }

  // The session's kept pi when it takes this run, else a pi of the run's own.
  Error AcquirePi() {
    std::tie(startup_, startup_guard_.cancel) = WithTimeout(ctx_, config_.start_timeout);
    std::optional<WarmProcess> kept =
        config_.warm ? config_.warm->Take(startup_, launch_.pi_session, launch_key_) : std::nullopt;
    if (kept) PLUVO_TRY(BindKept(std::move(*kept)));
    if (!client_) PLUVO_TRY(StartOwn());
    return Error();
  }

  // Hands the kept pi the run's servers, policy and variables; leaves no client when it
  // cannot take them.
  Error BindKept(WarmProcess kept) {
    phases_.Begin("warm_bind");
    client_ = kept.client;
    // What the idle pi said between the runs belongs to neither.
    while (client_->TryNextEvent()) {
    }
    Result<PiState> current = GetState(startup_, *client_);
    // A pi started ahead holds no message before the session's first run.
    const bool fits = current.ok() && !current->busy &&
                      current->session_file == launch_.session_file &&
                      current->model_id == launch_.model && current->provider == launch_.provider &&
                      (current->message_count > 0 || kept.started_ahead) &&
                      (attachments_.images.empty() || TakesImages(*current));
    Error bind_err = kErrWarmRefused;
    if (fits) PLUVO_TRY(HandOver(kept.bound_names, &bind_err));
    if (bind_err) {
      if (ctx_.Done()) return ctx_.Err();
      // Anything the kept pi cannot take (other tools, another history, a failure) gets a
      // pi of the run's own, as without it.
      Log().Info(
          "a kept pi refused its session's run",
          {{"pi_session", launch_.pi_session}, {"pid", client_->pid()}, {"error", bind_err}});
      client_->Close().Ignore();
      client_.reset();
      return Error();
    }
    Log().Info("a run goes on in its session's kept pi", {{"pi_session", launch_.pi_session},
                                                          {"pid", client_->pid()},
                                                          {"started_ahead", kept.started_ahead}});
    token_ = kept.observation_token;
    warm_bound_ = true;
    state_ = std::move(*current);
    kept_ = std::move(kept.keep);
    return watcher_.Watch(ctx_, client_, config_.interrupt_timeout);
  }

  // Writes the run's binding for the kept pi and binds it; *bind_err says whether pi took it.
  Error HandOver(const std::vector<std::string>& previous_names, Error* bind_err) {
    nlohmann::json values = nlohmann::json::object();
    for (const std::string& name : previous_names) values[name] = nullptr;
    // The capture writer follows this run's directory from the run's start.
    values["QUORVEL_PI_DEBUG_CAPTURE_DIR"] =
        capture_ ? nlohmann::json(config_.debug_capture->directory) : nlohmann::json(nullptr);
    for (const std::string& entry : launch_.env) {
      std::string_view name = NameOf(entry);
      if (std::find(bound_names_.begin(), bound_names_.end(), name) == bound_names_.end()) continue;
      values[std::string(name)] = entry.substr(name.size() + 1);
    }
    nlohmann::json binding = {{"env", std::move(values)},
                              {"policy", nlohmann::json::parse(policy_)},
                              {"servers", nlohmann::json::parse(server_list_)}};
    const std::string text = binding.dump();
    RemovedFile file;
    PLUVO_ASSIGN_OR_RETURN(
        file.path, WritePrivateFile(config_.agent_directory + "/.run-binding-XXXXXX.json", 5, text,
                                    "Pi run binding"));
    *bind_err = BindWarmRuntime(startup_, *client_, file.path, crypto::Sha256Hex(text));
    return Error();
  }

  Error StartOwn() {
    phases_.Begin("process_spawn");
    PLUVO_ASSIGN_OR_RETURN(client_, RPCClient::Start(ctx_, ClientConfigOf(config_, launch_)));
    Log().Info("a run started its pi",
               {{"pi_session", launch_.pi_session}, {"pid", client_->pid()}});
    phases_.Begin("pi_initialize");
    PLUVO_TRY(watcher_.Watch(ctx_, client_, config_.interrupt_timeout));
    PLUVO_ASSIGN_OR_RETURN(state_, GetState(startup_, *client_));
    return CheckStarted(*state_, launch_, !attachments_.images.empty());
  }

  // Whether pi holds the session's history; the visible history goes before the prompt
  // when it does not.
  Error ValidateHistory() {
    bool file_exists = false;
    if (!state_->session_file.empty()) {
      Error stat_err;
      file_exists = FileExists(state_->session_file, &stat_err);
      if (stat_err) return Errorf("Pi session history unavailable: %w", stat_err);
      history_ready_ = file_exists && state_->message_count > 0;
    }
    // A session pi never wrote holds nothing to lose, nor does a file of no message (one a
    // full disk left empty): when the caller allows a missing history, it goes on even
    // without visible history to put before the prompt.
    const bool nothing_native = state_->message_count == 0;
    if (request_.binding && !history_ready_ &&
        !(config_.allow_missing_session_history && (!split_.history.empty() || nothing_native))) {
      return Error("Pi session is missing; history continuation requires explicit recovery");
    }
    if (!history_ready_ && !split_.history.empty()) {
      prompt_text_ = split_.history + "\n\n" + prompt_text_;
    }
    return Error();
  }

  Error ConfigureRuntime() {
    phases_.Begin("runtime_configure");
    PLUVO_TRY(EnableAutoRetry(startup_, *client_));
    phases_.Begin("mcp_ready_wait");
    return CheckRuntimeReady(startup_, *client_);
  }

  Error Checkpoint(bool ready, bool attempted, const std::string& file) {
    ordered metadata = {{"historyReady", ready},
                        {"model", state_->model_id},
                        {"osSandbox", false},
                        {"permission", launch_.permission},
                        {"prompt", prompt_snapshot_},
                        {"promptAttempted", attempted},
                        {"provider", state_->provider},
                        {"runtime", "pi"},
                        {"sessionFile", file},
                        {"thinkingLevel", state_->thinking_level},
                        {"version", "1.1.0"}};
    return request_.control->Checkpoint(
        ctx_, agent::EngineCheckpoint{.binding = binding_,
                                      .turn_id = request_.run_id.String(),
                                      .metadata = json::Raw(metadata.dump())});
  }

  Error SubmitPrompt() {
    std::string line = internal::PromptParams(prompt_text_, &attachments_.images);
    attachments_.Release(WithoutCancel(ctx_));
    PLUVO_ASSIGN_OR_RETURN(std::string reply, client_->Call(ctx_, "prompt", std::move(line)));
    std::string disposition = Disposition(reply, "started");
    if (disposition != "started") {
      return Errorf("Pi did not start this run (disposition %q)", disposition);
    }
    return Error();
  }

  // After a run that began without native history, the checkpoint that says pi now has it,
  // or the run's failure when it could not be confirmed.
  void ConfirmHistory(Error* run_err) {
    auto [closing, cancel_closing] = WithTimeout(ctx_, config_.start_timeout);
    Result<PiState> after = GetState(closing, *client_);
    cancel_closing();
    Error ignored;
    const bool confirmed = after.ok() && after->session_file == launch_.session_file &&
                           after->message_count > 0 && FileExists(after->session_file, &ignored);
    if (confirmed) {
      if (Error err = Checkpoint(true, true, after->session_file); err && !*run_err) {
        *run_err = err;
      }
    } else if (!*run_err) {
      *run_err = Error(
          "Pi finished but native history could not be confirmed; the request was not retried");
    }
  }

  // Kept only when pi is idle with its history written, so the next run finds it as a pi of
  // its own would: the session file as it is now, nothing queued.
  void KeepWarm(const RunLoop& loop) {
    if (!config_.warm || ctx_.Done() || !loop.Settled() || client_->Done().Fired()) return;
    auto [closing, cancel_closing] = WithTimeout(ctx_, config_.start_timeout);
    Result<PiState> after = GetState(closing, *client_);
    cancel_closing();
    std::optional<FileStamp> stamp = StampOf(launch_.session_file);
    if (!after.ok() || after->busy || after->session_file != launch_.session_file || !stamp) return;
    config_.warm->Park(launch_.pi_session, WarmProcess{.client = client_,
                                                       .launch_key = launch_key_,
                                                       .observation_token = token_,
                                                       .session_file = launch_.session_file,
                                                       .session_stamp = *stamp,
                                                       .bound_names = std::move(bound_names_)});
    parked_ = true;
  }

  const Context& ctx_;
  const Config& config_;
  agent::RunRequest& request_;
  agent::EventSink& sink_;
  Phases phases_;
  PreparedAttachments attachments_;
  struct ReleaseGuard {
    PreparedAttachments& prepared;
    const Context& ctx;
    ~ReleaseGuard() { prepared.Release(WithoutCancel(ctx)); }
  } release_guard_;
  internal::SplitPrompt split_;
  std::string prompt_text_;
  RemovedFile instruction_file_;
  Launch launch_;
  bool capture_ = false;
  std::string policy_;
  std::string server_list_ = "null";
  std::string token_;
  std::string launch_key_;
  std::vector<std::string> bound_names_;
  std::shared_ptr<void> kept_;  // what a pi started ahead needs until the run is over
  std::shared_ptr<RPCClient> client_;
  bool parked_ = false;
  struct ClientGuard {
    const Context& ctx;
    std::shared_ptr<RPCClient>& client;
    bool& parked;
    ~ClientGuard() {
      if (!client || parked) return;
      if (ctx.Done() && client->pending_steering) client->KillGroup();
      client->Close().Ignore();
    }
  } client_guard_;
  Context startup_;
  struct CancelGuard {
    CancelFunc cancel;
    ~CancelGuard() { cancel(); }
  } startup_guard_;
  std::optional<PiState> state_;
  CancellationWatcher watcher_;
  bool warm_bound_ = false;
  bool history_ready_ = false;
  agent::EngineBinding binding_;
  ordered prompt_snapshot_;
};

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(Config config) {
  PLUVO_TRY(NormalizeConfig(&config));
  return std::unique_ptr<Engine>(new Engine(std::move(config)));
}

std::string PiSessionName(const agent::SessionID& session,
                          const std::optional<agent::EngineBinding>& binding) {
  return binding ? binding->session_id : "pi-" + internal::ShortDigest(session.String());
}

Error CheckRuntimeReady(const Context& ctx, RPCClient& client) {
  PLUVO_ASSIGN_OR_RETURN(nlohmann::json status,
                         RuntimeCommand(ctx, client, kRuntimeCheckCommand, "",
                                        Error("Pi managed runtime check command is unavailable")));
  if (Member(status, "version") == "1" && StatusFlag(status, "ready")) return Error();
  return Error("required Pi MCP servers are unavailable");
}

Result<agent::RunResult> Engine::Run(const Context& ctx, agent::RunRequest request,
                                     agent::EventSink& sink) {
  if (request.session_id.empty() || request.run_id.empty()) {
    return Error("Pi requires explicit session and run identities");
  }
  PLUVO_TRY(request.prompt.Validate());
  if (!request.control) return Error("Pi requires synchronous run checkpoints");
  if (request.binding && request.binding->engine_id != kEngineID) {
    return Error("session is owned by another engine; explicit history continuation is required");
  }
  const Config config = config_;
  PiRun run(ctx, config, request, sink);
  return run.Run();
}

Result<WarmProcess> Engine::StartProcessAhead(const Context& ctx,
                                              const StartAheadRequest& request) const {
  if (request.session_id.empty()) return Error("Pi requires an explicit session identity");
  if (request.binding && request.binding->engine_id != kEngineID) {
    return Error("session is owned by another engine");
  }
  return StartAheadProcess(ctx, config_, request);
}

}  // namespace pluvo::agentpi
