/*
 * Validates a plug-in's declaration of agent tools and MCP servers, and derives the management
 * declaration that takes effect. Validation checks the overall limits first, then management, host
 * services, tools, servers and runtime resources, and returns the first error it meets. The ID
 * sets hold views into the declaration's own strings, so it must not change while a check runs.
 * Deriving the management declaration does not validate anything.
 */
#include "packages/modelplugins/pluginapi/agent_tools.h"

#include <algorithm>
#include <set>

#include "packages/modelplugins/pluginapi/identifiers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxTools = 128;
constexpr size_t kMaxToolHostServices = 32;
constexpr size_t kMaxServers = 16;
// Upper bound for tools and MCP servers alike; the lower bound is 1, so a timeout left at its
// default of 0 is refused.
constexpr int64_t kMaxToolSeconds = 3600;
constexpr size_t kMaxConfirmationFields = 16;
constexpr size_t kMaxServerArgs = 64;
constexpr size_t kMaxServerEnvironment = 32;
// Applies to one argument, not to the sum: 64 arguments of 8192 bytes each pass.
constexpr size_t kMaxServerArgBytes = 8192;
constexpr size_t kMaxBindingBytes = 100;

bool IsScope(std::string_view scope) {
  return scope == "both" || scope == "project" || scope == "global";
}

bool Declares(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Checks one tool and adds its ID to ids, which the caller shares across all tools so that a
// repeated ID fails at the insert.
Error CheckTool(const AgentTool& tool, std::set<std::string_view>& ids) {
  if (!IsActionID(tool.id) || !ids.insert(tool.id).second || !Complete(tool.title) ||
      !Complete(tool.description) || tool.timeout_seconds < 1 ||
      tool.timeout_seconds > kMaxToolSeconds || !IsScope(tool.scope)) {
    return Error("invalid Agent tool");
  }
  // Confirmation fields are looked up among the input's properties below, so the top level has to
  // be an object.
  if (tool.input.type != "object") return Error("tool input must be an object");
  PLUVO_TRY(tool.input.Validate(0));
  if (!tool.confirmation) return Error();
  const ToolConfirmation& confirmation = *tool.confirmation;
  // A read-only tool may not ask for confirmation. An empty field list is accepted.
  if (tool.read_only || !Complete(confirmation.title, kMaxLabelBytes) ||
      !Complete(confirmation.description, kMaxLabelBytes) ||
      confirmation.fields.size() > kMaxConfirmationFields) {
    return Error("invalid tool confirmation");
  }
  for (const ConfirmationField& field : confirmation.fields) {
    // A field named "path", for example, needs a "path" property in the tool's input.
    if (!tool.input.properties.contains(field.name) || !Complete(field.label, kMaxLabelBytes)) {
      return Error("invalid confirmation field");
    }
  }
  return Error();
}

// The runtime argument is the contribution's own resources, which a server's runtime action has to
// refer to.
Error CheckServer(const AgentMCPServer& server, std::set<std::string_view>& ids,
                  const std::optional<ToolRuntimeResources>& runtime) {
  if (!IsActionID(server.id) || !ids.insert(server.id).second || server.timeout_seconds < 1 ||
      server.timeout_seconds > kMaxToolSeconds || server.args.size() > kMaxServerArgs ||
      server.environment.size() > kMaxServerEnvironment || !IsScope(server.scope)) {
    return Error("invalid Agent MCP server");
  }
  for (const std::string& arg : server.args) {
    // A NUL would end the argument early once it is passed to a process as a C string. Empty
    // arguments are allowed.
    if (arg.size() > kMaxServerArgBytes || arg.find('\0') != std::string::npos) {
      return Error("invalid MCP argument");
    }
  }
  for (const auto& [name, field] : server.environment) {
    if (!IsEnvironmentName(name) || field.empty() || field.size() > kMaxBindingBytes) {
      return Error("invalid MCP environment binding");
    }
  }
  // The contribution's runtime is tested before it is dereferenced. A server run as a runtime
  // action may not bring arguments of its own.
  if (server.runtime && (!runtime || !Declares(runtime->project_ids, server.runtime->resource_id) ||
                         !IsActionID(server.runtime->action) || !server.args.empty())) {
    return Error("MCP action must belong to a declared runtime resource");
  }
  return Error();
}

Error CheckRuntime(const ToolRuntimeResources& runtime) {
  if (!internal::RuntimeShapeValid(runtime)) return Error("invalid tool runtime resources");
  if (!internal::RuntimeIdentitiesValid(runtime)) return Error("invalid runtime project identity");
  // Iterates over pointers so that neither map is copied. Texts are optional for a project, but a
  // text for an undeclared project ID is an error.
  for (const auto* texts : {&runtime.labels, &runtime.descriptions}) {
    for (const auto& [id, text] : *texts) {
      if (!Declares(runtime.project_ids, id) || !Complete(text)) {
        return Error("invalid localized runtime resource");
      }
    }
  }
  return Error();
}

}  // namespace

Error AgentToolsContribution::Validate() const {
  // Either list may be empty, but not both. The limits are inclusive: 128 tools pass, 129 fail.
  if (service != kAgentToolsService || (tools.empty() && mcp.empty()) || tools.size() > kMaxTools ||
      host_services.size() > kMaxToolHostServices || mcp.size() > kMaxServers) {
    return Error("invalid Agent tools declaration");
  }
  if (management) PLUVO_TRY(management->Validate());
  std::set<std::string_view> services;
  for (const std::string& id : host_services) {
    if (!IsHostServiceID(id) || !services.insert(id).second) {
      return Error("invalid tool host service");
    }
  }
  std::set<std::string_view> tool_ids;
  for (const AgentTool& tool : tools) PLUVO_TRY(CheckTool(tool, tool_ids));
  // Kept apart from the tool IDs, so a tool and a server may share an ID.
  std::set<std::string_view> server_ids;
  for (const AgentMCPServer& server : mcp) PLUVO_TRY(CheckServer(server, server_ids, runtime));
  if (runtime) PLUVO_TRY(CheckRuntime(*runtime));
  return Error();
}

std::optional<ToolManagement> AgentToolsContribution::ManagementDeclaration() const {
  if (!management) return std::nullopt;
  // Works on a copy, so the stored declaration keeps showing what was left absent.
  ToolManagement effective = *management;
  // Only an absent list is filled in. An explicitly empty one counts as present and stays empty.
  if (!effective.host_services) effective.host_services = host_services;
  if (runtime) {
    if (!effective.resource_ids) effective.resource_ids = runtime->project_ids;
    if (!effective.resource_labels) effective.resource_labels = runtime->labels;
  }
  return effective;
}

}  // namespace pluvo::modelplugins::pluginapi
