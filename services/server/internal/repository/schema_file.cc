/*
 * Turns the JSON text of an embedded schema file into a list of named statements and remembers
 * each good result for the life of the process. EmbeddedSchemaObjects looks in a mutex-guarded map
 * first; on a miss it fetches the text, has ParseSchemaObjects check it and stores the list.
 * Failures are returned but not stored, so a later call tries again.
 */
#include "services/server/internal/repository/schema_file.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/format.h"
#include "services/server/internal/repository/embedded.h"

namespace pluvo::repository {

Result<std::vector<SchemaObject>> ParseSchemaObjects(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("schema file is not valid JSON");
  if (!doc.is_array()) return Error("schema file is not a JSON array");
  std::vector<SchemaObject> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& item = doc[i];
    // The contains checks must come before item["Name"], as operator[] on a const object is
    // undefined for a missing key.
    if (!item.is_object() || item.size() != 2 || !item.contains("Name") || !item.contains("SQL") ||
        !item["Name"].is_string() || !item["SQL"].is_string()) {
      return Errorf("schema object %d must hold exactly the text fields Name and SQL", i);
    }
    out.push_back({item["Name"].get<std::string>(), item["SQL"].get<std::string>()});
  }
  return out;
}

Result<std::vector<SchemaObject>> EmbeddedSchemaObjects(std::string_view file) {
  static std::mutex mu;
  static std::map<std::string, std::vector<SchemaObject>, std::less<>> parsed;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = parsed.find(file); it != parsed.end()) return it->second;
  }
  // Runs unlocked, so two first callers may both parse; emplace keeps the earlier list.
  std::optional<std::string_view> data = embedded::File(file);
  if (!data) return Errorf("schema file %s is not embedded", file);
  Result<std::vector<SchemaObject>> objects = ParseSchemaObjects(*data);
  if (!objects.ok()) return Errorf("reading schema file %s: %w", file, objects.error());
  std::lock_guard<std::mutex> lock(mu);
  parsed.emplace(std::string(file), *objects);
  return objects;
}

}  // namespace pluvo::repository
