/*
 * Builds the server configuration from a YAML file and the database environment variables. The
 * file is read under a size cap, parsed, and decoded over the defaults of a fresh ServerConfig
 * through a table that maps keys to small reader functions. Range checks come next, then the
 * database variables, then a clean-up that trims text and derives URLs. With an empty path there
 * is no file, and only the database step runs. The readers hold raw pointers into the
 * configuration being filled, so a table must not outlive it.
 */
#include "services/server/internal/config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/yaml.h"
#include "services/server/internal/config/environment.h"

namespace pluvo::config {
namespace {

// Reads the whole file, refusing one above kMaxConfigFileBytes.
Result<std::string> ReadConfigFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the server starts. UniqueFd closes
  // it on each of the returns below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal arrived before any data was read; nothing is lost, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    // End of file. An empty file yields an empty string, not an error.
    if (n == 0) return data;
    // The cap counts bytes actually read and is tested before the append, so data never grows past
    // it, even if the file grows meanwhile. A file of exactly the maximum size is accepted.
    if (data.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      return Errorf("read %s: file is larger than %d bytes", path, kMaxConfigFileBytes);
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

// A reader of one YAML value into a field. A null value keeps the field as it is,
// except that a null list makes the list absent.
using FieldReader = std::function<Error(const yaml::Node&)>;

// The returned reader keeps the pointer, not a copy, so the field must stay at its address until
// the reader has run. The same holds for the other readers below.
FieldReader Text(std::string* field) {
  return [field](const yaml::Node& node) -> Error {
    if (node.kind == yaml::NodeKind::kNull) return {};
    PLUVO_ASSIGN_OR_RETURN(*field, yaml::DecodeString(node));
    return {};
  };
}

// type_name is captured as a view, so it must outlive the reader; the callers here pass string
// literals.
FieldReader Int64(int64_t* field, std::string_view type_name) {
  return [field, type_name](const yaml::Node& node) -> Error {
    if (node.kind == yaml::NodeKind::kNull) return {};
    PLUVO_ASSIGN_OR_RETURN(*field, yaml::DecodeInt(node, type_name));
    return {};
  };
}

FieldReader Int(int* field) {
  return [field](const yaml::Node& node) -> Error {
    if (node.kind == yaml::NodeKind::kNull) return {};
    // The int bounds go to the decoder because the cast below would not notice a larger number:
    // 3000000000 does not fit in an int.
    PLUVO_ASSIGN_OR_RETURN(int64_t value, yaml::DecodeInt(node, "int", INT_MIN, INT_MAX));
    *field = static_cast<int>(value);
    return {};
  };
}

// Absent and empty are different results: a null value resets the optional, while an empty list
// leaves it holding an empty vector.
FieldReader List(std::optional<std::vector<std::string>>* field) {
  return [field](const yaml::Node& node) -> Error {
    if (node.kind == yaml::NodeKind::kNull) {
      field->reset();
      return {};
    }
    PLUVO_ASSIGN_OR_RETURN(*field, yaml::DecodeStringList(node));
    return {};
  };
}

using FieldTable = std::map<std::string, FieldReader, std::less<>>;

// A named record: its known keys are read, every other key is ignored.
FieldReader Record(std::string_view type_name, FieldTable fields) {
  // The table is moved into the closure, so a nested record owns its readers and remains usable
  // after the call that built it.
  return [type_name, fields = std::move(fields)](const yaml::Node& node) -> Error {
    PLUVO_TRY(yaml::ExpectMapping(node, type_name));
    for (const yaml::MapEntry& entry : node.entries) {
      auto it = fields.find(entry.key);
      // The first field that fails ends the record; fields read before it keep their new values.
      if (it != fields.end()) PLUVO_TRY(it->second(entry.value));
    }
    return {};
  };
}

// Ties each known key to its field in cfg, so a new file setting needs an entry here. Without one,
// a top-level key is treated as a plugin setting and a nested key is dropped. The database record
// has no key for the DSN, which therefore comes from the environment.
FieldTable TopLevelFields(ServerConfig* cfg) {
  return FieldTable{
      {"app_target", Text(&cfg->app_target)},
      {"web_origin", Text(&cfg->web_origin)},
      {"web_base_path", Text(&cfg->web_base_path)},
      {"web_api_base_path", Text(&cfg->web_api_base_path)},
      {"database", Record("DatabaseConfig",
                          {
                              {"driver", Text(&cfg->database.driver)},
                              {"max_open_conns", Int64(&cfg->database.max_open_conns, "int")},
                              {"max_idle_conns", Int64(&cfg->database.max_idle_conns, "int")},
                              {"conn_max_lifetime_seconds",
                               Int64(&cfg->database.conn_max_lifetime_seconds, "int")},
                          })},
      {"assets", Record("AssetsConfig",
                        {
                            {"backend", Text(&cfg->assets.backend)},
                            {"processor", Text(&cfg->assets.processor)},
                            {"endpoint", Text(&cfg->assets.endpoint)},
                            {"region", Text(&cfg->assets.region)},
                            {"bucket", Text(&cfg->assets.bucket)},
                            {"prefix", Text(&cfg->assets.prefix)},
                        })},
      {"cache_max_mib", Int64(&cfg->cache_max_mib, "int64")},
      {"host", Text(&cfg->host)},
      {"port", Int(&cfg->port)},
      {"log_path", Text(&cfg->log_path)},
      {"log_retention_days", Int64(&cfg->log_retention_days, "int")},
      {"log_max_file_mib", Int64(&cfg->log_max_file_mib, "int64")},
      {"log_max_total_mib", Int64(&cfg->log_max_total_mib, "int64")},
      {"log_level", Text(&cfg->log_level)},
      {"workspace_dir", Text(&cfg->workspace_dir)},
      {"model_platforms", List(&cfg->model_platforms)},
      {"generation_clis", List(&cfg->generation_clis)},
      {"kolvane_base_url", Text(&cfg->kolvane_base_url)},
      {"kolvane_api_base_url", Text(&cfg->kolvane_api_base_url)},
      {"kolvane_model_api_base_url", Text(&cfg->kolvane_model_api_base_url)},
      {"agent", Record("AgentConfig",
                       {{"bin_dir", Text(&cfg->agent.bin_dir)},
                        {"model_idle_timeout_seconds",
                         Int64(&cfg->agent.model_idle_timeout_seconds, "int64")},
                        {"warm_processes", Int64(&cfg->agent.warm_processes, "int64")},
                        {"warm_idle_seconds", Int64(&cfg->agent.warm_idle_seconds, "int64")}})},
      {"ffmpeg", Record("FFmpegConfig", {{"path", Text(&cfg->ffmpeg.path)},
                                         {"bin_dir", Text(&cfg->ffmpeg.bin_dir)}})},
      {"prompt",
       Record("PromptConfig", {{"max_total_bytes", Int64(&cfg->prompt.max_total_bytes, "int")}})},
      {"internal_api", Record("InternalAPIConfig", {{"url", Text(&cfg->internal_api.url)},
                                                    {"token", Text(&cfg->internal_api.token)}})},
      {"document_mcp",
       Record("DocumentMCPConfig",
              {
                  {"session_id", Text(&cfg->document_mcp.session_id)},
                  {"run_id", Text(&cfg->document_mcp.run_id)},
                  {"bridge_url", Text(&cfg->document_mcp.bridge_url)},
                  {"bridge_token", Text(&cfg->document_mcp.bridge_token)},
                  {"role_persona", Text(&cfg->document_mcp.role_persona)},
                  {"agent_tag", Text(&cfg->document_mcp.agent_tag)},
                  {"active_document_id", Text(&cfg->document_mcp.active_document_id)},
                  {"selection_text", Text(&cfg->document_mcp.selection_text)},
              })},
  };
}

// Lays the document over the defaults already in cfg.
Error Decode(const yaml::Node& root, ServerConfig* cfg) {
  PLUVO_TRY(yaml::ExpectMapping(root, "ServerConfig"));
  // Built anew for each call, because its readers point into this particular cfg.
  FieldTable fields = TopLevelFields(cfg);
  for (const yaml::MapEntry& entry : root.entries) {
    auto it = fields.find(entry.key);
    if (it != fields.end()) {
      PLUVO_TRY(it->second(entry.value));
    } else {
      // Unknown top-level keys are kept as JSON rather than refused, so a misspelt one raises no
      // error: "cache_max_mb: 5" lands here and cache_max_mib keeps its default.
      cfg->plugin_settings.mutable_get()[entry.key] = yaml::ToJSON(entry.value);
    }
  }
  return {};
}

// Checks the decoded record including defaults that the file did not override, so the defaults
// must satisfy these ranges too. It changes nothing, and the first violation is the one reported.
Error Validate(const ServerConfig& cfg) {
  const std::pair<const char*, int64_t> mib_limits[] = {
      {"cache_max_mib", cfg.cache_max_mib},
      {"log_max_file_mib", cfg.log_max_file_mib},
      {"log_max_total_mib", cfg.log_max_total_mib},
  };
  for (const auto& [key, value] : mib_limits) {
    // The upper bound is there for the conversion to bytes. One MiB is 2^20 bytes, so 2^43 MiB
    // (8796093022208) would be 2^63 bytes, one more than int64 can hold.
    if (value < 0 || value > kMaxMiBLimit) {
      return Errorf("%s must be a nonnegative MiB limit that fits in int64 bytes", key);
    }
  }
  if (cfg.log_retention_days < 0 || cfg.log_retention_days > kMaxLogRetentionDays) {
    return Error("log_retention_days is outside the supported range");
  }
  if (cfg.agent.model_idle_timeout_seconds < 0 ||
      cfg.agent.model_idle_timeout_seconds > kMaxAgentModelIdleTimeoutSeconds) {
    return Errorf("agent.model_idle_timeout_seconds must be between 0 and %d",
                  kMaxAgentModelIdleTimeoutSeconds);
  }
  if (cfg.agent.warm_processes < 0 || cfg.agent.warm_processes > kMaxAgentWarmProcesses) {
    return Errorf("agent.warm_processes must be between 0 and %d", kMaxAgentWarmProcesses);
  }
  // Unlike the limits above, zero is refused here. The upper bound is shared with the model idle
  // timeout.
  if (cfg.agent.warm_idle_seconds < 1 ||
      cfg.agent.warm_idle_seconds > kMaxAgentModelIdleTimeoutSeconds) {
    return Errorf("agent.warm_idle_seconds must be between 1 and %d",
                  kMaxAgentModelIdleTimeoutSeconds);
  }
  return {};
}

void TrimInPlace(std::string* text) { *text = strings::TrimSpaceCopy(*text); }

// An absent list stays absent, and a list of blanks becomes an empty one that is still present.
// Order and duplicates are kept: [" a ", " ", "a"] gives ["a", "a"].
void CleanList(std::optional<std::vector<std::string>>* list) {
  if (!*list) return;
  std::vector<std::string> kept;
  for (const std::string& entry : **list) {
    std::string trimmed = strings::TrimSpaceCopy(entry);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  **list = std::move(kept);
}

std::string TrimURL(std::string_view url) {
  return std::string(strings::TrimRight(strings::TrimSpace(url), "/"));
}

// Cannot fail; it repairs values instead of refusing them. The app target, the web fields and the
// assets record are not touched here and leave Load as decoded.
void Normalize(ServerConfig* cfg) {
  TrimInPlace(&cfg->host);
  if (cfg->host.empty()) cfg->host = kDefaultHost;
  for (std::string* text :
       {&cfg->log_path, &cfg->log_level, &cfg->workspace_dir, &cfg->agent.bin_dir,
        &cfg->ffmpeg.path, &cfg->ffmpeg.bin_dir, &cfg->internal_api.url, &cfg->internal_api.token,
        &cfg->document_mcp.session_id, &cfg->document_mcp.run_id, &cfg->document_mcp.bridge_url,
        &cfg->document_mcp.bridge_token, &cfg->document_mcp.role_persona,
        &cfg->document_mcp.agent_tag, &cfg->document_mcp.active_document_id,
        &cfg->document_mcp.selection_text}) {
    TrimInPlace(text);
  }
  CleanList(&cfg->model_platforms);
  CleanList(&cfg->generation_clis);
  cfg->kolvane_base_url = TrimURL(cfg->kolvane_base_url);
  cfg->kolvane_api_base_url = TrimURL(cfg->kolvane_api_base_url);
  if (cfg->kolvane_base_url.empty()) cfg->kolvane_base_url = kDefaultKolvaneBaseURL;
  if (cfg->kolvane_api_base_url.empty()) cfg->kolvane_api_base_url = cfg->kolvane_base_url;
  cfg->quorvel_base_url = cfg->kolvane_api_base_url + kQuorvelAPISuffix;
  // Zero or a negative size selects the default, rather than failing as the limits in Validate do.
  if (cfg->prompt.max_total_bytes < 1) cfg->prompt.max_total_bytes = kDefaultPromptMaxTotalBytes;
}

}  // namespace

Result<ServerConfig> Load(std::string_view path, const EnvLookup& lookup) {
  ServerConfig cfg;
  // Without a file, Validate and Normalize are skipped, and fields other than the database ones
  // keep their built-in defaults.
  if (path.empty()) {
    PLUVO_ASSIGN_OR_RETURN(cfg.database, DatabaseFromEnvironment(cfg.database, lookup));
    return cfg;
  }
  // open needs a null-terminated string, which a string_view does not promise.
  std::string file(path);
  auto data = ReadConfigFile(file);
  if (!data.ok()) return Errorf("reading config %s: %w", file, data.error());
  yaml::Limits limits;
  // The parser gets the same size limit as the reader, so the two agree on which files are too
  // large.
  limits.max_bytes = kMaxConfigFileBytes;
  auto root = yaml::Parse(*data, limits);
  if (!root.ok()) return Errorf("parsing config %s: %w", file, root.error());
  if (Error err = Decode(*root, &cfg)) return Errorf("parsing config %s: %w", file, err);
  PLUVO_TRY(Validate(cfg));
  // Runs after decoding so that the environment wins over the file. It also normalises the
  // database record, which is where negative pool limits are refused; Validate does not look at
  // them.
  PLUVO_ASSIGN_OR_RETURN(cfg.database, DatabaseFromEnvironment(cfg.database, lookup));
  Normalize(&cfg);
  return cfg;
}

}  // namespace pluvo::config
