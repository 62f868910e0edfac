/*
 * Checks a schema declaration, and later values against it, both by walking the schema
 * recursively. Validate covers the declaration; Check bounds the size, parses the text and hands
 * the value to Matches. Matches returns false for an unknown type or an array without items, so it
 * can also run on a schema that was not validated.
 */
#include "packages/modelplugins/pluginapi/tool_schema.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/json.h"
#include "packages/base/utf8.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr int kMaxDepth = 8;
constexpr size_t kMaxProperties = 64;
constexpr size_t kMaxEnumValues = 128;
constexpr int64_t kMaxStringLength = 1048576;
constexpr int64_t kMaxArrayItems = 4096;
constexpr size_t kMaxPropertyNameBytes = 128;

bool IsSchemaType(std::string_view type) {
  for (std::string_view known : {"object", "array", "string", "number", "integer", "boolean"}) {
    if (type == known) return true;
  }
  return false;
}

// A float 2.0 passes, since trunc leaves it the same; 2.5 becomes 2 and fails. isfinite is needed
// because trunc of infinity equals infinity.
bool IsWhole(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double number = value.get<double>();
  return std::isfinite(number) && std::trunc(number) == number;
}

}  // namespace

Error ToolSchema::Validate(int depth) const {
  // The depth test ends the recursion: depths 0 to 8 pass, 9 fails. Array items and object
  // properties each add a level.
  if (depth > kMaxDepth || properties.size() > kMaxProperties ||
      enum_values.size() > kMaxEnumValues || max_length < 0 || max_length > kMaxStringLength ||
      max_items < 0 || max_items > kMaxArrayItems) {
    return Error("tool schema exceeds limits");
  }
  if (!IsSchemaType(type)) return Error("unsupported tool schema type");
  if (type != "object" && (!properties.empty() || !required.empty() || additional_properties)) {
    return Error("invalid object schema");
  }
  // Items must be present exactly when the type is array, so both a string with items and an array
  // without them fail.
  if (static_cast<bool>(items) != (type == "array") || (max_items != 0 && type != "array")) {
    return Error("invalid array schema");
  }
  if (type != "string" && (max_length != 0 || !enum_values.empty())) {
    return Error("invalid string schema");
  }
  if (items) PLUVO_TRY(items->Validate(depth + 1));
  std::set<std::string_view> seen;
  for (const std::string& name : required) {
    // insert gives false for a repeated name, so {"a", "a"} fails even when "a" is a property.
    if (!properties.contains(name) || !seen.insert(name).second) {
      return Error("invalid required tool property");
    }
  }
  for (const auto& [name, property] : properties) {
    if (name.empty() || name.size() > kMaxPropertyNameBytes) return Error("invalid tool property");
    PLUVO_TRY(property.Validate(depth + 1));
  }
  return Error();
}

bool ToolSchema::Matches(const nlohmann::ordered_json& value) const {
  if (type == "object") {
    if (!value.is_object()) return false;
    for (const std::string& name : required) {
      if (!value.contains(name)) return false;
    }
    for (const auto& [name, member] : value.items()) {
      auto property = properties.find(name);
      if (property == properties.end()) {
        // An undeclared member that is let through is not looked into.
        if (!additional_properties) return false;
      } else if (!property->second.Matches(member)) {
        return false;
      }
    }
    return true;
  }
  if (type == "array") {
    if (!value.is_array() || !items) return false;
    if (max_items > 0 && value.size() > static_cast<size_t>(max_items)) return false;
    for (const auto& element : value) {
      if (!items->Matches(element)) return false;
    }
    return true;
  }
  if (type == "string") {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // Counts characters, not bytes: "四个汉字" takes 12 bytes in UTF-8 and still fits a max_length of
    // 4.
    if (max_length > 0 && utf8::CountRunes(text) > static_cast<size_t>(max_length)) return false;
    if (enum_values.empty()) return true;
    for (const std::string& allowed : enum_values) {
      if (text == allowed) return true;
    }
    return false;
  }
  if (type == "number") return value.is_number();
  if (type == "integer") return IsWhole(value);
  if (type == "boolean") return value.is_boolean();
  return false;
}

Error ToolSchema::Check(std::string_view arguments) const {
  // The limit is in bytes and inclusive: 1048576 bytes pass this step, 1048577 do not.
  if (arguments.empty() || arguments.size() > kMaxToolInputBytes) {
    return Error("invalid tool input size");
  }
  Result<json::Value> parsed = json::Parse(arguments);
  if (!parsed.ok()) return Error("invalid tool input");
  if (!Matches(parsed->get())) return Error("tool input does not match its schema");
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
