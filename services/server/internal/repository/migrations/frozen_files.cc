/*
 * Finds embedded files by name and parses them into schema objects, keeping each successful parse
 * in one map for the life of the process. The step-specific functions only fix a file name, so
 * they share that map and its errors.
 */
#include "services/server/internal/repository/migrations/frozen_files.h"

#include <map>
#include <mutex>
#include <string>

#include "packages/base/format.h"
#include "services/server/internal/repository/migrations/embedded.h"

namespace pluvo::repository::migrations {

std::optional<std::string_view> FrozenFile(std::string_view name) { return embedded::File(name); }

Result<std::vector<SchemaObject>> FrozenObjects(std::string_view name) {
  // The files never change, and every check after a step reads several of them.
  static std::mutex mu;
  static std::map<std::string, std::vector<SchemaObject>, std::less<>> parsed;
  {
    // The lock is not held while parsing, so two threads may parse the same file at once; emplace
    // then keeps the first result. Callers receive copies and may change them freely.
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = parsed.find(name); it != parsed.end()) return it->second;
  }
  std::optional<std::string_view> data = FrozenFile(name);
  // Failures are not stored, so a later call tries again.
  if (!data) return Errorf("frozen schema file %s is not embedded", name);
  Result<std::vector<SchemaObject>> objects = ParseSchemaObjects(*data);
  if (!objects.ok()) return Errorf("reading frozen schema file %s: %w", name, objects.error());
  std::lock_guard<std::mutex> lock(mu);
  parsed.emplace(std::string(name), *objects);
  return objects;
}

Result<std::vector<SchemaObject>> FeishuSchemaV10() {
  return FrozenObjects("testdata/schema-v10-feishu.json");
}

Result<std::vector<SchemaObject>> GenerationCostSchemaV13() {
  return FrozenObjects("testdata/generation-cost-v13.json");
}

Result<std::vector<SchemaObject>> LibrarySchema19() {
  return FrozenObjects("testdata/library-v19.json");
}

}  // namespace pluvo::repository::migrations
