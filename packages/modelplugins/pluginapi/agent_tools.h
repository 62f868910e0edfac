// Agent tools: the tools, MCP servers and runtime resources a plug-in gives the agent (the
// tools member of its agent contribution), with the check of the whole declaration.
//
//   PLUVO_TRY(contribution.tools->Validate());
//   std::optional<ToolManagement> effective = contribution.tools->ManagementDeclaration();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/management.h"
#include "packages/modelplugins/pluginapi/runtime_resources.h"
#include "packages/modelplugins/pluginapi/tool_schema.h"

namespace pluvo::modelplugins::pluginapi {

inline constexpr std::string_view kAgentToolsService = "agent-tools@1";

struct ConfirmationField {
  std::string name;  // a property of the tool's input
  LocalizedText label;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &ConfirmationField::name),
                      json::Field("label", &ConfirmationField::label));
};

struct ToolConfirmation {
  LocalizedText title;
  LocalizedText description;
  std::vector<ConfirmationField> fields;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("title", &ToolConfirmation::title),
                      json::Field("description", &ToolConfirmation::description),
                      json::Field("fields", &ToolConfirmation::fields, json::kOmitEmpty));
};

struct AgentTool {
  std::string id;
  LocalizedText title;
  LocalizedText description;
  std::string scope;  // project, global, both
  ToolSchema input;
  bool read_only = false;
  int64_t timeout_seconds = 0;
  std::optional<ToolConfirmation> confirmation;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentTool::id), json::Field("title", &AgentTool::title),
      json::Field("description", &AgentTool::description), json::Field("scope", &AgentTool::scope),
      json::Field("input", &AgentTool::input),
      json::Field("readOnly", &AgentTool::read_only, json::kOmitEmpty),
      json::Field("timeoutSeconds", &AgentTool::timeout_seconds),
      json::Field("confirmation", &AgentTool::confirmation, json::kOmitEmpty));
};

struct MCPRuntimeAction {
  std::string resource_id;
  std::string action;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resourceId", &MCPRuntimeAction::resource_id),
                      json::Field("action", &MCPRuntimeAction::action));
};

struct AgentMCPServer {
  std::string id;
  std::string scope;  // project, global, both
  std::vector<std::string> args;
  // Environment variable name to the UI configuration field that supplies its value.
  std::map<std::string, std::string> environment;
  int64_t timeout_seconds = 0;
  std::optional<MCPRuntimeAction> runtime;  // run as an action of a runtime resource

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentMCPServer::id), json::Field("scope", &AgentMCPServer::scope),
      json::Field("args", &AgentMCPServer::args),
      json::Field("environment", &AgentMCPServer::environment, json::kOmitEmpty),
      json::Field("timeoutSeconds", &AgentMCPServer::timeout_seconds),
      json::Field("runtime", &AgentMCPServer::runtime, json::kOmitEmpty));
};

struct AgentToolsContribution {
  std::string service;
  std::vector<AgentTool> tools;
  std::vector<std::string> host_services;
  std::vector<AgentMCPServer> mcp;
  std::optional<ToolRuntimeResources> runtime;
  // The plug-in's management declaration, attached by the host; never in JSON.
  std::optional<ToolManagement> management;

  Error Validate() const;
  // Management with the contribution's host services and runtime resources filled in where
  // it leaves them absent; none without management.
  std::optional<ToolManagement> ManagementDeclaration() const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("service", &AgentToolsContribution::service),
      json::Field("tools", &AgentToolsContribution::tools),
      json::Field("hostServices", &AgentToolsContribution::host_services, json::kOmitEmpty),
      json::Field("mcp", &AgentToolsContribution::mcp, json::kOmitEmpty),
      json::Field("runtime", &AgentToolsContribution::runtime, json::kOmitEmpty));
};

}  // namespace pluvo::modelplugins::pluginapi
