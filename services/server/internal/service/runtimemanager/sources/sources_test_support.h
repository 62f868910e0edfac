// Test pieces for the download-source settings: a settings store in memory and a plug-in
// catalog directory whose section the tests choose, merged with the compiled root catalog.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"

namespace pluvo::service::runtimemanager::sources::testing {

class MemorySettingsStore final : public access::AppSettingStore {
 public:
  std::map<std::string, std::string, std::less<>> values;
  Error fail_reads;
  Error ClearAppSetting(std::string_view key) override {
    values.erase(std::string(key));
    return Error();
  }
  Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) override {
    if (fail_reads) return fail_reads;
    auto it = values.find(key);
    if (it == values.end()) return std::make_pair(std::string(), false);
    return std::make_pair(it->second, true);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return Error();
  }
};

inline void WriteSourceFixture(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A section "<id>" with one url-list field "cloneUrls" over the ComfyUI clone addresses,
// bound as repository addresses.
inline std::string CloneSection(std::string_view id, bool required) {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","label":"ComfyUI","groups":[{"id":"repo","label":"Repository","fields":[)"
         R"({"id":"cloneUrls","type":"url-list","label":"Clone","required":)" +
         (required ? "true" : "false") +
         R"(,"sourcePath":"sourceRepositories.comfyui.cloneUrls",)"
         R"("runtimeBinding":{"kind":"repository-urls"}}]}]})";
}

// The root catalog merged with the directories below dir.
inline std::shared_ptr<const catalog::Tree> MergedWithRoot(const std::string& dir) {
  auto root = catalog::FS();
  auto merged = catalog::Merge({*root, catalog::DirectoryTree(dir)});
  return merged.ok() ? *merged : nullptr;
}

}  // namespace pluvo::service::runtimemanager::sources::testing
