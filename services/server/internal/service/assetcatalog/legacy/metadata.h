// One open metadata directory of an older file catalog: every operation runs one at a
// time in this process and under the advisory catalog lock against other processes. The
// file catalog is read-only; Put always refuses.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Metadata> md, Metadata::Open(ctx, dir, scope));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord r, md->Record(ctx, "asset-1"));
//   PLUVO_TRY(md->Close());
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_operation.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"

namespace pluvo::service::assetcatalog::legacy {

class Metadata {
 public:
  // Opens dir for scope and reads its state under the lock: a catalog without a valid
  // state file of that scope cannot be opened.
  [[nodiscard]] static Result<std::unique_ptr<Metadata>> Open(const Context& ctx,
                                                              std::string_view dir,
                                                              const domain::CatalogScope& scope);

  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  const domain::CatalogScope& Scope() const { return scope_; }

  // Refuses new operations ("file already closed"), waits for running ones, then closes
  // the directory.
  [[nodiscard]] Error Close();

  // Runs op with the catalog locked. Readers (read) wait up to a second for a busy lock;
  // everyone else fails at once. op's error comes first when the release fails too.
  [[nodiscard]] Error WithLock(const Context& ctx, bool read,
                               const std::function<Error(const ConfinedRoot&)>& op);

  [[nodiscard]] Result<domain::CatalogRecord> Record(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<metadata::Snapshot> Snapshot(const Context& ctx);
  // Always "素材库当前为只读".
  [[nodiscard]] Error Put(const Context& ctx, const domain::CatalogChange& change);

 private:
  Metadata(ConfinedRoot root, domain::CatalogScope scope)
      : root_(std::move(root)), scope_(std::move(scope)) {}

  [[nodiscard]] Error BeginUse();
  void EndUse();

  std::mutex mu_;  // one operation at a time; taken after lifetime_mu_ is left
  ConfinedRoot root_;
  const domain::CatalogScope scope_;

  std::mutex lifetime_mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int users_ = 0;
};

}  // namespace pluvo::service::assetcatalog::legacy
