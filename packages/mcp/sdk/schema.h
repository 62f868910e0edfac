// Schemas inferred from declared JSON records (json_record.h), and the validation of a
// value against such a schema. A record becomes an object schema: one property per field,
// named by its JSON key, in declaration order, with the field's description when the
// record gives one; every field not marked omit-empty is required; no other properties.
// Each record type's schema is built once and kept.
//
//   struct EchoInput {
//     std::string text;
//     static constexpr auto kJsonFields = std::make_tuple(json::Field("text", &EchoInput::text));
//     static constexpr std::array<std::pair<std::string_view, std::string_view>, 1>
//         kJsonDescriptions = {{{"text", "what to echo"}}};
//   };
//   const std::string& schema = sdk::SchemaFor<EchoInput>();
//   if (Error err = sdk::ValidateJSON(schema, R"({"text":"x"})")) { ... }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/type_traits.h"

namespace pluvo::mcp::sdk {

// Checks value (JSON text) against schema (JSON text). Knows the keywords inferred
// schemas use: type (one or a list), properties, required, additionalProperties, items,
// enum. The error names the path of the first fault.
[[nodiscard]] Error ValidateJSON(std::string_view schema, std::string_view value);

// A schema parsed once, for values checked many times.
class CompiledSchema {
 public:
  explicit CompiledSchema(std::string_view schema);
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;
  [[nodiscard]] Error Validate(std::string_view value) const;

 private:
  struct Tree;
  std::unique_ptr<const Tree> tree_;
};

namespace internal {

template <typename T>
concept HasDescriptions = requires {
  T::kJsonDescriptions;
};

template <typename T>
std::string_view DescriptionOf(std::string_view field) {
  if constexpr (HasDescriptions<T>) {
    for (const auto& [name, text] : T::kJsonDescriptions) {
      if (name == field) return text;
    }
  }
  return {};
}

template <typename T>
void WriteSchema(json::Writer& w, std::string_view description, bool nullable);

inline void WriteTyped(json::Writer& w, std::string_view type, std::string_view description,
                       bool nullable) {
  w.Key("type");
  if (nullable) {
    w.BeginArray();
    w.String("null");
    w.String(type);
    w.EndArray();
  } else {
    w.String(type);
  }
  if (!description.empty()) {
    w.Key("description");
    w.String(description);
  }
}

template <typename T, typename C, typename M>
void WriteProperty(json::Writer& w, const json::FieldSpec<C, M>& field) {
  w.Key(field.name);
  WriteSchema<M>(w, DescriptionOf<T>(field.name), false);
}

template <typename T>
void WriteSchema(json::Writer& w, std::string_view description, bool nullable) {
  if constexpr (IsOptional<T>::value) {
    // An absent optional is written as null.
    WriteSchema<typename T::value_type>(w, description, true);
    return;
  }
  w.BeginObject();
  if constexpr (std::is_same_v<T, json::Raw> || std::is_same_v<T, json::Value>) {
    if (!description.empty()) {
      w.Key("description");
      w.String(description);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    WriteTyped(w, "boolean", description, nullable);
  } else if constexpr (std::is_integral_v<T>) {
    WriteTyped(w, "integer", description, nullable);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteTyped(w, "number", description, nullable);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Time>) {
    WriteTyped(w, "string", description, nullable);
  } else if constexpr (IsVector<T>::value) {
    WriteTyped(w, "array", description, nullable);
    w.Key("items");
    WriteSchema<typename T::value_type>(w, {}, false);
  } else if constexpr (json::internal::IsTextMap<T>::value) {
    WriteTyped(w, "object", description, nullable);
    w.Key("additionalProperties");
    WriteSchema<typename T::mapped_type>(w, {}, false);
  } else if constexpr (json::internal::Declared<T>) {
    WriteTyped(w, "object", description, nullable);
    w.Key("properties");
    w.BeginObject();
    std::apply([&](const auto&... field) { (WriteProperty<T>(w, field), ...); }, T::kJsonFields);
    w.EndObject();
    w.Key("required");
    w.BeginArray();
    std::apply(
        [&](const auto&... field) {
          ((((field.flags & json::kOmitEmpty) == 0) ? w.String(field.name) : void()), ...);
        },
        T::kJsonFields);
    w.EndArray();
    w.Key("additionalProperties");
    w.Bool(false);
  } else {
    // A type with a JSON form of its own: any value.
    if (!description.empty()) {
      w.Key("description");
      w.String(description);
    }
  }
  w.EndObject();
}

template <typename T>
std::string BuildSchema() {
  json::Writer w;
  WriteSchema<T>(w, {}, false);
  Result<std::string> text = std::move(w).Take();
  return text.ok() ? std::move(text).value() : std::string("{}");
}

// True when the encoding of any T fits T's own schema, so that checking it would only
// spend time: every part is one the schema states exactly (a record's declared fields, the
// elements of vectors, optionals and maps, scalars and text) or one it leaves open (raw and
// generic values). A codec, a record that may write bytes it kept, and what lies deeper
// than a few levels can write something else and are checked.
template <typename T, int kDepth = 0>
constexpr bool MatchesOwnSchema() {
  if constexpr (kDepth > 8 || json::internal::HasCodec<T>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, Time> || std::is_same_v<T, json::Raw> ||
                       std::is_same_v<T, json::Value>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return MatchesOwnSchema<typename T::value_type, kDepth + 1>();
  } else if constexpr (json::internal::IsTextMap<T>::value) {
    return MatchesOwnSchema<typename T::mapped_type, kDepth + 1>();
  } else if constexpr (json::internal::Declared<T>) {
    if constexpr (json::internal::KeepsEncoding<T>) {
      return false;
    } else {
      return std::apply(
          [](const auto&... field) {
            return (MatchesOwnSchema<std::decay_t<decltype(std::declval<T>().*(field.member))>,
                                     kDepth + 1>() &&
                    ...);
          },
          T::kJsonFields);
    }
  } else {
    return false;
  }
}

}  // namespace internal

// The schema of T, built on first use.
template <typename T>
const std::string& SchemaFor() {
  static const std::string schema = internal::BuildSchema<T>();
  return schema;
}

// The same, parsed for validation.
template <typename T>
const CompiledSchema& CompiledSchemaFor() {
  static const CompiledSchema schema(SchemaFor<T>());
  return schema;
}

}  // namespace pluvo::mcp::sdk
