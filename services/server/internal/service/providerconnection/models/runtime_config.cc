// The coding agent's per-run model configuration: the usable keyed connections as one
// content-addressed, immutable model snapshot in the agent home, with every key in an
// environment variable that the snapshot only names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/read_all.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/models/runtime_home.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::providerconnection::models {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using pluginapi::AgentConnection;
using pluginapi::AgentModel;

// Snapshots and the old provider file are small; anything larger is not ours.
constexpr size_t kMaxModelFileBytes = size_t{16} << 20;

// The file's bytes; nullopt when nothing is there.
Result<std::optional<std::string>> ReadModelFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link is
  // reported as an error and its target is not read. O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  std::string out;
  // ReadAll answers with an errno value, 0 for success. EFBIG gets its own message because it
  // tells of the size limit and not of a failing disk.
  if (int code = ReadAll(fd.get(), &out, kMaxModelFileBytes)) {
    if (code == EFBIG) return Errorf("%s is larger than expected", path);
    return SysError("read", path, code);
  }
  return std::optional<std::string>(std::move(out));
}

// Derives the variable's name from the connection id alone, so the same connection gets the same
// name in each run. Sixteen digest bytes give 32 hex digits; in upper case they fit an environment
// name whatever characters the id holds.
std::string KeyVariable(std::string_view connection_id) {
  std::string digest = crypto::Sha256(connection_id).substr(0, 16);
  return "QUORVEL_PI_MODEL_KEY_" + strings::ToUpperASCII(crypto::HexEncode(digest));
}

nlohmann::json ModelEntry(const AgentModel& m) {
  nlohmann::json out = {{"id", m.id},
                        {"name", m.name},
                        {"input", m.input},
                        {"reasoning", m.reasoning},
                        {"contextWindow", m.context_window},
                        {"maxTokens", m.max_tokens}};
  // Options are written after the fixed members, so an option called "maxTokens" would replace the
  // value set above. Dumping and parsing again turns the option's own value type into this JSON
  // type.
  for (const auto& [name, value] : m.options) {
    out[name] = nlohmann::json::parse(value.get().dump());
  }
  return out;
}

// What of a usable connection decides the run's behaviour, for the revision's digest.
nlohmann::json ConnectionDigestEntry(const AgentConnection& c) {
  nlohmann::json models = nlohmann::json::array();
  for (const AgentModel& m : c.models) {
    nlohmann::json entry = ModelEntry(m);
    // The family is not part of the snapshot pi reads, so it is added here for the revision only.
    entry["familyId"] = m.family_id;
    models.push_back(std::move(entry));
  }
  return {{"id", c.id},
          {"label", c.label},
          {"nativeProvider", c.native_provider},
          {"runtimeRoute", c.runtime_route},
          {"baseUrl", c.base_url},
          {"api", c.api},
          {"credentialRef", c.credential_ref},
          {"enabled", c.enabled},
          {"authHeader", c.auth_header ? nlohmann::json(*c.auth_header) : nlohmann::json()},
          {"defaultModelFamily", c.default_model_family},
          {"models", std::move(models)}};
}

// An older provider file of this home is moved aside once it is recognised as one the
// studio wrote; any other file there is the user's and blocks the run.
Error ArchiveLegacyModelFile(const std::string& home, const std::string& snapshots) {
  const std::string path = filepath::Join(home, "models.json");
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw, ReadModelFile(path));
  if (!raw) return Error();
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
  // Parsing runs without exceptions, so broken JSON arrives as a discarded value and counts as not
  // recognised.
  bool recognised = !doc.is_discarded() && doc.is_object() && doc.contains("providers") &&
                    doc["providers"].is_object();
  if (recognised) {
    for (const auto& [name, provider] : doc["providers"].items()) {
      // A single foreign entry is enough to reject the file. "custom-team-gpu" with the key
      // "${QUORVEL_PI_X}" passes; the same name with a literal key does not. An empty providers
      // object passes, as the loop has nothing to object to.
      const bool ours = name == "quorvel" || strings::HasPrefix(name, "custom-");
      const bool named_key =
          provider.is_object() && provider.contains("apiKey") && provider["apiKey"].is_string() &&
          strings::HasPrefix(provider["apiKey"].get<std::string>(), "${QUORVEL_PI_") &&
          strings::HasSuffix(provider["apiKey"].get<std::string>(), "}");
      if (!ours || !named_key) recognised = false;
    }
  }
  if (!recognised) {
    return Errorf("%w: unrecognized private Pi models.json was preserved", ErrInvalidSettings);
  }
  // The backup is named by the content's digest, so different old files cannot overwrite each
  // other, and archiving the same content again meets an equal backup that the rename may replace.
  const std::string backup =
      filepath::Join(snapshots, "legacy-" + crypto::Sha256Hex(*raw) + ".json");
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> existing, ReadModelFile(backup));
  if (existing && *existing != *raw) {
    return Errorf("%w: legacy model backup differs", ErrInvalidSettings);
  }
  if (::rename(path.c_str(), backup.c_str()) != 0) return SysError("rename", path, errno);
  return Error();
}

}  // namespace

// The first answer wins: the home the run's context carries, then the configured one, then the
// private home of the workspace.
std::string Connections::AgentHome(const Context& ctx, std::string_view workspace_dir) const {
  if (std::string run = agentapp::engine::pi::RunHome(ctx); !run.empty()) return run;
  if (!options_.pi_home.empty()) return options_.pi_home;
  return DefaultPiHome(workspace_dir);
}

Result<std::string> Connections::WriteRuntimeSnapshot(const std::string& home,
                                                      const std::string& digest,
                                                      const std::string& bytes) {
  // Held over archiving, comparing and writing, so two runs prepared at once through this object
  // cannot both move the old file or interleave their checks with a write.
  std::lock_guard lock(config_mu_);
  const std::string dir = filepath::Join(home, kModelSnapshotsDirName);
  // Comes before the archiving, which renames the old file into this directory.
  PLUVO_TRY(MkdirAll(dir, 0700));
  PLUVO_TRY(ArchiveLegacyModelFile(home, dir));
  // The path is handed on in an environment variable, and a program with another working directory
  // would resolve a relative one differently.
  PLUVO_ASSIGN_OR_RETURN(std::string target, filepath::Abs(filepath::Join(dir, digest + ".json")));
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> existing, ReadModelFile(target));
  if (existing) {
    // Named by its content: a file that differs was changed by hand and is never repaired.
    if (*existing != bytes) return Errorf("%w: model snapshot was modified", ErrInvalidSettings);
    return target;
  }
  PLUVO_TRY(platform::fsutil::WriteFileAtomic(target, bytes, 0600));
  return target;
}

Result<RuntimeConfig> Connections::PrepareRuntimeConfig(const Context& ctx,
                                                        std::string_view workspace_dir,
                                                        std::string_view bridge_url) {
  PLUVO_TRY(ctx.Err());
  Stored stored;
  // A context with an account does not read the stored profiles: stored keeps its default value,
  // and Bindings gets an empty profile list.
  if (domain::AccountID(ctx).empty()) {
    PLUVO_ASSIGN_OR_RETURN(stored, Load());
  }
  const std::string home = AgentHome(ctx, workspace_dir);
  RuntimeConfig config{.config_dir = home, .pi_home = home, .configured = true};
  config.env["PI_CODING_AGENT_DIR"] = home;
  PLUVO_ASSIGN_OR_RETURN(AgentBindings bindings, Bindings(ctx, stored.profiles, bridge_url));
  std::optional<domain::AccountAgentRun> run = domain::AccountAgentRunFrom(ctx);
  nlohmann::json providers = nlohmann::json::object();
  for (AgentConnection& c : bindings.connections) {
    // The id keys the maps and the snapshot's providers, so a second connection with the same id
    // would silently replace the first.
    if (config.connections.count(c.id)) return Errorf("duplicate Agent connection %s", c.id);
    config.connection_labels[c.id] = c.label;
    config.connections[c.id] = c;
    // A connection with a native provider stays in config.connections but gets no key variable and
    // no entry in the snapshot. It still counts in the revision below.
    if (!c.native_provider.empty()) continue;
    const bool usable =
        c.enabled && (!options_.declarations || options_.declarations->ConnectionAvailable(c.id));
    config.disabled_connections[c.id] = !usable;
    auto resolver = bindings.resolvers.find(c.id);
    const bool resolvable = resolver != bindings.resolvers.end();
    // A connection that is switched off, or has no source for a key, leaves config.connections but
    // keeps its label and its disabled mark, so its absence can still be explained.
    if (!usable || (!options_.keys && !resolvable)) {
      config.disabled_connections[c.id] = true;
      config.connections.erase(c.id);
      continue;
    }
    std::string base_url = c.base_url;
    std::string key;
    // A resolver takes precedence over the key store and supplies the address together with the
    // key. If it fails, the whole preparation fails.
    if (resolvable) {
      PLUVO_ASSIGN_OR_RETURN(ResolvedEndpoint endpoint, resolver->second(ctx));
      base_url = std::move(endpoint.base_url);
      key = std::move(endpoint.key);
    } else {
      PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential stored_key,
                             options_.keys->Get(c.credential_ref));
      key = std::move(stored_key.value);
    }
    // Trimming comes before the test for emptiness, so a key of blanks disables the connection
    // just as a missing one does.
    key = strings::TrimSpaceCopy(key);
    if (key.empty()) {
      config.disabled_connections[c.id] = true;
      config.connections.erase(c.id);
      continue;
    }
    // Unlike a missing key, a bad address is an error for the whole run and does not merely
    // disable the connection.
    if (!ValidHTTPURL(base_url)) return ErrInvalidSettings;
    const std::string variable = KeyVariable(c.id);
    config.env[variable] = key;
    nlohmann::json models = nlohmann::json::array();
    for (const AgentModel& m : c.models) models.push_back(ModelEntry(m));
    nlohmann::json provider = {{"name", c.label},
                               {"baseUrl", base_url},
                               {"api", c.api},
                               {"apiKey", "${" + variable + "}"},
                               {"authHeader", c.auth_header.value_or(true)},
                               {"models", std::move(models)}};
    // The run id becomes part of the snapshot's bytes, so on this route two runs with equal
    // settings get different digests and separate files.
    if (c.runtime_route == "quorvel" && run && !run->run_id.empty()) {
      provider["headers"] = {{"X-Quorvel-Run-Id", run->run_id}};
    }
    providers[c.id] = std::move(provider);
  }
  // nlohmann's objects keep their keys sorted, so equal content gives equal bytes.
  const std::string snapshot = nlohmann::json{{"providers", providers}}.dump(2);
  // Names the file and is also passed on in QUORVEL_PI_MODELS_SHA256, so a reader can check the
  // bytes it finds against it.
  const std::string digest = crypto::Sha256Hex(snapshot);
  PLUVO_ASSIGN_OR_RETURN(std::string path, WriteRuntimeSnapshot(home, digest, snapshot));
  config.env["QUORVEL_PI_MODELS_PATH"] = path;
  config.env["QUORVEL_PI_MODELS_SHA256"] = digest;
  nlohmann::json usable = nlohmann::json::object();
  for (const auto& [id, c] : config.connections) usable[id] = ConnectionDigestEntry(c);
  // The second digest covers what the snapshot leaves out, such as native connections, families
  // and credential references. The key's value enters neither digest, because the snapshot holds
  // only its variable's name.
  config.config_revision =
      Sprintf("pi-models-v3:%s:%d:%s", digest, stored.revision, crypto::Sha256Hex(usable.dump()));
  return config;
}

}  // namespace pluvo::service::providerconnection::models
