/*
 * Lists the tools of one configured MCP server, by running its command or by connecting to its
 * URL. InspectMCPTools holds a use of the runtime throughout, reads the entry, expands the
 * references in it, and then prepares either a process or an HTTP connection. Expansion has to
 * come first, because both preparations take env values, url and literal headers as they stand.
 * Variables named in values or for headers are resolved in one place, which refuses the server's
 * own. Failures to read, expand or prepare an entry all reach the caller as the same unavailable
 * error.
 */
#include "services/server/internal/service/runtimemanager/tools/mcp_tool_listing.h"

#include <sys/stat.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/on_exit.h"
#include "packages/base/server_env.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/mcp/client/streamable_http.h"
#include "packages/runtime/runner/runner.h"
#include "services/server/internal/service/mcpcatalog/reader.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

namespace host = tools::pluginhost;

bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-';
}

// The variable's value, unless it is one of the server's own or unset.
Result<std::string> ReferencedVariable(std::string_view name, const EnvLookup& env) {
  if (name.empty()) return Error("MCP value names an empty variable");
  // The user's own secrets may be referenced; the server's never leave it.
  if (ServerOwnVariable(name)) return Errorf("MCP value refers to server variable %s", name);
  // A variable that is set but empty resolves to an empty text. Only an unset one is an error, so
  // a missing secret is noticed before it turns into a blank header.
  std::optional<std::string> value = env(name);
  if (!value) return Errorf("MCP value refers to unset variable %s", name);
  return std::move(*value);
}

// The characters HTTP allows in a header name: letters, digits and a fixed set of symbols, with
// "_" already covered by IsNameByte.
bool IsTokenByte(char c) {
  if (IsNameByte(c)) return true;
  return std::string_view("!#$%&'*+-.^`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<std::string> ExpandMCPValue(std::string_view value, const EnvLookup& env) {
  // "!" asks the coding agent's own configuration to run a command for the value.
  if (strings::HasPrefix(strings::TrimSpace(value), "!")) {
    return Error("MCP value uses an unsupported command form");
  }
  // One pass from left to right. Resolved text goes straight to out and is not scanned again, so a
  // variable whose value contains "${X}" is inserted literally.
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    std::string_view name;
    const char next = value[i + 1];
    if (next == '{') {
      // For "${AB}" at i = 0 the brace is found at 4, the name is the two characters from 2, and i
      // = 4 lets the loop go on after the brace.
      const size_t close = value.find('}', i + 2);
      if (close == std::string_view::npos) return Error("MCP value has an unclosed reference");
      name = value.substr(i + 2, close - i - 2);
      i = close;
    } else if (IsShellSpecial(next)) {
      // The symbol itself is the name, so "$?" looks up a variable called "?" and fails if there
      // is none. It is not copied as plain text.
      name = value.substr(i + 1, 1);
      i += 1;
    } else {
      size_t end = i + 1;
      while (end < value.size() && IsNameByte(value[end])) ++end;
      // No name follows, as in "$.", so only the "$" is copied and the next turn handles the
      // character after it.
      if (end == i + 1) {
        out.push_back('$');  // not a reference
        continue;
      }
      name = value.substr(i + 1, end - i - 1);
      // For "$AB-c" at i = 0, end stops at 3. Setting i to 2 makes the loop's increment land on
      // "-", which would otherwise be skipped.
      i = end - 1;
    }
    PLUVO_ASSIGN_OR_RETURN(std::string resolved, ReferencedVariable(name, env));
    out += resolved;
  }
  return out;
}

// Works on its own copy, so the caller's entry keeps its references. Command, args and cwd are not
// expanded. env_http_headers and the bearer member hold variable names, not values, and are left
// for PrepareHTTPListing.
Result<PiMCPConfigEntry> ExpandMCPEntry(PiMCPConfigEntry entry, const EnvLookup& env) {
  for (auto& [name, value] : entry.env) {
    PLUVO_ASSIGN_OR_RETURN(value, ExpandMCPValue(value, env));
  }
  PLUVO_ASSIGN_OR_RETURN(entry.url, ExpandMCPValue(entry.url, env));
  for (auto& [name, value] : entry.http_headers) {
    PLUVO_ASSIGN_OR_RETURN(value, ExpandMCPValue(value, env));
  }
  return entry;
}

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  // A name with a slash is taken as a path and not checked, so a wrong one shows only when the
  // process is started.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    for (const std::string& dir : strings::Split(path_list, ":")) {
      // An empty element of the list, as at the start of ":/usr/bin", stands for the current
      // directory.
      const std::string candidate = filepath::Join(dir.empty() ? "." : dir, name);
      struct stat st {};
      // A directory often has execute bits too, so it is ruled out explicitly. One execute bit for
      // owner, group or others is enough.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

Result<host::ToolProcessOptions> PrepareStdioListing(const PiMCPConfigEntry& entry,
                                                     const EnvLookup& env) {
  // The search uses PATH from the env lookup. A PATH in the entry's own env does not affect which
  // file is found.
  PLUVO_ASSIGN_OR_RETURN(std::string path, LookPathIn(entry.command, env("PATH").value_or("")));
  return host::ToolProcessOptions{.path = std::move(path),
                                  .args = entry.args,
                                  .dir = entry.cwd,
                                  .env = runtime::runner::CommandEnvironment(entry.env, env)};
}

Result<HTTPListing> PrepareHTTPListing(const PiMCPConfigEntry& entry, const EnvLookup& env) {
  Result<URL> url = ParseURL(entry.url);
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      url->user.has_value()) {
    return Error("MCP server URL must be an http(s) URL with a host");
  }
  HTTPListing listing{.url = entry.url};
  for (const auto& [name, value] : entry.http_headers) {
    listing.headers.Set(CanonicalHeaderName(name), value);
  }
  // The map holds bare names such as TEAM_ID, without "$", so they are looked up directly and not
  // passed through ExpandMCPValue.
  for (const auto& [name, variable] : entry.env_http_headers) {
    PLUVO_ASSIGN_OR_RETURN(std::string value, ReferencedVariable(variable, env));
    listing.headers.Set(CanonicalHeaderName(name), std::move(value));
  }
  if (!entry.bearer_token_env_var.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string token, ReferencedVariable(entry.bearer_token_env_var, env));
    listing.headers.Set("Authorization", "Bearer " + token);
  }
  // Credentials in headers never cross the network in the clear.
  if (!listing.headers.empty() && url->scheme != "https" && !IsLoopbackHost(url->host)) {
    // Plain http is still accepted for any host when there are no headers, and for a loopback host
    // even with them.
    return Error("MCP server headers need an https or loopback URL");
  }
  return listing;
}

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    // A name that is not a valid token is returned unchanged and not normalized.
    if (!IsTokenByte(c)) return std::string(name);
  }
  return httpclient::CanonicalHeaderKey(name);
}

Result<std::vector<mcp::client::Tool>> Service::InspectMCPTools(const Context& ctx,
                                                                std::string_view name) {
  const Error& unavailable = pluginstore::ErrMCPToolsUnavailable();
  if (!runtime_) return unavailable;
  Result<access::RuntimeUse> use = runtime_->BeginRuntimeUse(ctx);
  if (!use.ok()) return unavailable;
  // Registered right after the use is obtained, so each return below gives it back, including the
  // early ones.
  OnExit release_use([release = use->release] { release(); });

  Result<std::pair<bool, PiMCPConfigEntry>> found = ReadConfigEntry(name);
  if (!found.ok()) return unavailable;
  // Kept apart from the failure above: here the configuration was read and has no such server.
  if (!found->first) return pluginstore::ErrMCPServerNotFound();
  const PiMCPConfigEntry& entry = found->second;
  // %w wraps the unavailable error, so callers that test for it still match while the user is told
  // what to do.
  if (!entry.Enabled()) return Errorf("%w: 请先启用 MCP / enable this MCP first", unavailable);
  if (!entry.auth.empty()) return unavailable;
  Result<PiMCPConfigEntry> expanded = ExpandMCPEntry(entry, env_);
  if (!expanded.ok()) return unavailable;

  // A command takes precedence when an entry has both a command and a url. An empty one, as
  // migrated url servers have, falls through to HTTP.
  if (!expanded->command.empty()) {
    Result<host::ToolProcessOptions> command = PrepareStdioListing(*expanded, env_);
    if (!command.ok()) return unavailable;
    // Runs under the context that came with the runtime use and not under the caller's ctx, which
    // serves only to obtain that use.
    return mcpcatalog::ReadCommand(use->ctx, {.path = std::move(command->path),
                                              .args = std::move(command->args),
                                              .dir = std::move(command->dir),
                                              .env = std::move(command->env)});
  }
  Result<HTTPListing> http = PrepareHTTPListing(*expanded, env_);
  if (!http.ok()) return unavailable;
  // The headers carry the user's credentials: they go to the server and nowhere else.
  return mcpcatalog::ReadTransport(
      use->ctx, mcp::client::NewStreamableHTTPTransport(
                    {.url = std::move(http->url), .headers = std::move(http->headers)}));
}

}  // namespace pluvo::service::runtimemanager::runtimetools
