// The catalog manager: at most one open file catalog per older project, opened on first
// use and handed to every caller, fenced while the project lifecycle moves the project's
// directory, and closed at shutdown.
//
//   auto manager = std::make_shared<Manager>(location, projection);
//   lifecycle.SetProjectAssetSuspender(
//       [manager](std::string_view id) { return manager->SuspendProject(id); });
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, manager->Resolve(ctx, "p1"));
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"

namespace pluvo::service::assetcatalog::legacy {

// Where a project's file catalog lives and which scope it must carry; fails for unknown,
// trashed and database-managed projects (WorkspaceScopeLocation gives the workspace's).
using ScopeLocation = ScopeLocator;

// What the plug-in tool host and the agents' attachment handling use to reach a project's
// file catalog.
class ScopeResolver {
 public:
  virtual ~ScopeResolver() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Service>> Resolve(const Context& ctx,
                                                                 std::string_view project_id) = 0;
};

// What Prepare hands back beside the service; nothing fills it yet.
struct RebuildReport {
  int records = 0;
  int folders = 0;
  int links = 0;
  std::vector<metadata::Issue> issues;
  std::vector<domain::CatalogLink> unresolved_links;
};

class Manager : public ScopeResolver {
 public:
  using ResumeFunc = std::function<void()>;

  Manager(ScopeLocation location, std::shared_ptr<Projection> projection)
      : location_(std::move(location)), projection_(std::move(projection)) {}
  ~Manager() override;

  // The project's open catalog, opened on first use: "catalog conflict" while the project
  // is suspended or when it now maps to another scope, "asset catalog closed" after Close,
  // "opening catalog: ..." when it cannot be opened.
  [[nodiscard]] Result<std::shared_ptr<Service>> Prepare(const Context& ctx,
                                                         std::string_view project_id,
                                                         RebuildReport* report = nullptr);
  [[nodiscard]] Result<std::shared_ptr<Service>> Resolve(const Context& ctx,
                                                         std::string_view project_id) override;
  [[nodiscard]] Result<std::shared_ptr<Service>> Loaded(const Context& ctx,
                                                        std::string_view project_id);

  // Closes the project's open catalog and keeps it closed until the returned function
  // runs (once, however often it is called). A project is suspended once at a time.
  [[nodiscard]] Result<ResumeFunc> SuspendProject(std::string_view project_id);

  // Closes every open catalog, after lifting suspensions wait; all failures joined.
  [[nodiscard]] Error Close();

 private:
  // Held across threads: a suspension is lifted by whoever runs the resume function.
  class Gate {
   public:
    void Lock();
    void Unlock();

   private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
  };
  struct Entry {
    Gate gate;
    std::shared_ptr<Service> service;  // guarded by gate
    RebuildReport report;
  };

  Entry* EntryLocked(const std::string& project_id);
  Result<std::shared_ptr<Service>> OpenLocked(const Context& ctx, const std::string& project_id,
                                              Entry* entry);

  const ScopeLocation location_;
  const std::shared_ptr<Projection> projection_;

  std::mutex mu_;  // guards entries_, suspended_ and closed_; taken after an entry's gate
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  std::set<std::string, std::less<>> suspended_;
  bool closed_ = false;
};

}  // namespace pluvo::service::assetcatalog::legacy
