// The identifier forms of the plug-in contract, each an anchored pattern compiled once.
//
//   if (!IsHostServiceID("connection-store@1")) return Error("invalid tool host service");
#pragma once

#include <string_view>

namespace pluvo::modelplugins::pluginapi {

// "name@major", for example "connection-store@1".
bool IsHostServiceID(std::string_view id);
// Tool, MCP server, management action, group and progress item ids.
bool IsActionID(std::string_view id);
// Environment variable names given to MCP servers.
bool IsEnvironmentName(std::string_view name);
// Runtime resource (runtime project) ids.
bool IsResourceID(std::string_view id);

// A relative path in strict form (single slashes, no empty, "." or ".." element) other than
// "." itself, without "\", ":" or NUL.
bool IsPackagePath(std::string_view path);

}  // namespace pluvo::modelplugins::pluginapi
