// In-memory stand-ins for what the asset library gives the task store, for tests: a media
// facade that links known assets into projects and records every call, and a per-project
// catalog that keeps the links it is given by id.
//
//   auto media = std::make_shared<MemoryMedia>();
//   media->AddAsset({.id = "a1", .url = "/api/v1/media-assets/a1/content"});
//   auto catalog = std::make_shared<MemoryCatalog>(domain::CatalogScope{"project", "p1"});
//   store.SetCatalogServices(ResolverFor({{"p1", catalog}}), media);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::service::generation::tasks::testing {

// All data sits in one State behind a shared pointer, so a copy of this object is another handle
// on the same assets, hook and recorded calls. Methods lock that state's mutex, which is not
// recursive.
class MemoryMedia : public Media {
 public:
  // One successful lookup in EnsureProjectLocalAsset. operation_id is empty when the caller passes
  // a default request, as LocalizeDatabaseTask does.
  struct Call {
    std::string project_id;
    std::string asset_id;
    std::string operation_id;
  };

  // Adding an asset under an id already present replaces it.
  void AddAsset(MediaAsset asset) {
    std::lock_guard lock(state_->mu);
    state_->assets[asset.id] = std::move(asset);
  }
  // Maps the reference id found in a project URL to an asset id, for ProjectReferencePhysicalID.
  // The asset itself has to be added separately with AddAsset.
  void AddProjectReference(std::string reference_id, std::string asset_id) {
    std::lock_guard lock(state_->mu);
    state_->references[std::move(reference_id)] = std::move(asset_id);
  }
  // Runs on every successful link into a project, for instance to add the library row.
  void OnEnsure(std::function<Error(const std::string& project, const std::string& asset)> hook) {
    std::lock_guard lock(state_->mu);
    state_->on_ensure = std::move(hook);
  }
  // Returns a snapshot in call order; calls made later do not show up in it. Calls for unknown
  // assets are absent, as they fail before being recorded.
  std::vector<Call> Ensured() const {
    std::lock_guard lock(state_->mu);
    return state_->ensured;
  }
  std::vector<std::string> Accounts() const {
    std::lock_guard lock(state_->mu);
    return state_->accounts;
  }

  // Records the account and returns a handle on the same state, so a test can inspect the original
  // object for calls made through the account's facade. The account does not restrict which assets
  // are found.
  std::shared_ptr<Media> ForAccount(std::string_view account_id) const override {
    std::lock_guard lock(state_->mu);
    state_->accounts.emplace_back(account_id);
    return std::make_shared<MemoryMedia>(*this);
  }

  // Returns the asset exactly as it was added, with the same id, so the "copy" of a1 is a1 again.
  // An unknown id fails with the not-found error.
  Result<MediaAsset> EnsureProjectLocalAsset(const Context&, std::string_view project_id,
                                             std::string_view asset_id,
                                             const ProjectAssetCopyRequest& request) override {
    std::function<Error(const std::string&, const std::string&)> hook;
    MediaAsset asset;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->assets.find(std::string(asset_id));
      if (it == state_->assets.end()) return domain::ErrCatalogRecordNotFound;
      asset = it->second;
      // Recorded before the hook runs, so the call stays listed even when the hook then fails.
      state_->ensured.push_back(
          {std::string(project_id), std::string(asset_id), request.operation_id});
      hook = state_->on_ensure;
    }
    // The hook runs on a copy and after the lock is released, which lets it call back into this
    // object, for instance AddAsset, without deadlocking.
    if (hook) PLUVO_TRY(hook(std::string(project_id), std::string(asset_id)));
    return asset;
  }

  // As the system's own facade: every import is refused.
  Result<MediaAsset> ImportReferenceURL(const Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return domain::ErrAssetLibraryReadOnly;
  }

  // The project is not checked: a reference id resolves the same way for every project.
  Result<std::string> ProjectReferencePhysicalID(const Context&, std::string_view,
                                                 std::string_view reference_id) override {
    std::lock_guard lock(state_->mu);
    auto it = state_->references.find(std::string(reference_id));
    if (it == state_->references.end()) return domain::ErrCatalogRecordNotFound;
    return it->second;
  }

 private:
  // Kept apart from MemoryMedia because a mutex cannot be copied, while ForAccount needs to copy
  // the facade.
  struct State {
    std::mutex mu;
    std::map<std::string, MediaAsset> assets;
    std::map<std::string, std::string> references;
    std::vector<Call> ensured;
    std::vector<std::string> accounts;
    std::function<Error(const std::string&, const std::string&)> on_ensure;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A project catalog that accepts link writes; links are kept by id, a link replacement
// marks the owner's links of that kind removed before writing the new ones.
class MemoryCatalog : public CatalogService {
 public:
  explicit MemoryCatalog(domain::CatalogScope scope) : scope_(std::move(scope)) {}

  void AddRecord(domain::CatalogRecord record) {
    std::lock_guard lock(mu_);
    records_[record.id] = std::move(record);
  }
  // Makes every later link write fail with err (none: accept again).
  void FailWrites(Error err) {
    // While an error is set, writes store no links and record no operation; reads go on working.
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  std::map<std::string, domain::CatalogLink> Links() const {
    std::lock_guard lock(mu_);
    return links_;
  }
  // Ids of the link writes that succeeded, in order. One ReplaceLinks adds a single entry, because
  // it ends in one WriteLinks.
  std::vector<std::string> Operations() const {
    std::lock_guard lock(mu_);
    return operations_;
  }
  // The owner's links without the removed ones, in link id order and not in slot order.
  std::vector<domain::CatalogLink> Live(std::string_view kind, std::string_view owner) const {
    std::lock_guard lock(mu_);
    std::vector<domain::CatalogLink> out;
    for (const auto& [id, link] : links_) {
      if (link.kind == kind && link.owner_id == owner && !link.removed) out.push_back(link);
    }
    return out;
  }

  // Needs no lock: the scope is set by the constructor and not changed afterwards.
  domain::CatalogScope Scope() const override { return scope_; }

  // Removed links are included, so callers must test the flag themselves, as LocalizeCatalogTask
  // does.
  Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context&, std::string_view kind,
                                                      std::string_view owner) override {
    std::lock_guard lock(mu_);
    std::vector<domain::CatalogLink> out;
    for (const auto& [id, link] : links_) {
      if (link.kind == kind && link.owner_id == owner) out.push_back(link);
    }
    return out;
  }

  Result<domain::CatalogRecord> Read(const Context&, std::string_view asset_id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(std::string(asset_id));
    if (it == records_.end()) return domain::ErrCatalogRecordNotFound;
    return it->second;
  }

  // A record that exists but is not ready gives the same error as a missing one, whereas Read
  // returns it whatever its status.
  Result<std::string> ContentPath(const Context&, std::string_view asset_id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(std::string(asset_id));
    if (it == records_.end() || it->second.status != domain::kCatalogStatusReady) {
      return domain::ErrCatalogRecordNotFound;
    }
    return "/catalog/" + it->second.id;
  }

  // All or nothing: every link is checked before the first is stored, so one bad id leaves the
  // catalog and the list of operations unchanged.
  Error WriteLinks(const Context&, std::string_view operation_id,
                   const std::vector<domain::CatalogLink>& links) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    for (const domain::CatalogLink& link : links) {
      // The id must be the one derived from scope, kind, owner and slot. That gives each slot a
      // single entry in the map, and writing the slot again overwrites it.
      if (link.id !=
          domain::CatalogUseID(scope_.kind, scope_.id, link.kind, link.owner_id, link.slot_index)) {
        return Errorf("%w: link id", domain::ErrInvalidCatalogData);
      }
    }
    for (const domain::CatalogLink& link : links) links_[link.id] = link;
    operations_.emplace_back(operation_id);
    return Error();
  }

  // Builds one batch, the owner's present links marked removed followed by the new ones, and hands
  // it to WriteLinks. With slots 0 and 1 stored and only slot 0 given, the result is slot 0 live
  // with its new content and slot 1 still present but removed.
  Error ReplaceLinks(const Context& ctx, std::string_view operation_id, std::string_view kind,
                     std::string_view owner,
                     const std::vector<domain::CatalogLink>& links) override {
    std::vector<domain::CatalogLink> all;
    {
      // The lock covers only the reading. It has to be released before WriteLinks, which takes the
      // same non-recursive mutex.
      std::lock_guard lock(mu_);
      for (const auto& [id, link] : links_) {
        if (link.kind == kind && link.owner_id == owner) {
          all.push_back(link);
          all.back().removed = true;
        }
      }
    }
    // New links go after the removed ones because a reused slot has the same id and the later
    // entry wins. Ids are computed here, so callers need not fill them in.
    for (domain::CatalogLink link : links) {
      link.id =
          domain::CatalogUseID(scope_.kind, scope_.id, link.kind, link.owner_id, link.slot_index);
      all.push_back(std::move(link));
    }
    return WriteLinks(ctx, operation_id, all);
  }

 private:
  domain::CatalogScope scope_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, domain::CatalogRecord> records_;
  std::map<std::string, domain::CatalogLink> links_;
  std::vector<std::string> operations_;
  Error fail_;
};

// A resolver that yields the given catalogs and none for every other project.
inline ScopeResolver ResolverFor(std::map<std::string, std::shared_ptr<MemoryCatalog>> catalogs) {
  // The map holds shared pointers, so the catalogs a test keeps are the very ones the resolver
  // hands out.
  return
      [catalogs = std::move(catalogs)](
          const Context& ctx, std::string_view project) -> Result<std::shared_ptr<CatalogService>> {
        if (Error err = ctx.Err()) return err;
        auto it = catalogs.find(std::string(project));
        // An unknown project is a success holding a null pointer, not an error;
        // LocalizeCatalogTask takes that as a project without a catalog.
        if (it == catalogs.end()) return std::shared_ptr<CatalogService>();
        return std::shared_ptr<CatalogService>(it->second);
      };
}

}  // namespace pluvo::service::generation::tasks::testing
