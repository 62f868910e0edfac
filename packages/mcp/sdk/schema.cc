/*
 * Checks JSON text against a JSON schema by walking the two parsed trees side by side.
 * CompiledSchema parses the schema once and keeps its tree; Validate parses the value, and Check
 * then descends through members and elements until the first fault, which it returns with the path
 * built on the way down. ValidateJSON takes the same route with a schema parsed for that single
 * call. Text that does not parse yields a discarded tree, which Validate reports as an error.
 */
#include "packages/mcp/sdk/schema.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/clip.h"
#include "packages/base/format.h"

namespace pluvo::mcp::sdk {
namespace {

using Json = nlohmann::json;

// A float without a fraction counts as an integer: 3.0 passes, 1.5 does not. A type name not
// listed here matches no value.
bool HasType(const Json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "string") return value.is_string();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

std::string Where(const std::string& path) { return path.empty() ? "/" : path; }

// Recurses once per level of the value. A schema that is not an object sets no constraint, and
// path is empty at the root, which Where prints as "/".
Error Check(const Json& schema, const Json& value, const std::string& path) {
  if (!schema.is_object()) return Error();
  if (auto it = schema.find("type"); it != schema.end()) {
    bool matched = false;
    std::string names;
    // Collects every name for the message while matching: 1.5 against ["null","integer"] reports
    // "value must be null or integer".
    auto consider = [&](const Json& type) {
      if (!type.is_string()) return;
      const std::string name = type.get<std::string>();
      if (!names.empty()) names += " or ";
      names += name;
      matched = matched || HasType(value, name);
    };
    if (it->is_array()) {
      for (const Json& type : *it) consider(type);
    } else {
      consider(*it);
    }
    if (!matched) return Error(Sprintf("%s: value must be %s", Where(path), names));
  }
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const Json& option : *it) found = found || option == value;
    if (!found) return Error(Sprintf("%s: value is not one of the allowed values", Where(path)));
  }
  if (value.is_object()) {
    const Json* properties = nullptr;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
      properties = &*it;
    }
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const Json& name : *it) {
        if (name.is_string() && !value.contains(name.get<std::string>())) {
          return Error(
              Sprintf("%s: missing required property %q", Where(path), name.get<std::string>()));
        }
      }
    }
    const Json* additional = nullptr;
    if (auto it = schema.find("additionalProperties"); it != schema.end()) additional = &*it;
    // A declared key is checked by its own schema; any other key falls to additionalProperties,
    // which is either a boolean or a schema for the member.
    for (const auto& [key, member] : value.items()) {
      // The path is only ever quoted: an input key is bounded in it.
      const std::string child = path + "/" + ClipForMessage(key);
      if (properties != nullptr && properties->contains(key)) {
        PLUVO_TRY(Check((*properties)[key], member, child));
        continue;
      }
      if (additional == nullptr) continue;
      if (additional->is_boolean()) {
        if (!additional->get<bool>()) {
          return Error(
              Sprintf("%s: unexpected additional property %q", Where(path), ClipForMessage(key)));
        }
        continue;
      }
      PLUVO_TRY(Check(*additional, member, child));
    }
  }
  if (value.is_array()) {
    if (auto it = schema.find("items"); it != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        PLUVO_TRY(Check(*it, value[i], path + "/" + std::to_string(i)));
      }
    }
  }
  return Error();
}

}  // namespace

// Defined here so that the header needs no nlohmann include.
struct CompiledSchema::Tree {
  Json schema;
};

CompiledSchema::CompiledSchema(std::string_view schema)
    : tree_(std::make_unique<const Tree>(Tree{Json::parse(schema, nullptr, false)})) {}

// Stays in this file because unique_ptr can delete Tree only where the type is complete.
CompiledSchema::~CompiledSchema() = default;

Error CompiledSchema::Validate(std::string_view value) const {
  // The constructor cannot return an error, so a schema that failed to parse is reported on each
  // call.
  if (tree_->schema.is_discarded()) return Error("invalid schema");
  Json parsed_value = Json::parse(value, nullptr, false);
  if (parsed_value.is_discarded()) return Error("invalid JSON value");
  return Check(tree_->schema, parsed_value, "");
}

Error ValidateJSON(std::string_view schema, std::string_view value) {
  return CompiledSchema(schema).Validate(value);
}

}  // namespace pluvo::mcp::sdk
