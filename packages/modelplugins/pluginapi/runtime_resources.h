// The runtime resources (local projects of the runtime library) that a plug-in's tools,
// MCP servers and management actions run in.
//
//   PLUVO_TRY(management.runtime->Validate());  // the form checked inside management
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/modelplugins/pluginapi/localized_text.h"

namespace pluvo::modelplugins::pluginapi {

struct ToolRuntimeResources {
  std::string catalog_path;  // inside the plug-in package
  std::vector<std::string> project_ids;
  std::map<std::string, LocalizedText> labels;        // by project id
  std::map<std::string, LocalizedText> descriptions;  // by project id

  // The form used by management declarations; labels are not looked at.
  Error Validate() const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("catalogPath", &ToolRuntimeResources::catalog_path),
      json::Field("projectIds", &ToolRuntimeResources::project_ids),
      json::Field("labels", &ToolRuntimeResources::labels, json::kOmitEmpty),
      json::Field("descriptions", &ToolRuntimeResources::descriptions, json::kOmitEmpty));
};

// The command the host's runtime resolver hands back to run a tool inside a resource.
struct RuntimeCommand {
  std::string executable;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

namespace internal {
// 1 to 64 project ids and a valid catalog path; unique, well-formed ids.
bool RuntimeShapeValid(const ToolRuntimeResources& runtime);
bool RuntimeIdentitiesValid(const ToolRuntimeResources& runtime);
}  // namespace internal

}  // namespace pluvo::modelplugins::pluginapi
