// In-memory stand-ins for the media library and the document resources of the selected-asset
// tests: assets by id with their project, resources listed per project, a switch that makes
// listings fail, and the accounts each view was bound to.
//
//   auto media = std::make_shared<testing::FakeSelectionMedia>();
//   media->Add({.id = "a1", .kind = "image", .project_id = "p1"});
//   auto docs = std::make_shared<testing::FakeDocumentResources>();
//   docs->Add("p1", {.type = "character", .document_id = "d1", .section_id = "s1"});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/generation/selected/selection_sources.h"

namespace pluvo::service::generation::selected::testing {

class FakeSelectionMedia : public SelectionMediaAssets {
 public:
  void Add(MediaAsset asset) {
    std::lock_guard lock(state_->mu);
    state_->assets[asset.id] = std::move(asset);
  }
  void FailReads(Error err) {
    std::lock_guard lock(state_->mu);
    state_->fail = std::move(err);
  }
  std::vector<std::string> Accounts() const {
    std::lock_guard lock(state_->mu);
    return state_->accounts;
  }
  // (project, url, title) of every import asked for.
  std::vector<std::vector<std::string>> Imports() const {
    std::lock_guard lock(state_->mu);
    return state_->imports;
  }

  std::shared_ptr<SelectionMediaAssets> ForAccount(std::string_view account_id) const override {
    std::lock_guard lock(state_->mu);
    state_->accounts.emplace_back(account_id);
    return std::make_shared<FakeSelectionMedia>(*this);
  }
  Result<FoundMediaAsset> Get(std::string_view asset_id) const override {
    std::lock_guard lock(state_->mu);
    if (state_->fail) return state_->fail;
    auto it = state_->assets.find(std::string(asset_id));
    if (it == state_->assets.end()) return FoundMediaAsset{};
    return FoundMediaAsset{.asset = it->second, .found = true};
  }
  // As the facade for a project outside the database: an asset of another project is
  // refused.
  Result<FoundMediaAsset> GetForProject(std::string_view project_id,
                                        std::string_view asset_id) const override {
    PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset found, Get(asset_id));
    if (found.found && !found.asset.project_id.empty() && found.asset.project_id != project_id) {
      return Error("素材不属于当前项目");
    }
    return found;
  }
  // As the system's own facade: every import is refused.
  Result<MediaAsset> ImportReferenceURL(const Context&, std::string_view project_id,
                                        std::string_view url,
                                        std::string_view title) const override {
    std::lock_guard lock(state_->mu);
    state_->imports.push_back({std::string(project_id), std::string(url), std::string(title)});
    return domain::ErrAssetLibraryReadOnly;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, MediaAsset> assets;
    std::vector<std::string> accounts;
    std::vector<std::vector<std::string>> imports;
    Error fail;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeDocumentResources : public DocumentResourceSource {
 public:
  void Add(const std::string& project_id, documentrecords::WorkspaceDocumentResourceRecord r) {
    std::lock_guard lock(state_->mu);
    state_->resources[project_id].push_back(std::move(r));
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->resources.clear();
  }
  void FailListing(Error err) {
    std::lock_guard lock(state_->mu);
    state_->fail = std::move(err);
  }
  std::vector<std::string> Accounts() const {
    std::lock_guard lock(state_->mu);
    return state_->accounts;
  }

  std::shared_ptr<DocumentResourceSource> ForAccount(std::string_view account_id) const override {
    std::lock_guard lock(state_->mu);
    state_->accounts.emplace_back(account_id);
    return std::make_shared<FakeDocumentResources>(*this);
  }
  Result<documentrecords::WorkspaceDocumentResourcesResponse> ListWorkspaceDocumentResources(
      const Context&, std::string_view project_id) const override {
    std::lock_guard lock(state_->mu);
    if (state_->fail) return state_->fail;
    documentrecords::WorkspaceDocumentResourcesResponse out;
    out.project_id = std::string(project_id);
    auto it = state_->resources.find(out.project_id);
    if (it != state_->resources.end()) out.resources = it->second;
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<documentrecords::WorkspaceDocumentResourceRecord>> resources;
    std::vector<std::string> accounts;
    Error fail;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pluvo::service::generation::selected::testing
