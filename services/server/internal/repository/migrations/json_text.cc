/*
 * Splits JSON objects and arrays into the raw text of their direct members or elements and joins
 * such texts again. Reading compacts each value without decoding it, so nested content and the
 * spelling of numbers survive a round trip.
 */
#include "services/server/internal/repository/migrations/json_text.h"

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::repository::migrations {

std::string CompactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      // The character after a backslash never ends the string. In "a\\" the second backslash
      // clears the flag, so the quote closes the string; in "a\" b" the quote is skipped and the
      // space after it is kept.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

Result<JSONMembers> ReadJSONObject(std::string_view json) {
  std::map<std::string, json::Raw> raw;
  PLUVO_TRY(json::UnmarshalComplete(json, &raw));
  JSONMembers out;
  for (auto& [name, value] : raw) out.emplace(name, CompactJSON(value.text()));
  return out;
}

Result<std::vector<std::string>> ReadJSONArray(std::string_view json) {
  std::vector<json::Raw> raw;
  PLUVO_TRY(json::UnmarshalComplete(json, &raw));
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const json::Raw& value : raw) out.push_back(CompactJSON(value.text()));
  return out;
}

bool IsAbsentOrNull(std::string_view json) {
  std::string_view text = strings::TrimSpace(json);
  return text.empty() || text == "null";
}

std::string WriteJSONObject(const JSONMembers& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    // Values go in as they are, so a plain string must pass through JSONString first.
    w.RawJSON(value);
  }
  w.EndObject();
  Result<std::string> out = std::move(w).Take();
  // A writer error is not reported: it becomes the text null here and in WriteJSONArray, and the
  // fallback literals in JSONString and JSONNumber.
  return out.ok() ? std::move(out).value() : std::string("null");
}

std::string WriteJSONArray(const std::vector<std::string>& elements) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& value : elements) w.RawJSON(value);
  w.EndArray();
  Result<std::string> out = std::move(w).Take();
  return out.ok() ? std::move(out).value() : std::string("null");
}

std::string JSONString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return std::move(w).Take().value_or("\"\"");
}

std::string JSONNumber(double value) {
  json::Writer w;
  w.Double(value);
  return std::move(w).Take().value_or("0");
}

std::optional<std::string> StringMember(const JSONMembers& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  std::string value;
  if (json::UnmarshalComplete(it->second, &value)) return std::nullopt;
  // JSON null can decode into a string without an error, so it is ruled out by its text.
  if (strings::TrimSpace(it->second) == "null") return std::nullopt;
  return value;
}

}  // namespace pluvo::repository::migrations
