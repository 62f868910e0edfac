// Test doubles of the media library and the project reference assets: records by id, data
// URIs of the content each was given, and a count of content reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/format.h"
#include "services/server/internal/service/generation/inputs/reference_sources.h"

namespace pluvo::service::generation::inputs::testing {

// Put files the record and its content under the same id in two maps; Get reads the first and
// DataURIValue the second, so a record passed to DataURIValue matters only for its id and mime
// type. The public counters let a test assert how often content was read and which project was
// asked for.
class FakeMediaLibrary : public ProjectScopedMediaReferenceSource {
 public:
  void Put(ReferenceMediaAsset asset, std::string content = "bytes") {
    // Stored before the record is moved from in the next statement, while asset.id is still
    // intact.
    contents_[asset.id] = std::move(content);
    assets_[asset.id] = std::move(asset);
  }
  Result<std::string> DataURIValue(const ReferenceMediaAsset& asset) override {
    // Counted ahead of the lookup, so a read that fails with "no content" counts too.
    ++reads;
    auto it = contents_.find(asset.id);
    if (it == contents_.end()) return Error("no content");
    // With an empty mime type and the default content "bytes", the result is
    // "data:application/octet-stream;base64,Ynl0ZXM=".
    const std::string type = asset.mime_type.empty() ? "application/octet-stream" : asset.mime_type;
    return "data:" + type + ";base64," + EncodeBase64(it->second);
  }
  Result<FoundAsset<ReferenceMediaAsset>> Get(std::string_view id) override {
    auto it = assets_.find(std::string(id));
    // An unknown id is a successful result with found false, not an Error; callers must check
    // both.
    if (it == assets_.end()) return FoundAsset<ReferenceMediaAsset>{};
    return FoundAsset<ReferenceMediaAsset>{it->second, true};
  }
  Result<FoundAsset<ReferenceMediaAsset>> GetForProject(std::string_view project_id,
                                                        std::string_view id) override {
    ++project_lookups;
    last_project = std::string(project_id);
    // The project id is recorded but not compared with the asset's project_id.
    return Get(id);
  }

  int reads = 0;
  int project_lookups = 0;
  std::string last_project;

 private:
  std::map<std::string, ReferenceMediaAsset> assets_;
  std::map<std::string, std::string> contents_;
};

class FakeProjectAssets : public ProjectReferenceSource {
 public:
  // Keyed by project and id together, so equal ids in two projects stay separate records.
  void Put(ReferenceProjectAsset asset) { assets_[{asset.project_id, asset.id}] = asset; }
  Result<std::string> DataURIValue(const ReferenceProjectAsset& asset) override {
    // Built from the id alone, without a lookup: "r1" encodes "project:r1" as "cHJvamVjdDpyMQ==",
    // whatever the asset's kind.
    return "data:image/png;base64," + EncodeBase64("project:" + asset.id);
  }
  Result<FoundAsset<ReferenceProjectAsset>> Get(std::string_view project_id,
                                                std::string_view id) override {
    auto it = assets_.find({std::string(project_id), std::string(id)});
    if (it == assets_.end()) return FoundAsset<ReferenceProjectAsset>{};
    return FoundAsset<ReferenceProjectAsset>{it->second, true};
  }

 private:
  std::map<std::pair<std::string, std::string>, ReferenceProjectAsset> assets_;
};

}  // namespace pluvo::service::generation::inputs::testing
