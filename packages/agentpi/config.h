// The pi engine's configuration, its checks and what it hands pi: the normalised Config,
// the workspace and attachment resolvers the engine calls back, the managed MCP servers and
// their checks, the environment pi may inherit, and the start-up phases an observer hears.
//
//   agentpi::Config config{.executable = pi, .extension_path = ext, .agent_directory = home,
//                          .workspace_resolver = resolver};
//   PLUVO_TRY(agentpi::NormalizeConfig(&config));
//   std::vector<std::string> env = agentpi::ManagedEnvironment(std::nullopt, home);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/agent/attachment.h"
#include "packages/agent/identifier.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::agentpi {

inline const Error kErrInvalidConfig = Sentinel("invalid Pi configuration");
inline const Error kErrUnsupportedAttachment = Sentinel("unsupported Pi attachment");

inline constexpr size_t kMaxImageBytes = 48u << 20;
inline constexpr size_t kMaxPrivateMCPConfigBytes = 1u << 20;

inline constexpr std::string_view kPermissionAsk = "ask";
inline constexpr std::string_view kPermissionReadOnly = "read-only";
inline constexpr std::string_view kPermissionFullAccess = "full-access";
inline constexpr std::string_view kPermissionWorkspaceWrite = "workspace-write";
bool KnownPermission(std::string_view permission);

struct Workspace {
  std::string working_directory;  // absolute: pi's working directory and first root
  std::vector<std::string> writable_roots;
  std::vector<std::string> readable_roots;
  bool network_access = false;
};

class WorkspaceResolver {
 public:
  virtual ~WorkspaceResolver() = default;
  virtual Result<Workspace> ResolveWorkspace(const Context& ctx,
                                             const agent::ProjectID& project) = 0;
};

class WorkspaceResolverFunc : public WorkspaceResolver {
 public:
  using Fn = std::function<Result<Workspace>(const Context&, const agent::ProjectID&)>;
  explicit WorkspaceResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<Workspace> ResolveWorkspace(const Context& ctx, const agent::ProjectID& project) override {
    return fn_(ctx, project);
  }

 private:
  Fn fn_;
};

inline constexpr std::string_view kAttachmentFile = "file";
inline constexpr std::string_view kAttachmentText = "text";
inline constexpr std::string_view kAttachmentLocalImage = "localImage";

struct ResolvedAttachment {
  std::string kind;       // kAttachmentFile, kAttachmentText or kAttachmentLocalImage
  std::string text;       // of a text attachment
  std::string url;        // never accepted
  std::string path;       // absolute, of a file or a local image
  std::string mime_type;  // of an image; sniffed from the content when empty
  std::function<Error(const Context&)> release;  // called once when done, when present
};

class AttachmentResolver {
 public:
  virtual ~AttachmentResolver() = default;
  virtual Result<ResolvedAttachment> ResolveAttachment(const Context& ctx,
                                                       const agent::Attachment& attachment) = 0;
};

class AttachmentResolverFunc : public AttachmentResolver {
 public:
  using Fn = std::function<Result<ResolvedAttachment>(const Context&, const agent::Attachment&)>;
  explicit AttachmentResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<ResolvedAttachment> ResolveAttachment(const Context& ctx,
                                               const agent::Attachment& attachment) override {
    return fn_(ctx, attachment);
  }

 private:
  Fn fn_;
};

// One managed MCP server; the list reaches pi as JSON in QUORVEL_PI_MCP_SERVERS.
struct MCPServer {
  std::string name;
  std::string url;
  std::string command;  // a standard-input server's absolute program
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string bearer_token_env_var;
  std::map<std::string, std::string> env_http_headers;  // header -> variable name
  int64_t startup_timeout_nanos = 0;
  int64_t tool_timeout_nanos = 0;
  bool required = false;
  bool disabled = false;
  std::vector<std::string> user_interaction_tools;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &MCPServer::name), json::Field("url", &MCPServer::url),
      json::Field("command", &MCPServer::command, json::kOmitEmpty),
      json::Field("args", &MCPServer::args, json::kOmitEmpty),
      json::Field("env", &MCPServer::env, json::kOmitEmpty),
      json::Field("cwd", &MCPServer::cwd, json::kOmitEmpty),
      json::Field("bearerTokenEnvVar", &MCPServer::bearer_token_env_var, json::kOmitEmpty),
      json::Field("envHTTPHeaders", &MCPServer::env_http_headers, json::kOmitEmpty),
      json::Field("startupTimeoutNanos", &MCPServer::startup_timeout_nanos, json::kOmitEmpty),
      json::Field("toolTimeoutNanos", &MCPServer::tool_timeout_nanos, json::kOmitEmpty),
      json::Field("required", &MCPServer::required, json::kOmitEmpty),
      json::Field("disabled", &MCPServer::disabled, json::kOmitEmpty),
      json::Field("userInteractionTools", &MCPServer::user_interaction_tools, json::kOmitEmpty));
};

struct DebugCaptureConfig {
  std::string directory;  // used only when absolute
  // The extension that writes the run's summary, trace and bodies into the directory;
  // loaded after the engine's own extensions when set.
  std::string writer_extension;
};

class WarmProcesses;

struct Config {
  std::optional<DebugCaptureConfig> debug_capture;
  // Keeps a session's pi between its runs; none starts pi for each run.
  std::shared_ptr<WarmProcesses> warm;
  // The environment's variables whose values belong to one run (its tokens and ids): a kept
  // pi is handed the next run's values instead of being started again.
  std::vector<std::string> run_environment_names;
  // Turns a failed model request that pi reports into the run's failure (may give none).
  std::function<Error(const std::string& provider, const std::string& message)> model_failure;
  std::string executable;              // absolute; required
  std::vector<std::string> arguments;  // after the extension arguments
  std::string extension_path;          // absolute; required
  std::vector<std::string> extension_paths;
  std::string agent_directory;    // absolute; pi's PI_CODING_AGENT_DIR; required
  // The server's owner marker (OwnerMarker), which pi and its tools carry so that the next
  // server ends what a killed one left; empty: none.
  std::string owner_marker;
  std::string session_directory;  // default agent_directory + "/sessions"
  // pi's base environment; when absent, the server's own filtered by BaseEnvironment.
  std::optional<std::vector<std::string>> environment;
  std::vector<MCPServer> mcp_servers;
  std::vector<std::string> skill_paths;
  std::vector<std::string> tools;
  bool disable_tools = false;
  bool disable_mcp = false;
  bool allow_workspace_write = false;
  bool allow_missing_session_history = false;
  int stderr_fd = -1;  // pi's standard error; -1 discards it
  std::string default_model;
  std::string default_provider;
  std::string default_reasoning;
  std::string default_permission;                  // default "ask"
  std::chrono::milliseconds start_timeout{0};      // default 30 s
  std::chrono::milliseconds interrupt_timeout{0};  // default 3 s
  // How long a model stream may send nothing before the turn fails; 0: the extension's 120 s.
  std::chrono::milliseconds model_idle_timeout{0};
  size_t max_message_bytes = 0;                             // 0: the client's 96 MiB
  std::shared_ptr<WorkspaceResolver> workspace_resolver;    // required
  std::shared_ptr<AttachmentResolver> attachment_resolver;  // without it attachments fail
};

// Fills the defaults and checks the configuration in place.
Error NormalizeConfig(Config* config);

// The entries of env that may pass to pi: an allow-list of system, locale and proxy names.
std::vector<std::string> BaseEnvironment(const std::vector<std::string>& env);
// The environment of pi before the run's own variables: the given (or the server's
// filtered) environment without pi's and the engine's variables, then pi's home and the
// switches that keep pi quiet and offline.
std::vector<std::string> ManagedEnvironment(const std::optional<std::vector<std::string>>& base,
                                            const std::string& agent_directory);

// pi's command line before the run's own flags: RPC mode with none of pi's own discovery
// (extensions, skills, prompts, themes, context files), then the engine's extension, the
// extra extensions and the configured arguments.
std::vector<std::string> IsolatedRPCArguments(const std::string& extension_path,
                                              const std::vector<std::string>& extension_paths,
                                              const std::vector<std::string>& arguments);

// Bounds pi's retry of failed model requests, as the engine announces them, in the
// settings.json of pi's agent directory: at most 3 retries of a turn's request with a first
// delay of at most 1 s (doubling, so a failure that repeats ends within about 7 s) and none
// inside the model SDK, whose own retries would multiply pi's. Other keys are kept; nothing
// is written when the file already holds such values, and a file that is not a JSON object
// is left as it is.
Error ApplyRetrySettings(const std::string& agent_directory);

Error ValidateMCP(const std::vector<MCPServer>& servers);
Error ValidateMCPDynamicValues(const std::string& agent_directory,
                               const std::vector<MCPServer>& servers);
// Whether a value is a credential command ("!" after blanks).
bool ContainsMCPCommand(const std::map<std::string, std::string>& values);

// An image as pi's RPC takes it.
struct PiImage {
  std::string type = "image";
  std::string data;  // standard base64
  std::string mime_type;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &PiImage::type), json::Field("data", &PiImage::data),
                      json::Field("mimeType", &PiImage::mime_type));
};

struct PreparedAttachments {
  std::vector<PiImage> images;
  std::string text;  // the text attachments joined with two line feeds
  std::vector<std::function<Error(const Context&)>> releases;  // in resolution order
  std::vector<std::string> file_paths;
  // Calls every release, last resolved first, and forgets them.
  void Release(const Context& ctx);
};

// Resolves the attachments in order into *out; on failure *out keeps the releases of what
// was resolved so far.
Error PrepareAttachments(const Context& ctx, AttachmentResolver* resolver,
                         const std::vector<agent::Attachment>& attachments,
                         PreparedAttachments* out);

// The media type of an image from its first bytes, or "" when it is none known.
std::string SniffImageType(std::string_view data);

struct StartupTiming {
  std::string phase;
  Time started_at;
  std::chrono::nanoseconds duration{0};
  std::string state;  // "running", "complete", "failed" or "cancelled"
};
using StartupObserver = std::function<void(const StartupTiming&)>;

Context WithStartupObserver(const Context& ctx, StartupObserver observer);
// Reports the phase as running and gives the function that ends it (acting once).
std::function<void(const Error&)> BeginStartupPhase(const Context& ctx, std::string phase);

}  // namespace pluvo::agentpi
