/*
 * Runs one plug-in operation as a child process that exchanges JSON lines with the host.
 * PrepareLaunch turns a request into its wire line, Start launches the child and writes that line,
 * and Call reads replies in a loop, serving artifact, project, receipt and login messages until a
 * final reply or an error. Identity uses the same preparation to derive a key without starting
 * anything. Failures while preparing or launching are marked not submitted; once the child runs,
 * that mark comes from the plug-in's own reply.
 */
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/host_callbacks.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

constexpr size_t kMaxLine = 268435456;  // 256 MiB, both directions
// These limits count messages within one Call, not over the life of a client.
constexpr int kMaxArtifacts = 128;
constexpr int kMaxProjectOperations = 8;
constexpr int kMaxChallenges = 32;

// Wraps the sentinel, so callers can test with Is whether the request is known not to have gone
// out. The second overload keeps the cause in the chain as well.
Error NotSubmitted(std::string_view what) { return Errorf("%w: %s", ErrNotSubmitted(), what); }

Error NotSubmitted(const Error& cause) { return Errorf("%w: %w", ErrNotSubmitted(), cause); }

const Error& ErrPluginFailed() {
  static const Error err = Sentinel("模型插件执行失败 / Model plugin operation failed");
  return err;
}

// Configuration defaults fill setup values the user left empty.
SetupValues ApplyDefaults(const SetupValues& values, const CLIHostServices& cli,
                          const std::map<std::string, json::Value>& configuration,
                          const EnvLookup& env) {
  SetupValues out = values;
  for (const auto& [name, source] : cli.defaults) {
    auto current = out.find(name);
    // A value of blanks counts as empty, so " " is replaced by the default while "mine" stays.
    if (current != out.end() && !strings::TrimSpace(current->second).empty()) continue;
    std::string value;
    auto configured = configuration.find(source.key);
    if (configured != configuration.end() && configured->second.get().is_string()) {
      value = configured->second.get().get<std::string>();
    }
    if (!source.environment.empty()) {
      // A variable that is set wins even when it is empty: with "eu" configured and the variable
      // set to "", the result is "". Only an unset variable leaves the configured value in place.
      if (std::optional<std::string> set = env(source.environment)) value = *set;
    }
    // The name is stored even when no source gave a value, so the plug-in then sees an empty
    // string and not a missing key.
    out[name] = strings::TrimSpaceCopy(value);
  }
  return out;
}

}  // namespace

namespace internal {

std::vector<std::string> ChildEnvironment(const std::optional<CLIHostServices>& cli,
                                          const EnvLookup& host_env) {
  // The list starts from fixed entries and not from the host's environment, so a host variable
  // reaches the child only if it is named below. The host's own PATH is never used.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  auto pass = [&](std::string_view name) {
    if (std::optional<std::string> value = host_env(name)) {
      env.push_back(std::string(name) + "=" + *value);
    }
  };
  for (std::string_view name :
       {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
    pass(name);
  }
  if (std::optional<std::string> root = host_env("SystemRoot"); root && !root->empty()) {
    env.push_back("SystemRoot=" + *root);
  }
  if (cli && cli->profile.service == "user-cli-profile@1") {
    for (std::string_view name :
         {"HOME", "USERPROFILE", "TMPDIR", "TMP", "TEMP", "LOCALAPPDATA", "APPDATA"}) {
      pass(name);
    }
    // Names declared by the profile count only under this service; with another service they are
    // ignored.
    for (const std::string& name : cli->profile.environment) pass(name);
  }
  return env;
}

}  // namespace internal

Client::Process::~Process() { Close(); }

Error Client::Process::Write(std::string_view line) {
  std::string framed(line);
  framed.push_back('\n');
  return child_->WriteStdin(framed);
}

int Client::Process::Close() {
  cancel_();
  return child_->Close();
}

Result<std::optional<std::string>> Client::Process::NextLine() {
  return child_->ReadLine(kMaxLine);
}

// Turns one line into a reply and an error. The reply is returned beside most plug-in errors so
// that a caller can still read its other fields, but an unreadable line or a wrong protocol
// version yields an empty reply.
std::pair<Reply, Error> Client::Process::Decode(const Result<std::optional<std::string>>& line) {
  Reply reply;
  // A failed read and the end of output are treated alike, because in both cases no complete
  // answer arrived.
  if (!line.ok() || !*line) return {reply, Error("plugin exited without a complete response")};
  if (json::Unmarshal(**line, &reply, {.allow_unknown_fields = true}) ||
      reply.protocol != kProtocolVersion) {
    return {Reply(), Error("invalid plugin response")};
  }
  if (reply.error.empty()) return {std::move(reply), Error()};
  // Tested before not_submitted, so a reply that sets both flags gives the cancellation error
  // without the not-submitted mark.
  if (reply.cancel_unsupported) return {reply, ErrRemoteCancellationUnsupported()};
  // The plug-in's raw error text is not passed on: "boom" without a failure record becomes the
  // general message. A failure record supplies its own error.
  Error failure = reply.failure ? ToError(*reply.failure) : ErrPluginFailed();
  if (reply.not_submitted) failure = Errorf("%w: %w", failure, ErrNotSubmitted());
  return {std::move(reply), failure};
}

namespace {

// What a call starts its child with, before the executable is resolved.
struct Launch {
  std::optional<CLIHostServices> cli;
  EnvLookup env;
  std::string encoded;  // the request line
};

// Shared by Start and Identity, so the key is computed from the same kind of line that a launch
// would send. The steps run suppliers in a fixed order, and the first one that fails ends the
// preparation.
Result<Launch> PrepareLaunch(const Client& client, const Context& ctx, const Request& request) {
  Launch launch{.cli = client.cli};
  // A resolver's answer replaces the static declaration completely, even when it resolves to none,
  // so the session check below has to come after it.
  if (client.resolve_cli) {
    Result<std::optional<CLIHostServices>> resolved = client.resolve_cli(ctx);
    if (!resolved.ok()) return NotSubmitted(resolved.error());
    launch.cli = *resolved;
  }
  if (strings::HasPrefix(request.method, "session.") && (!launch.cli || !launch.cli->sessions)) {
    return NotSubmitted("session service unavailable");
  }
  Request wire = request;
  // Supplied values replace those in the request. The supplier's own error text is dropped in
  // favour of a fixed message.
  if (client.values) {
    Result<SetupValues> supplied = client.values(ctx);
    if (!supplied.ok()) return NotSubmitted("plugin configuration unavailable");
    wire.values = *supplied;
  }
  if (client.connections) wire.connections = client.connections();
  launch.env = client.host_env ? client.host_env : ProcessEnv();
  // Runs after the supplier, since defaults may only fill what the supplier left blank.
  if (launch.cli && !launch.cli->defaults.empty()) {
    wire.values = ApplyDefaults(wire.values, *launch.cli, client.configuration, launch.env);
  }
  wire.protocol = kProtocolVersion;
  // These flags tell the plug-in which host channels exist for this call, and they mirror the
  // host_io test in Start. If the two drifted apart, a plug-in could wait for an answer on an
  // input that is already closed.
  wire.artifact_io = static_cast<bool>(client.artifacts);
  wire.project_io = client.projects != nullptr;
  wire.receipt_io = static_cast<bool>(request.publish_receipt);
  wire.app_title = client.app_title;
  wire.app_url = client.app_url;
  Result<std::string> encoded = json::MarshalChecked(wire);
  if (!encoded.ok() || encoded->size() > kMaxLine) {
    return NotSubmitted("plugin request exceeds protocol limits");
  }
  launch.encoded = std::move(encoded).value();
  return launch;
}

// The file's identity as far as a replaced or rewritten file changes it.
Result<std::string> FileIdentity(const std::string& path) {
  // Replacing the file by a rename changes the inode, and rewriting it in place normally changes
  // the size or the write time.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("cannot stat %q", path);
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return Errorf("cannot stat %q", path);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mode) + ":" +
         std::to_string(written.time_since_epoch().count());
}

}  // namespace

// Gives a digest of what a launch depends on: path, file, request line and child environment. A
// changed setup value or proxy variable therefore gives another key, as does a rewritten
// executable.
Result<std::string> Client::Identity(const Context& ctx, const Request& request) const {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(Launch launch, PrepareLaunch(*this, ctx, request));
  std::string path = executable;
  if (resolve_executable) {
    PLUVO_ASSIGN_OR_RETURN(path, resolve_executable(ctx));
  }
  // Not the directory's: plug-ins keep files of their own beside the executable.
  PLUVO_ASSIGN_OR_RETURN(std::string file, FileIdentity(path));
  // Length-prefixed parts, so that no two different launches run together into one key.
  std::string key;
  // The parts "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc"; without the
  // lengths both would read "abc".
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(path);
  add(file);
  add(launch.encoded);
  for (const std::string& variable : internal::ChildEnvironment(launch.cli, launch.env)) {
    add(variable);
  }
  return crypto::Sha256Hex(key);
}

Result<std::unique_ptr<Client::Process>> Client::Start(const Context& ctx,
                                                       const Request& request) const {
  PLUVO_ASSIGN_OR_RETURN(Launch launch, PrepareLaunch(*this, ctx, request));
  const std::optional<CLIHostServices>& cli_declaration = launch.cli;
  const EnvLookup& env = launch.env;
  const std::string& encoded = launch.encoded;
  const bool host_io = static_cast<bool>(artifacts) || projects != nullptr ||
                       static_cast<bool>(request.publish_receipt);

  auto process = std::unique_ptr<Process>(new Process());
  // The child runs under a derived context, so closing one process cancels its own work and leaves
  // the caller's context alone.
  std::tie(process->ctx_, process->cancel_) = WithCancel(ctx);
  std::string path = executable;
  if (resolve_executable) {
    Result<std::string> resolved = resolve_executable(process->ctx_);
    if (!resolved.ok()) {
      process->cancel_();
      return NotSubmitted(resolved.error());
    }
    path = *resolved;
  }
  StartFailure failure = StartFailure::kNone;
  Result<std::unique_ptr<Subprocess>> child =
      Subprocess::Start(process->ctx_,
                        {.path = path,
                         .dir = std::filesystem::path(path).parent_path().string(),
                         .env = internal::ChildEnvironment(cli_declaration, env)},
                        &failure);
  if (!child.ok()) {
    process->cancel_();
    return NotSubmitted(failure == StartFailure::kPipe ? "plugin pipe unavailable"
                                                       : "plugin executable unavailable");
  }
  process->child_ = std::move(child).value();
  // This error lacks the not-submitted mark because the child is already running and may have read
  // part of the request.
  if (process->Write(encoded)) {
    process->Close();
    return Error("plugin input interrupted");
  }
  // A plug-in that reads to the end of its input would hang if this stayed open. With a host
  // channel it must stay open, since acknowledgements are written to it later.
  if (!host_io) process->child_->CloseStdin();
  return process;
}

Result<Reply> Client::Call(const Context& caller, const Request& request) const {
  Context ctx = caller;
  std::function<void()> release_lease;
  // The lease is taken before the launch, and its context replaces the caller's for the rest of
  // the call, so ending the lease's context also ends the child's work.
  if (connection_use) {
    Result<ConnectionLease> lease = connection_use(caller);
    if (!lease.ok()) return NotSubmitted(lease.error());
    ctx = lease->ctx;
    release_lease = lease->release;
  }
  // Declared outside the block so that what project operations hold lasts until the child has been
  // closed.
  internal::ProjectTransaction transaction;
  Reply final_reply;
  Error err;
  {
    Result<std::unique_ptr<Process>> started = Start(ctx, request);
    if (!started.ok()) {
      if (release_lease) release_lease();
      return started.error();
    }
    std::unique_ptr<Process> process = std::move(started).value();
    int artifacts_seen = 0, projects_seen = 0, receipts_seen = 0, challenges_seen = 0;
    const std::string& method = request.method;
    while (true) {
      auto [reply, reply_err] = process->Next();
      if (reply_err) {
        err = reply_err;
        break;
      }
      // Each kind of host message passes the same gate: count, a handler on the host, the right
      // method, and not marked done. The count is raised first, so the 128th artifact is served
      // and the 129th refused.
      if (reply.artifact) {
        ++artifacts_seen;
        if (artifacts_seen > kMaxArtifacts || !artifacts ||
            (method != "generate" && method != "poll") || reply.done) {
          err = Error("unexpected artifact");
          break;
        }
        if ((err = internal::StoreArtifact(*this, *process, *reply.artifact, artifacts_seen))) {
          break;
        }
      } else if (reply.project) {
        ++projects_seen;
        if (projects_seen > kMaxProjectOperations || method != "submit" || reply.done) {
          err = Error("unexpected project operation");
          break;
        }
        if ((err = internal::StoreProject(*this, *process, *reply.project, transaction))) break;
      } else if (reply.receipt) {
        ++receipts_seen;
        if (receipts_seen > 1 || !request.publish_receipt || method != "submit" || reply.done) {
          err = Error("unexpected receipt");
          break;
        }
        // The acknowledgement is written only after publishing has succeeded, so the plug-in is
        // never told that a receipt was saved when it was not.
        if ((err = request.publish_receipt(*reply.receipt))) break;
        if ((err = process->Write(json::Marshal(SavedAcknowledgement{})))) break;
      } else if (reply.challenge) {
        ++challenges_seen;
        if (challenges_seen > kMaxChallenges || !request.publish_challenge ||
            method != "auth.run" || reply.done) {
          err = Error("unexpected login challenge");
          break;
        }
        // Challenges are published without an answer to the plug-in, unlike receipts.
        if ((err = request.publish_challenge(*reply.challenge))) break;
      } else {
        final_reply = std::move(reply);
        break;
      }
    }
    process->Close();
  }
  transaction.ReleaseHeld();
  if (release_lease) release_lease();
  // Cancelling usually shows up as a broken read, so the context's error takes precedence over it.
  // A call that got its final reply has no error and is not turned into a cancellation.
  if (err && ctx.Err()) return ctx.Err();
  if (err) return err;
  // A reply with neither a host message nor done ends the loop and lands here. So does a final
  // reply that still carries a chunk, which a single call has no way to deliver.
  if (!final_reply.done || final_reply.chunk) return Error("plugin did not complete request");
  return final_reply;
}

}  // namespace pluvo::generationengine::pluginrpc
