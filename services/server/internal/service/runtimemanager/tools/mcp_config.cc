/*
 * Turns the JSON of MCP server entries into PiMCPConfigEntry values, compares such entries, and
 * reads files up to a size limit. Both parsers go through EntryFromJson, which hands each known
 * member to a reader for its type and ignores unknown keys. The document parser also normalizes
 * its entries, while the single-entry parser returns them as written. Parsing reports errors as
 * results and not as exceptions.
 */
#include "services/server/internal/service/runtimemanager/tools/mcp_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

using Json = nlohmann::ordered_json;

// The static inside the function is built on first use, so it doesn't depend on the order in which
// other files' globals are initialized.
const Error& ErrWrongMemberType() {
  static const Error err = Sentinel("MCP server entry member has the wrong type");
  return err;
}

// A null member leaves the field as it was, as a JSON decoder into fields does.
Error ReadText(const Json& value, std::string* out) {
  if (value.is_null()) return Error();
  if (!value.is_string()) return ErrWrongMemberType();
  *out = value.get<std::string>();
  return Error();
}

Error ReadTextList(const Json& value, std::vector<std::string>* out) {
  if (value.is_null()) return Error();
  if (!value.is_array()) return ErrWrongMemberType();
  // Clearing makes a later spelling of the same key replace the earlier one:
  // {"args":["a"],"ARGS":["b"]} yields just "b". If an item then has the wrong type, the list
  // stays partly filled, which is harmless because EntryFromJson drops the entry on error.
  out->clear();
  for (const Json& item : value) {
    if (!item.is_string()) return ErrWrongMemberType();
    out->push_back(item.get<std::string>());
  }
  return Error();
}

Error ReadTextMap(const Json& value, std::map<std::string, std::string>* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return ErrWrongMemberType();
  out->clear();
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return ErrWrongMemberType();
    (*out)[key] = item.get<std::string>();
  }
  return Error();
}

// Null gives a default entry. Members are taken in document order and the first one of a wrong
// type ends the parse.
Result<PiMCPConfigEntry> EntryFromJson(const Json& value) {
  PiMCPConfigEntry entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) return ErrWrongMemberType();
  for (const auto& [key, member] : value.items()) {
    Error err;
    if (strings::EqualFoldASCII(key, "command")) {
      err = ReadText(member, &entry.command);
    } else if (strings::EqualFoldASCII(key, "args")) {
      err = ReadTextList(member, &entry.args);
    } else if (strings::EqualFoldASCII(key, "env")) {
      err = ReadTextMap(member, &entry.env);
    } else if (strings::EqualFoldASCII(key, "cwd")) {
      err = ReadText(member, &entry.cwd);
    } else if (strings::EqualFoldASCII(key, "url")) {
      err = ReadText(member, &entry.url);
    } else if (strings::EqualFoldASCII(key, "auth")) {
      err = ReadText(member, &entry.auth);
    } else if (strings::EqualFoldASCII(key, "bearerTokenEnvVar")) {
      err = ReadText(member, &entry.bearer_token_env_var);
    } else if (strings::EqualFoldASCII(key, "headers")) {
      err = ReadTextMap(member, &entry.http_headers);
    } else if (strings::EqualFoldASCII(key, "envHTTPHeaders")) {
      err = ReadTextMap(member, &entry.env_http_headers);
    } else if (strings::EqualFoldASCII(key, "enabled")) {
      // Null leaves the optional as it was, so an entry with only "enabled":null stays unset and
      // Enabled() answers true.
      if (member.is_boolean()) {
        entry.enabled = member.get<bool>();
      } else if (!member.is_null()) {
        err = ErrWrongMemberType();
      }
    }
    if (err) return err;
  }
  return entry;
}

}  // namespace

// Works on its own copy, so the caller's entry is unchanged. Arguments, environment values and
// headers keep their spaces, which may be meaningful there.
PiMCPConfigEntry NormalizePiMCPConfigEntry(PiMCPConfigEntry entry) {
  entry.command = strings::TrimSpaceCopy(entry.command);
  entry.cwd = strings::TrimSpaceCopy(entry.cwd);
  entry.url = strings::TrimSpaceCopy(entry.url);
  entry.auth = strings::TrimSpaceCopy(entry.auth);
  entry.bearer_token_env_var = strings::TrimSpaceCopy(entry.bearer_token_env_var);
  return entry;
}

// Both sides are normalized first, so " node " equals "node". The comparison uses Enabled() and
// not the optional, and the order of args counts.
bool PiMCPConfigEntriesEqual(const PiMCPConfigEntry& a, const PiMCPConfigEntry& b) {
  const PiMCPConfigEntry x = NormalizePiMCPConfigEntry(a);
  const PiMCPConfigEntry y = NormalizePiMCPConfigEntry(b);
  return x.command == y.command && x.cwd == y.cwd && x.url == y.url && x.auth == y.auth &&
         x.bearer_token_env_var == y.bearer_token_env_var && x.Enabled() == y.Enabled() &&
         x.args == y.args && x.env == y.env && x.http_headers == y.http_headers &&
         x.env_http_headers == y.env_http_headers;
}

Result<PiMCPConfigEntry> ParsePiMCPConfigEntry(std::string_view json_text) {
  // The false turns exceptions off; malformed text comes back as a discarded value, which must be
  // tested before use.
  Json value = Json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return Error("MCP server entry is not JSON");
  return EntryFromJson(value);
}

Result<std::map<std::string, PiMCPConfigEntry>> ParsePiMCPConfigDocument(
    std::string_view json_text) {
  Json doc = Json::parse(json_text, nullptr, false);
  // Empty text is not JSON and fails here, whereas the literal null is accepted and gives an empty
  // map.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return kErrPiMCPConfigInvalid;
  std::map<std::string, PiMCPConfigEntry> servers;
  if (doc.is_null()) return servers;
  // Points into doc, so doc must outlive the loop below. If several keys match without regard to
  // case, the last one wins.
  const Json* listed = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (strings::EqualFoldASCII(key, "mcpServers")) listed = &value;
  }
  if (listed == nullptr || listed->is_null()) return servers;
  if (!listed->is_object()) return kErrPiMCPConfigInvalid;
  for (const auto& [name, value] : listed->items()) {
    Result<PiMCPConfigEntry> entry = EntryFromJson(value);
    // One bad entry fails the whole document, and its specific error is replaced by the general
    // one.
    if (!entry.ok()) return kErrPiMCPConfigInvalid;
    servers[name] = NormalizePiMCPConfigEntry(std::move(entry).value());
  }
  return servers;
}

// Counts the bytes actually read instead of asking for the file's size beforehand, so a file that
// grows meanwhile is still bounded.
Result<std::string> ReadBoundedFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return data;
    // Tested before the append, so data never exceeds limit: with a limit of 10, ten bytes pass
    // and an eleventh fails.
    if (data.size() + static_cast<size_t>(n) > limit) return kErrFileTooLarge;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace pluvo::service::runtimemanager::runtimetools
