// JSON helpers of the steps that rewrite stored JSON: objects read as members holding
// their raw JSON text, and written back compact with the members in ascending name order,
// so members a step does not touch keep their exact content.
//
//   PLUVO_ASSIGN_OR_RETURN(JSONMembers canvas, ReadJSONObject(graph_json));
//   canvas["schemaVersion"] = "2";
//   std::string out = WriteJSONObject(canvas);   // {"edges":[],"nodes":[],"schemaVersion":2}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::repository::migrations {

// Members of a JSON object by name, each value as compact JSON text. A repeated name keeps
// its last value.
using JSONMembers = std::map<std::string, std::string>;

// The text without white space outside strings. The text must be valid JSON.
std::string CompactJSON(std::string_view json);

// Reads text holding one JSON object (JSON null reads as no members). Anything else fails
// with the decoder's error.
[[nodiscard]] Result<JSONMembers> ReadJSONObject(std::string_view json);

// Reads text holding one JSON array (null reads as none) into its elements.
[[nodiscard]] Result<std::vector<std::string>> ReadJSONArray(std::string_view json);

// True when the value text is absent (empty) or JSON null.
bool IsAbsentOrNull(std::string_view json);

// Compact JSON of an object with these members in ascending name order.
std::string WriteJSONObject(const JSONMembers& members);
// Compact JSON of an array of these element texts.
std::string WriteJSONArray(const std::vector<std::string>& elements);
// The JSON text of a string.
std::string JSONString(std::string_view text);
// The JSON text of a number, as the shortest text that reads back to it.
std::string JSONNumber(double value);

// The text of a member that holds a JSON string; nothing when it is absent or no string.
std::optional<std::string> StringMember(const JSONMembers& members, const std::string& name);

}  // namespace pluvo::repository::migrations
