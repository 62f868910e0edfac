/*
 * Guards one open catalog directory so that its reads run one at a time and never overlap with
 * closing it. Record and Snapshot hand their work to WithLock, which registers the call as a user,
 * takes the process mutex, then the catalog lock, and undoes these in reverse order. The user
 * count and the closed flag share lifetime_mu_, which lets Close turn away newcomers and wait for
 * the rest.
 */
#include "services/server/internal/service/assetcatalog/legacy/metadata.h"

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/catalogfiles/catalog_lock.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy {

namespace {
const Error kErrClosed = Sentinel("file already closed", ErrorKind::kUnavailable);
}  // namespace

Result<std::unique_ptr<Metadata>> Metadata::Open(const Context& ctx, std::string_view dir,
                                                 const domain::CatalogScope& scope) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_TRY(scope.Validate());
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, catalogfiles::OpenCatalogRoot(dir));
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Metadata> md(new Metadata(std::move(root), scope));
  // The root closes with md when the state cannot be read.
  PLUVO_TRY(md->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& r) {
    return metadata::State(r, md->scope_).error();
  }));
  return md;
}

// The closed check and the increment share one critical section, so Close cannot slip in between
// and miss this user.
Error Metadata::BeginUse() {
  std::lock_guard lock(lifetime_mu_);
  if (closed_) return kErrClosed;
  ++users_;
  return Error();
}

void Metadata::EndUse() {
  std::lock_guard lock(lifetime_mu_);
  // Notifying with the mutex held keeps a waiting Close from returning, and its caller from
  // destroying the object, before notify_all is done.
  if (--users_ == 0) idle_.notify_all();
}

Error Metadata::Close() {
  std::unique_lock lock(lifetime_mu_);
  if (closed_) return kErrClosed;
  closed_ = true;
  // closed_ is already set, so the count can only fall. The wait gives up lifetime_mu_, which
  // EndUse needs. Calling Close from inside an op would wait for itself forever.
  idle_.wait(lock, [&] { return users_ == 0; });
  // Nothing uses the root any more; dropping it closes its descriptor.
  ConfinedRoot gone = std::move(root_);
  (void)gone;
  return Error();
}

// op must not call back into WithLock, Record or Snapshot, because mu_ is not recursive.
Error Metadata::WithLock(const Context& ctx, bool read,
                         const std::function<Error(const ConfinedRoot&)>& op) {
  PLUVO_TRY(BeginUse());
  // Declared before the lock on mu_ so that it runs after mu_ is released; Close therefore cannot
  // finish while the mutex is still held.
  OnExit use_end([this] { EndUse(); });
  std::lock_guard lock(mu_);
  // The wait for mu_ can be long, so cancellation is checked again before the catalog lock is
  // tried.
  if (ctx.Done()) return ctx.Err();
  Result<catalogfiles::CatalogLock> catalog_lock =
      read ? catalogfiles::LockCatalogRootForRead(ctx, root_)
           : catalogfiles::LockCatalogRoot(root_);
  if (!catalog_lock.ok()) return catalog_lock.error();
  if (ctx.Done()) {
    catalog_lock->Release().Ignore();
    return ctx.Err();
  }
  Error err = op(root_);
  Error released = catalog_lock->Release();
  if (err && released) return Join(err, released);
  return err ? err : released;
}

Result<domain::CatalogRecord> Metadata::Record(const Context& ctx, std::string_view id) {
  domain::CatalogRecord record;
  PLUVO_TRY(WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    // The state is read again under the same lock as the record, so a state file that became
    // invalid after Open stops the read.
    PLUVO_TRY(metadata::State(root, scope_).error());
    return metadata::Record(root, scope_, id, &record);
  }));
  return record;
}

Result<metadata::Snapshot> Metadata::Snapshot(const Context& ctx) {
  metadata::Snapshot snap;
  PLUVO_TRY(WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_ASSIGN_OR_RETURN(snap, metadata::LoadSnapshot(ctx, root, scope_));
    return Error();
  }));
  return snap;
}

Error Metadata::Put(const Context&, const domain::CatalogChange&) {
  return domain::ErrAssetLibraryReadOnly;
}

}  // namespace pluvo::service::assetcatalog::legacy
