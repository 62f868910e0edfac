/*
 * Turns pi's model list into the choices offered to the user, and computes a fingerprint by which
 * a caller can tell that a listing may be out of date. PrepareCatalog resolves the process
 * configuration once and returns two closures that share it. One hashes the configuration, the
 * executable's identity and the state files; the other lists pi's models and filters them by
 * connection. The fingerprint reads the files and the account revision anew at each call, but a
 * changed process configuration is seen only after another PrepareCatalog.
 */
#include "services/server/internal/service/agentapp/engine/pi/model_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "packages/agentpi/config.h"
#include "packages/base/base64.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/engines/manager.h"

namespace pluvo::service::agentapp::engine::pi {
namespace {

namespace pluginapi = modelplugins::pluginapi;

// What pi writes to a missing auth.json.
constexpr std::string_view kEmptyPiAuth = "{}";

// One SHA-256 over a stream of JSON values, each ended by a line feed.
class FingerprintStream {
 public:
  // JSON escapes line feeds inside strings, so the one added here can only be a separator, and two
  // values never hash like one longer value. A writer that failed returns its error before
  // anything is hashed.
  Error Add(json::Writer&& w) {
    PLUVO_ASSIGN_OR_RETURN(std::string text, std::move(w).Take());
    text.push_back('\n');
    sha_.Update(text);
    return Error();
  }
  Error AddString(std::string_view text) {
    json::Writer w;
    w.String(text);
    return Add(std::move(w));
  }
  Result<std::array<uint8_t, 32>> Sum() {
    const std::string digest = sha_.Digest();
    std::array<uint8_t, 32> out{};
    // The copy below relies on the digest being exactly 32 bytes.
    if (digest.size() != out.size()) {
      return Error("computing Agent configuration fingerprint failed");
    }
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
  }

 private:
  crypto::Sha256Stream sha_;
};

// The array keeps the borders between items, so {"ab", "c"} and {"a", "bc"} give different hashes.
void WriteStrings(json::Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

// [resolved path, size, modification time in nanoseconds], when the executable is found.
std::optional<std::tuple<std::string, int64_t, int64_t>> ExecutableIdentity(
    const std::string& executable) {
  // Each failing step gives nullopt, not an error, so a missing executable does not make the
  // fingerprint fail. Links are resolved so that pointing a link at another file changes the
  // identity.
  Result<std::string> found = runtime::engines::LookPath(executable);
  if (!found.ok()) return std::nullopt;
  Result<std::string> real = filepath::EvalSymlinks(*found);
  if (!real.ok()) return std::nullopt;
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened before the multiplication, which would overflow a 32-bit type. With 2
  // seconds and 5 nanoseconds the result is 2000000005.
  const int64_t mtime =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::make_tuple(std::move(*real), static_cast<int64_t>(st.st_size), mtime);
}

// Asking for approval is the current value, so it applies until the user picks another option.
AgentRuntimeSelectConfig PermissionChoice() {
  auto option = [](std::string_view value, std::string_view name, std::string_view description) {
    return AgentRuntimeSelectOption{.value = std::string(value),
                                    .name = std::string(name),
                                    .description = std::string(description)};
  };
  return AgentRuntimeSelectConfig{
      .config_id = "permission",
      .name = "权限",
      .source = "pi",
      .current_value = std::string(agentpi::kPermissionAsk),
      .options = {option(agentpi::kPermissionAsk, "请求批准",
                         "写入、命令及外部工具调用需要确认；工具审批不等于系统沙箱"),
                  option(agentpi::kPermissionReadOnly, "只读工具",
                         "只开放受控只读工具，不运行命令；不提供系统级隔离"),
                  option(agentpi::kPermissionFullAccess, "完全访问权限",
                         "允许工具直接执行，可访问电脑上的文件和网络")}};
}

class PiModelCatalog : public ModelCatalog {
 public:
  explicit PiModelCatalog(BackendConfig config) : config_(std::move(config)) {}

  // Does no listing itself: it fails if the configuration cannot be resolved, and otherwise leaves
  // the work to the two closures. The request's working directory serves as both project and
  // working directory of the run.
  Result<PreparedCatalog> PrepareCatalog(const Context& ctx,
                                         const CatalogRequest& request) override {
    if (!config_.process_config) return Error("bundled Pi runtime is unavailable");
    agentcontracts::AgentRunRequest run;
    run.project_id = request.project_id;
    run.workspace_dir = request.workspace_dir;
    run.project_dir = request.working_dir;
    run.working_dir = request.working_dir;
    PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig resolved, config_.process_config(ctx, run));
    // Both closures may run after this call has returned, so they share ownership of one
    // configuration, const because neither may change it under the other.
    auto process = std::make_shared<const PiEngineProcessConfig>(std::move(resolved));
    // Copied out of the member so that the closures do not capture this and can outlive the
    // catalog. It stays a function, so each fingerprint asks for the current revision.
    std::function<uint64_t()> revision = config_.account_revision;
    PreparedCatalog prepared;
    prepared.fingerprint = [process, revision, request] {
      return RuntimeConfigFingerprint(request.workspace_dir, revision, request.project_id,
                                      request.working_dir, *process);
    };
    // Uses the context given at load time, as the one passed to PrepareCatalog may have ended by
    // then.
    prepared.load = [process, working_dir = request.working_dir](const Context& load_ctx) {
      return InspectPiAgentRuntimeConfig(load_ctx, working_dir, *process);
    };
    return prepared;
  }

 private:
  const BackendConfig config_;
};

}  // namespace

std::shared_ptr<ModelCatalog> NewPiModelCatalog(BackendConfig config) {
  return std::make_shared<PiModelCatalog>(std::move(config));
}

// A missing file gives an empty optional and an empty file gives an empty string; the fingerprint
// keeps the two apart. Any other failure to open or read is an error.
Result<std::optional<std::string>> ReadAgentRuntimeConfigState(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Errorf("reading Agent configuration state: %w", SysError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Errorf("reading Agent configuration state: %w", SysError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most one buffer of 65536 bytes is held beyond the limit. A
    // file of exactly the limit is accepted.
    if (out.size() > kMaxAgentConfigStateBytes) {
      return Error("Agent configuration state exceeds size limit");
    }
  }
  return std::optional<std::string>(std::move(out));
}

// Hashes three parts in a fixed order: the configuration, the executable's identity if it is
// found, and the path and content of each state file. Reordering or dropping a value changes the
// fingerprint for unchanged input.
Result<std::array<uint8_t, 32>> RuntimeConfigFingerprint(
    std::string_view workspace_dir, const std::function<uint64_t()>& account_revision,
    std::string_view project_id, std::string_view working_dir,
    const PiEngineProcessConfig& config) {
  FingerprintStream stream;
  {
    json::Writer w;
    w.BeginArray();
    w.String(workspace_dir);
    w.String(project_id);
    // Cleaned so that two spellings of one directory, such as "/a/x/../b" and "/a/b", hash alike.
    w.String(filepath::Clean(working_dir));
    w.String(config.executable);
    WriteStrings(w, config.arguments);
    w.String(config.extension_path);
    w.String(config.config_revision);
    w.String(config.model);
    w.String(config.provider);
    PLUVO_ASSIGN_OR_RETURN(std::string servers, json::MarshalChecked(config.mcp_servers));
    w.RawJSON(servers);
    w.BeginObject();
    for (const auto& [id, disabled] : config.disabled_connections) {
      w.Key(id);
      w.Bool(disabled);
    }
    w.EndObject();
    // An empty environment stands for this process's own, so that is hashed in its place; the
    // listing below likewise leaves an empty environment unset.
    WriteStrings(w, config.environment.empty() ? ProcessEnvironment() : config.environment);
    // Without a revision function the value is 0, the same as a revision of 0.
    w.Uint(account_revision ? account_revision() : 0);
    w.EndArray();
    PLUVO_TRY(stream.Add(std::move(w)));
  }
  // When the executable is not found, no value is added. If it turns up later, the extra value
  // changes the fingerprint.
  if (auto identity = ExecutableIdentity(config.executable)) {
    json::Writer w;
    w.BeginArray();
    w.String(std::get<0>(*identity));
    w.Int(std::get<1>(*identity));
    w.Int(std::get<2>(*identity));
    w.EndArray();
    PLUVO_TRY(stream.Add(std::move(w)));
  }
  // An empty or relative directory would make the state files depend on the server's current
  // directory, so it is refused.
  if (!filepath::IsAbs(config.agent_directory)) return Error("private Pi home is missing");
  std::vector<std::string> states;
  for (const char* name : {"models.json", "mcp.json", "auth.json"}) {
    states.push_back(filepath::Join(config.agent_directory, name));
  }
  // The extension's path is already hashed above; listing it here adds its content, so a file
  // replaced at the same path is noticed.
  states.push_back(config.extension_path);
  // Index 2 is auth.json by the order of the names in the loop above; keep the two in step.
  const std::string auth = states[2];
  for (const std::string& path : states) {
    // The path goes before the content, so the same content in another file gives another hash.
    PLUVO_TRY(stream.AddString(path));
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> content, ReadAgentRuntimeConfigState(path));
    // pi writes an empty auth.json at its first start, which means what no file meant: the
    // first listing leaves the fingerprint as it found it, and is kept.
    if (!content && path == auth) content = std::string(kEmptyPiAuth);
    json::Writer w;
    if (content) {
      // Base64 because a file may hold bytes that a JSON string cannot carry. A missing file is
      // written as null, which differs from the "" of an empty one.
      w.String(EncodeBase64(*content));
    } else {
      w.Null();
    }
    PLUVO_TRY(stream.Add(std::move(w)));
  }
  return stream.Sum();
}

// Works on its arguments alone and starts no process. Entries keep pi's order, and the permission
// choice is set even when no model qualifies.
AgentRuntimeConfigResponse PiAgentRuntimeConfigResponse(
    const std::vector<agentpi::ModelCatalogEntry>& entries, const AgentConnections& connections) {
  AgentRuntimeConfigResponse response{.runtime_version = std::string(kPiRuntimeVersion),
                                      .protocol_baseline = std::string(kPiProtocolBaseline)};
  AgentRuntimeSelectConfig models{.config_id = "model", .name = "模型", .source = "pi"};
  for (const agentpi::ModelCatalogEntry& entry : entries) {
    auto it = connections.find(entry.provider);
    // A model is offered only if its provider is the id of a known, enabled connection.
    if (it == connections.end() || !it->second.enabled) continue;
    const pluginapi::AgentConnection& connection = it->second;
    // A connection with a native provider takes whatever models pi lists for it. For the others
    // the joined name, such as "loop/m1", must resolve to a selection among the connections.
    if (connection.native_provider.empty() &&
        !pluginapi::ResolveAgentSelection(entry.provider + "/" + entry.model, connections).ok()) {
      continue;
    }
    AgentRuntimeSelectOption option{.value = entry.provider + "/" + entry.model,
                                    .runtime_route = connection.runtime_route,
                                    .connection_id = entry.provider,
                                    .connection_label = connection.label,
                                    .name = strings::TrimSpaceCopy(entry.display_name),
                                    .description = entry.description,
                                    .default_reasoning = entry.default_reasoning_effort};
    // A blank display name falls back to the model's id, so no option appears without a name.
    if (option.name.empty()) option.name = entry.model;
    for (const agentpi::ReasoningEffortOption& effort : entry.supported_reasoning_efforts) {
      option.reasoning_options.push_back({.value = effort.reasoning_effort,
                                          .name = effort.reasoning_effort,
                                          .description = effort.description});
    }
    models.options.push_back(
        WithAgentModelPresentation(std::move(option), connection, entry.model));
  }
  // With no options the model choice stays unset and not empty; InspectPiAgentRuntimeConfig tests
  // for exactly that.
  if (!models.options.empty()) response.model = std::move(models);
  response.permission = PermissionChoice();
  return response;
}

Result<AgentRuntimeConfigResponse> InspectPiAgentRuntimeConfig(
    const Context& ctx, std::string_view working_dir, const PiEngineProcessConfig& config) {
  agentpi::ModelListConfig list{.executable = config.executable,
                                .extension_path = config.extension_path,
                                .agent_directory = config.agent_directory,
                                .working_dir = std::string(working_dir),
                                .arguments = config.arguments,
                                .stderr_fd = config.stderr_fd};
  // Set only when there is something to pass, so that an empty list is not taken for an
  // environment without variables.
  if (!config.environment.empty()) list.environment = config.environment;
  PLUVO_ASSIGN_OR_RETURN(std::vector<agentpi::ModelCatalogEntry> entries,
                         agentpi::ListModels(ctx, list));
  AgentRuntimeConfigResponse response = PiAgentRuntimeConfigResponse(entries, config.connections);
  if (!response.model) return response;
  std::vector<AgentRuntimeSelectOption> kept;
  for (AgentRuntimeSelectOption& option : response.model->options) {
    // An entry in the map is not enough: a connection listed with false stays available.
    if (auto it = config.disabled_connections.find(option.connection_id);
        it != config.disabled_connections.end() && it->second) {
      continue;
    }
    // A configured label replaces the connection's own only if it is not blank after trimming.
    if (auto it = config.connection_labels.find(option.connection_id);
        it != config.connection_labels.end()) {
      std::string label = strings::TrimSpaceCopy(it->second);
      if (!label.empty()) option.connection_label = std::move(label);
    }
    // Moves the option out of the response, whose list is then used no further: both branches
    // below replace or drop it.
    kept.push_back(std::move(option));
  }
  // With every connection disabled no model qualifies, and the choice goes as it would
  // for a catalog without models.
  if (kept.empty()) {
    response.model.reset();
  } else {
    response.model->options = std::move(kept);
  }
  return response;
}

}  // namespace pluvo::service::agentapp::engine::pi
