// ToolSchema: the small subset of JSON Schema in which agent tools and management actions
// declare their input, with the declaration check and the check of a call's arguments.
//
//   PLUVO_TRY(tool.input.Validate());             // when the package is validated
//   PLUVO_TRY(tool.input.Check(arguments_json));  // on every call
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/modelplugins/pluginapi/boxed.h"

namespace pluvo::modelplugins::pluginapi {

// Arguments of a tool call or an action are bounded before they are parsed.
inline constexpr size_t kMaxToolInputBytes = 1048576;

struct ToolSchema {
  std::string type;  // object, array, string, number, integer, boolean
  std::string description;
  std::map<std::string, ToolSchema> properties;
  std::vector<std::string> required;
  Boxed<ToolSchema> items;
  std::vector<std::string> enum_values;
  int64_t max_length = 0;  // characters; 0: no limit
  int64_t max_items = 0;   // 0: no limit
  bool additional_properties = false;

  // depth is 0 for a top-level schema; nine nested levels at most.
  Error Validate(int depth = 0) const;
  // "invalid tool input size", "invalid tool input" or "tool input does not match its schema".
  Error Check(std::string_view arguments) const;
  // Whether a parsed value matches, at any depth.
  bool Matches(const nlohmann::ordered_json& value) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &ToolSchema::type),
                      json::Field("description", &ToolSchema::description, json::kOmitEmpty),
                      json::Field("properties", &ToolSchema::properties, json::kOmitEmpty),
                      json::Field("required", &ToolSchema::required, json::kOmitEmpty),
                      json::Field("items", &ToolSchema::items, json::kOmitEmpty),
                      json::Field("enum", &ToolSchema::enum_values, json::kOmitEmpty),
                      json::Field("maxLength", &ToolSchema::max_length, json::kOmitEmpty),
                      json::Field("maxItems", &ToolSchema::max_items, json::kOmitEmpty),
                      json::Field("additionalProperties", &ToolSchema::additional_properties));
};

}  // namespace pluvo::modelplugins::pluginapi
