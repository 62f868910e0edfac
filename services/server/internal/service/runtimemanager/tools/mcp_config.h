// The coding agent's MCP configuration: one server entry of <pi home>/mcp.json (the same
// members as the legacy TOML's entries), its normal form for comparisons, and the reading of
// the document's "mcpServers" map. The coding-agent engine and the pi program read the same
// file; other top-level keys and members are left for them.
//
//   PLUVO_ASSIGN_OR_RETURN(auto servers, ParsePiMCPConfigDocument(bytes));
//   bool same = PiMCPConfigEntriesEqual(servers["playwright"], registration);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::runtimemanager::runtimetools {

inline constexpr std::string_view kPiMCPConfigFile = "mcp.json";
// mcp.json is the user's own small file; anything larger is refused as unreadable.
inline constexpr size_t kMaxPiMCPConfigBytes = 8u << 20;

inline const Error kErrPiHomeUnavailable = Sentinel("Pluvo Pi home is unavailable");
inline const Error kErrPiMCPConfigUnreadable = Sentinel("Pi MCP configuration could not be read");
inline const Error kErrPiMCPConfigInvalid = Sentinel("Pi MCP configuration could not be parsed");

struct PiMCPConfigEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string url;
  std::string auth;
  std::string bearer_token_env_var;
  std::map<std::string, std::string> http_headers;
  std::map<std::string, std::string> env_http_headers;
  std::optional<bool> enabled;  // absent: enabled

  bool Enabled() const { return enabled.value_or(true); }
};

// Command, Cwd, URL, Auth and BearerTokenEnvVar trimmed; the rest kept.
[[nodiscard]] PiMCPConfigEntry NormalizePiMCPConfigEntry(PiMCPConfigEntry entry);
// Equal in normal form, an absent enabled counting as true.
[[nodiscard]] bool PiMCPConfigEntriesEqual(const PiMCPConfigEntry& a, const PiMCPConfigEntry& b);

// One entry from its JSON text (keys as in mcp.json, matched without regard to case; null
// is an empty entry; a member of the wrong type fails).
[[nodiscard]] Result<PiMCPConfigEntry> ParsePiMCPConfigEntry(std::string_view json_text);
// The "mcpServers" map of an mcp.json document (possibly empty); invalid JSON or a member
// of the wrong type fails with kErrPiMCPConfigInvalid.
[[nodiscard]] Result<std::map<std::string, PiMCPConfigEntry>> ParsePiMCPConfigDocument(
    std::string_view json_text);

inline const Error kErrFileTooLarge = Sentinel("file exceeds its size limit");
// The whole file when it holds at most limit bytes, else kErrFileTooLarge; other failures
// are the system's (IsNotExist tells a missing file).
[[nodiscard]] Result<std::string> ReadBoundedFile(const std::string& path, size_t limit);

}  // namespace pluvo::service::runtimemanager::runtimetools
