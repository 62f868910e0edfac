// The two start-up changes of mcp.json: the one-time migration of the legacy agent
// configuration's MCP servers into it, and the removal of the managed "playwright" entry
// (after a backup). Neither touches its source when it fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

// 1 MiB, inclusive: a file of exactly 1048576 bytes still migrates, and one more byte is refused.
constexpr size_t kMaxLegacyConfigBytes = 1048576;
constexpr std::string_view kLegacyConfigFile = "config.toml";

const Error& ErrLegacyUnparsed() {
  static const Error err =
      Sentinel("legacy MCP configuration could not be parsed; original preserved");
  return err;
}

// Each member must have the entry format's type; another fails the whole migration as
// unparsed.
Error LegacyText(const toml::table& t, std::string_view key, std::string* out) {
  const toml::node* n = t.get(key);
  // An absent key is not an error. It leaves *out at its default, so for the caller a missing
  // "command" and an empty one look the same.
  if (n == nullptr) return Error();
  if (!n->is_string()) return ErrLegacyUnparsed();
  *out = *n->value<std::string>();
  return Error();
}

Error LegacyTextList(const toml::table& t, std::string_view key, std::vector<std::string>* out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return Error();
  // as_array gives null for any other kind of node, so args = "x" is refused and not read as a
  // list of one.
  const toml::array* list = n->as_array();
  if (list == nullptr) return ErrLegacyUnparsed();
  for (const toml::node& item : *list) {
    if (!item.is_string()) return ErrLegacyUnparsed();
    // Items are appended as they are checked, so a bad item leaves the earlier ones in *out.
    // LegacyEntryFrom returns the error and drops the whole entry, so the partial list goes
    // nowhere.
    out->push_back(*item.value<std::string>());
  }
  return Error();
}

Error LegacyTextMap(const toml::table& t, std::string_view key,
                    std::map<std::string, std::string>* out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return Error();
  const toml::table* map = n->as_table();
  if (map == nullptr) return ErrLegacyUnparsed();
  for (const auto& [name, item] : *map) {
    // Values are not converted: env = { PORT = 80 } fails the migration, while PORT = "80" is
    // accepted.
    if (!item.is_string()) return ErrLegacyUnparsed();
    (*out)[std::string(name.str())] = *item.value<std::string>();
  }
  return Error();
}

Result<PiMCPConfigEntry> LegacyEntryFrom(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return ErrLegacyUnparsed();
  // Only the keys named below are looked up, so other members, such as startup_timeout_sec, are
  // ignored and do not fail the migration.
  PiMCPConfigEntry entry;
  PLUVO_TRY(LegacyText(*t, "command", &entry.command));
  PLUVO_TRY(LegacyTextList(*t, "args", &entry.args));
  PLUVO_TRY(LegacyTextMap(*t, "env", &entry.env));
  PLUVO_TRY(LegacyText(*t, "cwd", &entry.cwd));
  PLUVO_TRY(LegacyText(*t, "url", &entry.url));
  PLUVO_TRY(LegacyText(*t, "auth", &entry.auth));
  PLUVO_TRY(LegacyText(*t, "bearer_token_env_var", &entry.bearer_token_env_var));
  PLUVO_TRY(LegacyTextMap(*t, "http_headers", &entry.http_headers));
  PLUVO_TRY(LegacyTextMap(*t, "env_http_headers", &entry.env_http_headers));
  // Left unset when the key is absent, so that MigratedEntry can tell "not said" from an explicit
  // true or false.
  if (const toml::node* n = t->get("enabled")) {
    if (!n->is_boolean()) return ErrLegacyUnparsed();
    entry.enabled = *n->value<bool>();
  }
  return entry;
}

// A plain variable name, and not one that looks like a pasted key rather than a name.
bool UnambiguousVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  bool hex = true;
  for (char c : name) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !digit && c != '_') return false;
    // An underscore clears hex as well, since it is neither a digit nor a letter from A to F.
    // REMOTE_TOKEN is thus never taken for a key, whatever its length.
    if (!digit && !((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  // "deadbeef" four times over is 32 hexadecimal characters and is refused; 31 times "a" is
  // accepted as a name.
  return !(hex && name.size() >= 32);
}

bool DynamicLiteral(std::string_view value) {
  // The "!" counts only at the start, after leading blanks, so " !op read x" is dynamic and "hi!"
  // is not. "${" counts anywhere in the value.
  return strings::HasPrefix(strings::TrimSpace(value), "!") || strings::Contains(value, "${");
}

Error ValidateLegacyEntry(const PiMCPConfigEntry& entry) {
  if (!strings::TrimSpace(entry.auth).empty()) {
    return Error("legacy MCP uses unsupported auth configuration; original preserved");
  }
  // An empty variable name is refused here, because the header would have nothing to refer to. An
  // empty bearer variable below just means that none is configured.
  for (const auto& [header, variable] : entry.env_http_headers) {
    if (!UnambiguousVariableName(variable)) {
      return Error(
          "legacy MCP header environment reference is invalid or ambiguous; original preserved");
    }
  }
  if (!strings::TrimSpace(entry.bearer_token_env_var).empty() &&
      !UnambiguousVariableName(entry.bearer_token_env_var)) {
    return Error(
        "legacy MCP bearer environment reference is invalid or ambiguous; original preserved");
  }
  // These values are copied into mcp.json as they stand, and there "!" and "${" have a meaning:
  // ExpandMCPValue refuses the first and resolves the second. A literal with either would change
  // its meaning by being moved.
  for (const auto* values : {&entry.env, &entry.http_headers}) {
    for (const auto& [name, value] : *values) {
      if (DynamicLiteral(value)) {
        return Error("legacy MCP literal contains unsupported dynamic syntax; original preserved");
      }
    }
  }
  return Error();
}

// The entry as mcp.json holds it: header variables become "${NAME}" references.
nlohmann::ordered_json MigratedEntry(const PiMCPConfigEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Written even when empty, unlike the members below, so a server with only a url gets "command":
  // "". InspectMCPTools treats that as no command and goes on to the url.
  out["command"] = entry.command;
  if (!entry.args.empty()) out["args"] = entry.args;
  if (!entry.env.empty()) out["env"] = entry.env;
  if (!entry.cwd.empty()) out["cwd"] = entry.cwd;
  if (!entry.url.empty()) out["url"] = entry.url;
  if (!entry.auth.empty()) out["auth"] = entry.auth;
  // The order decides which value wins under the same header name: a variable reference replaces a
  // literal, and the bearer reference replaces any "Authorization" set before it. X-Team with the
  // variable TEAM_ID becomes "${TEAM_ID}"; the variable's value is never read here.
  std::map<std::string, std::string> headers = entry.http_headers;
  for (const auto& [header, variable] : entry.env_http_headers) {
    headers[header] = "${" + variable + "}";
  }
  if (!entry.bearer_token_env_var.empty()) {
    headers["Authorization"] = "Bearer ${" + entry.bearer_token_env_var + "}";
  }
  if (!headers.empty()) out["headers"] = headers;
  if (entry.enabled) out["enabled"] = *entry.enabled;
  out["exposure"] = "direct";
  return out;
}

// A new file beside the original holding the same bytes, kept as the user's way back.
Error WriteBackup(const std::string& dir, std::string_view bytes) {
  // mkstemps overwrites the six X's in this string, so afterwards it holds the real path that
  // unlink needs.
  std::string name = filepath::Join(dir, ".mcp-before-plugin-tools-XXXXXX.json");
  // 5 is the length of the ".json" suffix that must stay fixed. The file is created exclusively,
  // so an earlier backup is never overwritten.
  UniqueFd fd(::mkstemps(name.data(), 5));
  if (!fd) return Error("MCP backup failed; original retained");
  // The bytes must be on disk before the caller replaces mcp.json, hence the fsync and the checked
  // close. release() hands over the descriptor so that UniqueFd does not close it a second time. A
  // failure at any step removes the partial file.
  if (::fchmod(fd.get(), 0600) != 0 || WriteAll(fd.get(), bytes) != 0 || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    ::unlink(name.c_str());
    return Error("MCP backup failed; original retained");
  }
  return Error();
}

}  // namespace

Error Service::MigrateLegacyMCP(std::string_view legacy_dir) {
  // The file work is done before paths_mu_ is taken, so other users of the paths do not wait for
  // the disk.
  Error err = MigrateLegacyMCPFile(legacy_dir);
  std::unique_lock lock(paths_mu_);
  // Set on every run, so a later success clears an earlier failure. While it is true,
  // ListPiMCPServers reports the configuration as unreadable.
  paths_.migration_failed = static_cast<bool>(err);
  return err;
}

Error Service::MigrateLegacyMCPFile(std::string_view legacy_dir) {
  const std::string pi_home = Snapshot().pi_home;
  // Having no source or no home is success, not failure: there is nothing to migrate, and the
  // listing must not be blocked for it.
  if (strings::TrimSpace(legacy_dir).empty() || pi_home.empty()) return Error();
  // DetachManagedMCP holds the same mutex. The check for an existing file and the write at the end
  // must not interleave with its rewrite of that file.
  std::lock_guard lock(mcp_mu_);
  const std::string target = filepath::Join(pi_home, kPiMCPConfigFile);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return Error();
  // Only ENOENT proves that there is no mcp.json. With any other error a file may be there, and
  // going on could replace the user's configuration.
  if (errno != ENOENT) return SysError("stat", target, errno);

  const std::string source = filepath::Join(std::string(legacy_dir), kLegacyConfigFile);
  Result<std::string> text = ReadBoundedFile(source, kMaxLegacyConfigBytes);
  if (!text.ok()) {
    // No mcp.json is written in this case, so a legacy file that appears later is still migrated
    // at the next start.
    if (IsNotExist(text.error())) return Error();
    if (Is(text.error(), kErrFileTooLarge)) {
      return Error("legacy MCP configuration exceeds migration limit");
    }
    return text.error();
  }
  toml::table doc;
  try {
    doc = toml::parse(*text, source);
  } catch (const toml::parse_error&) {
    return ErrLegacyUnparsed();
  }
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();
  // Without this key, servers stays empty and mcp.json is still written with an empty
  // "mcpServers". From then on its existence marks the migration as done.
  if (const toml::node* listed = doc.get("mcp_servers")) {
    const toml::table* table = listed->as_table();
    if (table == nullptr) return ErrLegacyUnparsed();
    for (const auto& [key, node] : *table) {
      const std::string name(key.str());
      // Skipped before the entry is looked at, so a malformed table under a blank name does not
      // stop the others.
      if (strings::TrimSpace(name).empty()) continue;
      PLUVO_ASSIGN_OR_RETURN(PiMCPConfigEntry entry, LegacyEntryFrom(node));
      // The first refused entry ends the migration before anything is written, so mcp.json never
      // holds only some of the servers.
      PLUVO_TRY(ValidateLegacyEntry(entry));
      servers[name] = MigratedEntry(entry);
    }
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["mcpServers"] = std::move(servers);
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, json::MarshalIndent(json::Value(std::move(document)),
                                                                "", "  ", json::kSortKeys));
  // The home is created only after every entry has passed, so a refused configuration leaves no
  // new directory behind.
  PLUVO_TRY(MkdirAll(pi_home, 0700));
  return platform::fsutil::WriteFileAtomic(target, bytes, 0600);
}

Error Service::DetachManagedMCP() {
  std::lock_guard lock(mcp_mu_);
  const std::optional<PiMCPConfigEntry> registration = SavedRegistration();
  if (!registration) return Error();
  PLUVO_ASSIGN_OR_RETURN(auto found, ReadConfigEntry("playwright"));
  // An entry the user has changed no longer equals the registration and is theirs to keep.
  // Returning here also means that no backup is made when nothing will be removed.
  if (!found.first || !PiMCPConfigEntriesEqual(found.second, *registration)) return Error();

  const std::string pi_home = Snapshot().pi_home;
  const std::string path = filepath::Join(pi_home, kPiMCPConfigFile);
  // ReadConfigEntry gives only the decoded entry. The exact bytes are needed as well, for the
  // backup and for an edit that keeps members this code does not know.
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, ReadBoundedFile(path, kMaxPiMCPConfigBytes));
  PLUVO_TRY(WriteBackup(pi_home, bytes));

  // Only the one entry goes: every other member keeps its content as written.
  std::map<std::string, json::Raw> document;
  // json::Raw keeps each value as text, so the order of keys inside a value survives. The names at
  // the two levels held in maps come out sorted.
  std::map<std::string, json::Raw> servers;
  auto listed = document.end();
  // The order matters: document is searched only once it has parsed, and listed is dereferenced
  // only once it is known not to be the end. An error converts to true, so any failing step leads
  // to the refusal.
  if (json::UnmarshalComplete(bytes, &document) ||
      (listed = document.find("mcpServers")) == document.end() ||
      json::UnmarshalComplete(listed->second.text(), &servers)) {
    return Error("MCP configuration invalid; original retained");
  }
  servers.erase("playwright");
  PLUVO_ASSIGN_OR_RETURN(std::string encoded_servers, json::MarshalChecked(servers));
  listed->second = json::Raw(std::move(encoded_servers));
  PLUVO_ASSIGN_OR_RETURN(std::string out, json::MarshalIndent(document, "", "  "));
  return platform::fsutil::WriteFileAtomic(path, out, 0600);
}

}  // namespace pluvo::service::runtimemanager::runtimetools
