// The constructors of the studio's built-in MCP servers. Each creates one server with its
// implementation name, version and instructions, bounds ordinary tool calls with the tool
// deadline, and lets its tool family register through AddTool. A constructor knows none of
// the studio's services: its dependency value is the family, which holds the operations its
// handlers call; without one the server has no tools but still answers initialize and an
// empty list.
//
//   mcp::server::MCPServerConfig config{.project_id = "p1", .transport = "http"};
//   Result<std::shared_ptr<sdk::Server>> s = mcp::server::NewDocumentServer(family, config);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/document_config.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::mcp::server {

struct MCPServerConfig {
  // Ordinary tool calls' limit; zero or negative: 60 seconds.
  std::chrono::nanoseconds tool_timeout{0};
  std::string workspace_dir;  // carried for the caller
  std::string project_id;     // empty for the global servers
  std::string transport;      // a log label: "http", "stdio", "memory"; blank: "stdio"
  std::string version;        // the announced version; blank: "0.0.0"
  DocumentConfig document;    // carried for the caller
};

inline constexpr std::chrono::seconds kDefaultToolTimeout{60};

// What a family's Register is given.
struct FamilyOptions {
  std::string project_id;  // the document and generation families only
  // The family's flag: open-world for most (always false), project-scoped for the asset
  // library.
  bool flag = false;
  ToolRegistered registered;
};

// A tool family over its dispatcher: registers its table on the server.
class ToolFamily {
 public:
  virtual ~ToolFamily() = default;
  virtual void Register(sdk::Server& server, const FamilyOptions& options) = 0;
};

// The runtime asset tools, which a global authoring dependency may offer beside its prompt
// pack tools.
class RuntimeAssetFamily {
 public:
  virtual ~RuntimeAssetFamily() = default;
  virtual void RegisterRuntimeAssetTools(sdk::Server& server, const FamilyOptions& options) = 0;
};

// Tools that wait for the user and bound their own waits: the deadline leaves them alone.
bool WaitsForTheUser(std::string_view tool);

// Bounds each tools/call of a tool that does not wait for the user by its override when
// above zero, else by the default; every other method passes unbounded.
sdk::Middleware OrdinaryToolDeadline(std::chrono::nanoseconds default_limit);
sdk::Middleware OrdinaryToolDeadlineWithOverrides(
    std::chrono::nanoseconds default_limit,
    std::map<std::string, std::chrono::nanoseconds, std::less<>> overrides);

// Implementation names.
inline constexpr std::string_view kServerName = "quorvel_pluvo";
inline constexpr std::string_view kAssetLibraryServerName = "quorvel_pluvo_asset_library";
inline constexpr std::string_view kProjectManagementServerName = "quorvel_pluvo_projects";

using ServerResult = Result<std::shared_ptr<sdk::Server>>;

ServerResult NewDocumentServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config);
ServerResult NewExternalServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config);
ServerResult NewGenerationServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config);
// The runtime asset tools too when deps is also a RuntimeAssetFamily.
ServerResult NewPromptPackServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config);
// The family's flag is true when the config names a project.
ServerResult NewAssetLibraryServer(std::shared_ptr<ToolFamily> deps, const MCPServerConfig& config);
ServerResult NewProjectManagementServer(std::shared_ptr<ToolFamily> deps,
                                        const MCPServerConfig& config);

}  // namespace pluvo::mcp::server
