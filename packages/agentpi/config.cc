/*
 * Prepares what a managed agent process is started with and refuses settings it must not run
 * under. NormalizeConfig fills defaults into a Config and checks it; IsolatedRPCArguments and
 * ManagedEnvironment build the argument list and environment. MCP servers get two separate checks:
 * ValidateMCP looks at the shape of each definition, ValidateMCPDynamicValues at values and at the
 * private mcp.json on disk. PrepareAttachments turns attachments into text, paths and encoded
 * images, and collects cleanups that its caller must run through Release. Startup phases report to
 * an observer carried in the context.
 */
#include "packages/agentpi/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

// POSIX leaves this declaration to the program. It must stay outside the namespaces to name the C
// library's variable.
extern char** environ;

namespace pluvo::agentpi {
namespace {

using strings::HasPrefix;
using strings::JoinStrings;
using strings::ReplaceAll;
using strings::ToUpperASCII;
using strings::TrimSpace;

// Looks at the first character only: the path need not exist, and parts such as ".." are not
// resolved.
bool Absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Returns a view into the entry, so the entry must outlive it and stay unmoved. "LC_ALL=C" gives
// "LC_ALL"; an entry without '=' is returned whole.
std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Compares ASCII ranges directly, so the answer does not depend on the locale. An empty name,
// blanks, dots and slashes are refused.
bool NameChars(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stricter than NameChars: "TOKEN_1" passes, while "1TOKEN" fails for its leading digit and
// "MY-TOKEN" for its hyphen.
bool EnvVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

// A value whose first character after trimming is '!' counts as a command: " !get token" does,
// "a!b" does not.
bool CredentialCommand(std::string_view value) { return HasPrefix(TrimSpace(value), "!"); }

// Holds just the parts of an entry that can carry a command or switch the entry off. The env and
// header values stay raw JSON, so a number or object among them does not fail the decoding.
struct PrivateMCPEntry {
  std::optional<bool> enabled;
  std::map<std::string, json::Value> env;
  std::map<std::string, json::Value> headers;
  struct OAuth {
    std::string client_secret;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("clientSecret", &OAuth::client_secret));
  };
  std::optional<OAuth> oauth;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("enabled", &PrivateMCPEntry::enabled), json::Field("env", &PrivateMCPEntry::env),
      json::Field("headers", &PrivateMCPEntry::headers),
      json::Field("oauth", &PrivateMCPEntry::oauth));
};

struct PrivateMCPConfig {
  std::map<std::string, PrivateMCPEntry> mcp_servers;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("mcpServers", &PrivateMCPConfig::mcp_servers));
};

// The type is tested first, because asking the JSON library for a string from another type throws.
bool CommandValue(const json::Value& value) {
  return value.get().is_string() && CredentialCommand(value.get().get<std::string>());
}

// Refuses an agent directory whose mcp.json would have credentials come from a command. The file
// is only read, never rewritten. A missing file is fine; one that cannot be opened, read or parsed
// is an error, since its content could not be checked. The messages carry neither the path nor any
// value.
Error CheckPrivateMCPConfig(const std::string& agent_directory) {
  const std::string path = agent_directory + "/mcp.json";
  // Close-on-exec keeps the descriptor out of a child that another thread may start meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    return Error("private MCP configuration could not be read");
  }
  std::string content;
  bool too_long = false;
  bool failed = false;
  std::array<char, 65536> chunk;
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    content.append(chunk.data(), static_cast<size_t>(n));
    // Checked after each chunk, so at most one chunk beyond the limit is held in memory. A file of
    // exactly the limit passes.
    if (content.size() > kMaxPrivateMCPConfigBytes) {
      too_long = true;
      break;
    }
  }
  ::close(fd);
  // Tested after the loop so that the descriptor is closed on every way out of it.
  if (failed || too_long) {
    return Error("private MCP configuration could not be read within its size limit");
  }
  PrivateMCPConfig config;
  json::DecodeOptions options;
  // The file may hold settings this check does not model; without this they would make it
  // unparsable.
  options.allow_unknown_fields = true;
  if (json::Unmarshal(content, &config, options)) {
    return Error("private MCP configuration could not be parsed; original preserved");
  }
  for (const auto& [name, entry] : config.mcp_servers) {
    // Only an explicit false skips the entry. An absent "enabled" counts as enabled.
    if (entry.enabled.has_value() && !*entry.enabled) continue;
    // One command in the client secret, an env value or a header is enough to refuse the whole
    // configuration.
    bool command = entry.oauth && CredentialCommand(entry.oauth->client_secret);
    for (const auto& [key, value] : entry.env) command = command || CommandValue(value);
    for (const auto& [key, value] : entry.headers) command = command || CommandValue(value);
    if (command) {
      return Error(
          "private MCP credential commands are not supported; original configuration preserved");
    }
  }
  return Error();
}

struct ObserverBox {
  StartupObserver observer;
};
// A context value is looked up by this key, and its internal linkage leaves WithStartupObserver
// and BeginStartupPhase as the ways to set and read it.
const ContextKey<ObserverBox> kObserverKey;

// Calls the observer on the current thread, so a slow observer delays the phase it reports on.
void Report(const StartupObserver& observer, const StartupTiming& timing) {
  try {
    observer(timing);
  } catch (...) {
    // An observer's fault never reaches the run.
  }
}

}  // namespace

// Matches exactly and by case. The empty string is not a permission, so defaults must be filled in
// before asking.
bool KnownPermission(std::string_view permission) {
  return permission == kPermissionAsk || permission == kPermissionReadOnly ||
         permission == kPermissionFullAccess || permission == kPermissionWorkspaceWrite;
}

// Works in place and stops at the first problem, so after an error some defaults may already be
// filled in. Running it again on a config it accepted changes nothing.
Error NormalizeConfig(Config* config) {
  if (!Absolute(config->executable) || !Absolute(config->agent_directory) ||
      !Absolute(config->extension_path)) {
    return Errorf("%w: executable, agent directory and managed extension must be absolute",
                  kErrInvalidConfig);
  }
  if (!config->workspace_resolver) {
    return Errorf("%w: workspace resolver is required", kErrInvalidConfig);
  }
  // The default comes before the check for an absolute path, which an empty value would fail. An
  // agent directory of "/data/agent" gives "/data/agent/sessions".
  if (config->session_directory.empty()) {
    config->session_directory = config->agent_directory + "/sessions";
  }
  if (!Absolute(config->session_directory)) {
    return Errorf("%w: session directory must be absolute", kErrInvalidConfig);
  }
  // Negative durations are refused, while zero means unset for the first two and is replaced
  // below. A zero model_idle_timeout is kept as it is.
  if (config->start_timeout.count() < 0 || config->interrupt_timeout.count() < 0 ||
      config->model_idle_timeout.count() < 0) {
    return kErrInvalidConfig;
  }
  if (config->start_timeout.count() == 0) config->start_timeout = std::chrono::seconds(30);
  if (config->interrupt_timeout.count() == 0) config->interrupt_timeout = std::chrono::seconds(3);
  if (config->default_permission.empty()) config->default_permission = kPermissionAsk;
  if (!KnownPermission(config->default_permission)) {
    return Errorf("%w: unsupported permission %q", kErrInvalidConfig, config->default_permission);
  }
  for (const auto* paths : {&config->skill_paths, &config->extension_paths}) {
    for (const std::string& path : *paths) {
      if (!Absolute(path)) {
        return Errorf("%w: managed resource paths must be absolute", kErrInvalidConfig);
      }
    }
  }
  return Error();
}

// Keeps entries by an allow-list, so a variable nobody listed, such as a secret in the parent's
// environment, is dropped. Order and repeated entries are preserved.
std::vector<std::string> BaseEnvironment(const std::vector<std::string>& env) {
  static const std::set<std::string, std::less<>> kAllowed = {"TZ",
                                                              "TMP",
                                                              "TERM",
                                                              "TEMP",
                                                              "USER",
                                                              "HOME",
                                                              "LANG",
                                                              "PATH",
                                                              "SHELL",
                                                              "TMPDIR",
                                                              "WINDIR",
                                                              "DISPLAY",
                                                              "LOGNAME",
                                                              "PATHEXT",
                                                              "APPDATA",
                                                              "COMSPEC",
                                                              "LANGUAGE",
                                                              "USERNAME",
                                                              "NO_PROXY",
                                                              "ALL_PROXY",
                                                              "COLORTERM",
                                                              "HTTP_PROXY",
                                                              "SYSTEMROOT",
                                                              "HTTPS_PROXY",
                                                              "PROGRAMDATA",
                                                              "USERPROFILE",
                                                              "LOCALAPPDATA",
                                                              "SSL_CERT_DIR",
                                                              "SSH_AGENT_PID",
                                                              "SSH_AUTH_SOCK",
                                                              "SSL_CERT_FILE",
                                                              "CURL_CA_BUNDLE",
                                                              "WAYLAND_DISPLAY",
                                                              "XDG_RUNTIME_DIR",
                                                              "NODE_EXTRA_CA_CERTS"};
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    if (entry.find('=') == std::string::npos) continue;
    std::string_view name = EnvName(entry);
    // The name is upper-cased for the lookup alone: "http_proxy=x" matches HTTP_PROXY and is
    // passed on in its own spelling. The LC_ prefix is matched by case.
    if (kAllowed.count(ToUpperASCII(name)) > 0 || HasPrefix(name, "LC_")) out.push_back(entry);
  }
  return out;
}

// Switches discovery off first and then names each extension explicitly. With "/m" as the managed
// extension, "/a" as an extra one and "--x" as argument, the list ends in --extension /m
// --extension /a --x. The caller's arguments are added unchecked.
std::vector<std::string> IsolatedRPCArguments(const std::string& extension_path,
                                              const std::vector<std::string>& extension_paths,
                                              const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"--mode",
                                   "rpc",
                                   "--no-extensions",
                                   "--no-skills",
                                   "--no-prompt-templates",
                                   "--no-themes",
                                   "--no-context-files",
                                   "--extension",
                                   extension_path};
  for (const std::string& path : extension_paths) {
    args.push_back("--extension");
    args.push_back(path);
  }
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

// Without a base, the process's own environment is used after passing BaseEnvironment. A given
// base skips that allow-list, and an empty one is not the same as none: it yields just the fixed
// entries added at the end.
std::vector<std::string> ManagedEnvironment(const std::optional<std::vector<std::string>>& base,
                                            const std::string& agent_directory) {
  std::vector<std::string> from;
  if (base) {
    from = *base;
  } else {
    std::vector<std::string> own;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
    from = BaseEnvironment(own);
  }
  std::vector<std::string> out;
  // Reserved names are removed from either source before the fixed values are added, so the child
  // cannot find an inherited PI_CODING_AGENT_DIR ahead of the one set here.
  for (std::string& entry : from) {
    std::string_view name = EnvName(entry);
    if (HasPrefix(name, "PI_") || name == "CODEX_HOME" || name == "QUORVEL_PI_POLICY" ||
        name == "QUORVEL_PI_MCP_SERVERS" || name == "QUORVEL_PI_MCP_DISABLED" ||
        name == "QUORVEL_PI_AUTH_ACTION") {
      continue;
    }
    // The name is a view into this entry, so the move has to come after the last use of it.
    out.push_back(std::move(entry));
  }
  out.push_back("PI_CODING_AGENT_DIR=" + agent_directory);
  out.push_back("PI_SKIP_VERSION_CHECK=1");
  out.push_back("PI_TELEMETRY=0");
  out.push_back("PI_OFFLINE=1");
  return out;
}

// Checks definitions without touching the disk or the network. Disabled servers are held to the
// same rules and take up their name as well.
Error ValidateMCP(const std::vector<MCPServer>& servers) {
  std::set<std::string> keys;
  for (const MCPServer& server : servers) {
    if (!NameChars(server.name)) return Error("invalid managed MCP server");
    // Names are compared with hyphens turned into underscores, so "my-db" and "my_db" count as
    // duplicates.
    std::string key = ReplaceAll(server.name, "-", "_");
    if (keys.count(key) > 0 || (server.disabled && server.required)) {
      return Error("invalid duplicate/disabled MCP server");
    }
    // A server with interaction tools must be marked required and be reached by URL; one started
    // by a command is refused.
    if (!server.user_interaction_tools.empty() && (!server.required || !server.command.empty())) {
      return Error("interaction tools require a trusted business MCP server");
    }
    for (const std::string& tool : server.user_interaction_tools) {
      if (!NameChars(tool)) return Error("invalid managed MCP interaction tool");
    }
    // A command makes it a stdio server, which must not have a URL as well. An empty working
    // directory is allowed, a relative one is not.
    if (!server.command.empty()) {
      if (!server.url.empty() || !Absolute(server.command) ||
          (!server.cwd.empty() && !Absolute(server.cwd))) {
        return Error("invalid managed stdio MCP command");
      }
    } else {
      // A server with neither command nor URL ends up here too and is refused for lack of a host.
      Result<URL> url = ParseURL(server.url);
      if (!url.ok() || url->host.empty() || (url->scheme != "http" && url->scheme != "https") ||
          url->user.has_value() || !url->fragment.empty() ||
          server.url.find('#') != std::string::npos) {
        return Error("invalid managed HTTP MCP URL");
      }
    }
    keys.insert(std::move(key));
  }
  return Error();
}

bool ContainsMCPCommand(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    if (CredentialCommand(value)) return true;
  }
  return false;
}

// Unlike ValidateMCP, skips disabled servers. The private file is checked last, even when the list
// is empty.
Error ValidateMCPDynamicValues(const std::string& agent_directory,
                               const std::vector<MCPServer>& servers) {
  for (const MCPServer& server : servers) {
    if (server.disabled) continue;
    if (ContainsMCPCommand(server.env)) {
      return Error("MCP credential commands are not supported by the managed runtime");
    }
    // The map's values are names of environment variables, not header contents, so they are
    // checked as names.
    for (const auto& [header, variable] : server.env_http_headers) {
      if (!EnvVariableName(variable)) {
        return Error("managed MCP header environment reference is invalid");
      }
    }
    // An empty name means that no bearer token is configured.
    if (!server.bearer_token_env_var.empty() && !EnvVariableName(server.bearer_token_env_var)) {
      return Error("managed MCP bearer environment reference is invalid");
    }
  }
  return CheckPrivateMCPConfig(agent_directory);
}

// Undoes in reverse order, the latest resolved attachment first. A failing cleanup does not keep
// the others from running, and clearing the list makes a second call do nothing.
void PreparedAttachments::Release(const Context& ctx) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)(ctx).Ignore();
  releases.clear();
}

// Recognises an image by its leading bytes and returns an empty string when no signature fits,
// which PrepareAttachments then refuses as not an image type.
std::string SniffImageType(std::string_view data) {
  struct Signature {
    // Pattern and mask have equal length. Data bytes are masked before the comparison, so where
    // the mask is zero the pattern must be zero too and any data byte fits, as in the four bytes
    // after RIFF.
    std::string_view pattern;
    std::string_view mask;
    std::string_view type;
  };
  static constexpr std::string_view kAll4 = "\xFF\xFF\xFF\xFF";
  // Patterns containing zero bytes are given an explicit length; built from the bare literal, the
  // view would end at the first zero.
  static const Signature kSignatures[] = {
      {std::string_view("\x00\x00\x01\x00", 4), kAll4, "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), kAll4, "image/x-icon"},
      {"BM", "\xFF\xFF", "image/bmp"},
      {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
      {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
      {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
       "image/webp"},
      {"\x89PNG\r\n\x1A\n", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "image/png"},
      {"\xFF\xD8\xFF", "\xFF\xFF\xFF", "image/jpeg"},
  };
  for (const Signature& s : kSignatures) {
    // Data shorter than the pattern cannot match, and skipping it keeps the loop below from
    // reading past the end.
    if (data.size() < s.pattern.size()) continue;
    bool match = true;
    for (size_t i = 0; i < s.pattern.size() && match; ++i) {
      match = (static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) ==
              static_cast<unsigned char>(s.pattern[i]);
    }
    if (match) return std::string(s.type);
  }
  return "";
}

// Stops at the first attachment that fails, leaving what was gathered so far in out. The caller
// must call Release on out after an error as well as after success. A null resolver is accepted as
// long as there are no attachments.
Error PrepareAttachments(const Context& ctx, AttachmentResolver* resolver,
                         const std::vector<agent::Attachment>& attachments,
                         PreparedAttachments* out) {
  std::vector<std::string> texts;
  for (const agent::Attachment& attachment : attachments) {
    if (resolver == nullptr) return kErrUnsupportedAttachment;
    PLUVO_ASSIGN_OR_RETURN(ResolvedAttachment resolved,
                           resolver->ResolveAttachment(ctx, attachment));
    // Recorded before the kind and path are checked, so an attachment refused below still gets its
    // cleanup.
    if (resolved.release) out->releases.push_back(resolved.release);
    if (resolved.kind == kAttachmentFile) {
      if (!Absolute(resolved.path)) return kErrUnsupportedAttachment;
      out->file_paths.push_back(resolved.path);
    } else if (resolved.kind == kAttachmentText) {
      texts.push_back(resolved.text);
    } else if (resolved.kind == kAttachmentLocalImage) {
      if (!Absolute(resolved.path)) return kErrUnsupportedAttachment;
      std::ifstream file(resolved.path, std::ios::binary);
      if (!file) return Errorf("reading Pi image attachment: %s", std::strerror(errno));
      // One byte past the limit tells a file that is too large without reading all of it.
      std::string content(kMaxImageBytes + 1, '\0');
      file.read(content.data(), static_cast<std::streamsize>(content.size()));
      // A file shorter than the buffer sets the fail and end flags, which is the normal case here,
      // so only bad() counts as an error.
      if (file.bad()) return Error("reading Pi image attachment failed");
      content.resize(static_cast<size_t>(file.gcount()));
      // The limit applies to the raw bytes; base64 then turns every three of them into four
      // characters.
      if (content.size() > kMaxImageBytes) return Error("image exceeds Pi RPC transport limit");
      // A type named by the resolver wins over the content, which is examined only when none is
      // given.
      std::string mime = resolved.mime_type.empty() ? SniffImageType(content) : resolved.mime_type;
      if (!HasPrefix(mime, "image/")) return kErrUnsupportedAttachment;
      out->images.push_back(PiImage{.data = EncodeBase64(content), .mime_type = mime});
    } else {
      return Errorf("%w: image URLs must be materialized by the authorized resolver",
                    kErrUnsupportedAttachment);
    }
  }
  // Texts keep the order of their attachments and are separated by a blank line. The text is set
  // only here, so after an error it is still what the caller passed in.
  out->text = JoinStrings(texts, "\n\n");
  return Error();
}

// Returns a derived context; phases begun with the original context do not reach this observer.
Context WithStartupObserver(const Context& ctx, StartupObserver observer) {
  return WithValue(ctx, kObserverKey, ObserverBox{std::move(observer)});
}

// Reports "running" at once and returns the function that ends the phase. Call that with the
// phase's error, or an empty one for success; if it is never called, no final report follows.
// Without an observer it does nothing, so callers need not ask.
std::function<void(const Error&)> BeginStartupPhase(const Context& ctx, std::string phase) {
  const ObserverBox* box = ctx.Value(kObserverKey);
  if (box == nullptr || !box->observer) return [](const Error&) {};
  const Time started = Time::Now();
  // The wall clock gives the start to report, the steady clock the duration, which a change of the
  // system time would otherwise distort.
  const auto steady = std::chrono::steady_clock::now();
  StartupObserver observer = box->observer;
  Report(observer, {phase, started, std::chrono::nanoseconds(0), "running"});
  // The flag is shared because std::function copies its closure and a once_flag cannot be copied.
  // All copies together report one end, and the first call decides the state.
  auto once = std::make_shared<std::once_flag>();
  return [observer, phase = std::move(phase), started, steady, once, ctx](const Error& err) {
    std::call_once(*once, [&] {
      std::string state = "complete";
      // An error counts as cancelled if it is ErrCanceled, or if the context has ended and the
      // error is the context's own. A deadline error is thus "cancelled" when this context's
      // deadline passed, but "failed" while the context is still live.
      if (err)
        state =
            Is(err, ErrCanceled()) || (ctx.Done() && Is(err, ctx.Err())) ? "cancelled" : "failed";
      Report(observer, {phase, started,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - steady),
                        state});
    });
  };
}

}  // namespace pluvo::agentpi
