// The library's metadata queue: incomplete assets are marked pending once per process,
// then worked through in batches, each asset by a media processor that stores a new
// cover beside the content; the completion writes only while the row still waits.
#include <chrono>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/previewwork/previewwork.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog {
namespace {

using repository::assetcatalog::AssetModel;
using repository::assetcatalog::MetadataCompletion;

// Cover clean-up outlives a cancelled batch, so that no cover is left without its row.
constexpr auto kCoverRemoveTimeout = std::chrono::seconds(10);
// Twelve bytes print as 24 digits. PrepareStoredMetadata makes names with this count and
// QueueCover checks against it, so after a change covers of the old length are no longer
// recognised and stay in storage when replaced.
constexpr size_t kCoverRandomBytes = 12;

// Names the asset, not the cover file, so the address stays the same when the cover is replaced.
std::string CoverURL(std::string_view asset_id) {
  return "/api/v1/asset-catalog/assets/" + std::string(asset_id) + "/cover";
}

// Whether the object is a cover this queue wrote beside the content: "cover-", 24
// lowercase hexadecimal digits and ".jpg" in the content's directory. Rows carry any
// poster path, and only such a cover may go.
bool QueueCover(const domain::AssetObject& cover, const domain::AssetObject& content) {
  if (cover.backend != content.backend || cover.bucket != content.bucket) return false;
  if (filepath::Dir(cover.key) != filepath::Dir(content.key)) return false;
  const std::string base = filepath::Base(cover.key);
  constexpr std::string_view kPrefix = "cover-", kSuffix = ".jpg";
  // The length must be 6 + 24 + 4 = 34. Once it holds, prefix and suffix cannot overlap and the
  // loop below stays inside the name.
  if (base.size() != kPrefix.size() + 2 * kCoverRandomBytes + kSuffix.size() ||
      !strings::HasPrefix(base, kPrefix) || !strings::HasSuffix(base, kSuffix)) {
    return false;
  }
  for (size_t i = kPrefix.size(); i < kPrefix.size() + 2 * kCoverRandomBytes; ++i) {
    const char c = base[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The flag stays set when nobody is waiting, so the next WaitFor returns at once; several signals
// before that wait count as one.
void MetadataWake::Signal() {
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

// True means that the context has ended; a signal and an elapsed interval both give false, on
// which RunMetadataWorker starts another pass.
bool MetadataWake::WaitFor(const Context& ctx, std::chrono::milliseconds interval) {
  // Cancellation is not guarded by mu_. Without the lock here the notification could fall between
  // the waiter's test and its sleep, and the wait would last the whole interval.
  CancelRegistration wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, interval, [&] { return signalled_ || ctx.Done(); });
    // Consumed before the caller's pass begins, so a signal that arrives during the pass is kept
    // for the next wait.
    signalled_ = false;
  }
  // Called with mu_ released, because the callback needs that mutex itself.
  wake.Stop();
  return ctx.Done();
}

// An error here keeps RunMetadataWorker from processing anything; it calls again at its next pass.
Error Library::QueueIncompleteMetadata(const Context& ctx, int64_t palette_version) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, ScopeBound(ctx, "", false));
  return repo_.QueueIncompleteLibraryMetadata(ctx, scope.kind, scope.id, palette_version);
}

// Returns the number of rows taken, failed ones included; the worker calls again until it is 0.
// Each row must therefore be completed, as done or as failed, or the batch must end with an error,
// else the same rows would come back without a pause.
Result<int> Library::ProcessMetadata(const Context& ctx, int batch_size) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope library_scope, ScopeBound(ctx, "", false));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<AssetModel> rows,
      repo_.PendingLibraryMetadata(ctx, library_scope.kind, library_scope.id, batch_size));
  for (const AssetModel& row : rows) {
    if (ctx.Done()) return ctx.Err();
    const Context row_ctx =
        row.owner_account_id.empty() ? ctx : domain::WithAccount(ctx, row.owner_account_id);
    const Library bound = ForContext(row_ctx);
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.ScopeBound(row_ctx, "", false));
    if (row.scope != scope.Key()) {
      // A row that can never complete in its account's scope would stay first in the
      // queue for good: it fails, once, in the scope it names.
      Log().Warn("asset metadata processing failed",
                 {{"asset_id", row.id}, {"error", "catalog conflict: scope mismatch"}});
      // Splits at the first colon: "project:a:b" gives "project" and "a:b". Without a colon the
      // whole text is the kind and the id is empty.
      const size_t colon = row.scope.find(':');
      const std::string kind = row.scope.substr(0, colon);
      const std::string id = colon == std::string::npos ? "" : row.scope.substr(colon + 1);
      PLUVO_TRY(repo_.CompleteLibraryMetadata(ctx, kind, id, row.id, {}, "", "", true, std::nullopt)
                    .error());
      continue;
    }
    const Context work = platform::previewwork::Background(row_ctx);
    Result<PreparedMetadata> prepared = bound.PrepareStoredMetadata(work, row);
    // Tested before the result is looked at, so that an interruption is not recorded as a failure
    // of the asset. The row is left as it was, and a cover already stored is removed.
    if (ctx.Done()) {
      if (prepared.ok()) bound.RemoveCover(ctx, prepared->cover);
      return ctx.Err();
    }
    if (!prepared.ok()) {
      Log().Warn("asset metadata processing failed",
                 {{"asset_id", row.id}, {"error", prepared.error().Message()}});
    }
    // A failed preparation still goes to the completion, with empty facts and the failed flag, so
    // that the error is recorded on the row and the batch moves on.
    const bool failed = !prepared.ok();
    const PreparedMetadata none;
    const PreparedMetadata& facts = failed ? none : *prepared;
    Result<MetadataCompletion> done = bound.repo_.CompleteLibraryMetadata(
        row_ctx, scope.kind, scope.id, row.id, facts.info, facts.local_cover_path,
        failed ? "" : CoverURL(row.id), failed,
        failed ? std::nullopt : std::optional<domain::AssetObject>(facts.cover));
    if (!done.ok()) {
      if (!failed) bound.RemoveCover(ctx, facts.cover);
      return done.error();
    }
    if (failed) continue;
    // The row no longer waited, so it does not name the new cover.
    if (!done->written) {
      bound.RemoveCover(ctx, facts.cover);
    } else if (done->previous_cover && *done->previous_cover != facts.cover &&
               QueueCover(*done->previous_cover, facts.content)) {
      // The old cover goes only after the row has taken the new one. A poster such as
      // "a/poster.jpg" fails QueueCover and stays.
      bound.RemoveCover(ctx, *done->previous_cover);
    }
  }
  return static_cast<int>(rows.size());
}

Result<Library::PreparedMetadata> Library::PrepareStoredMetadata(const Context& ctx,
                                                                 const AssetModel& row) const {
  PLUVO_ASSIGN_OR_RETURN(StoredObject content, ObjectBound(ctx, "", row.id, false));
  std::shared_ptr<const MediaProcessor> processor = processor_;
  // Local content goes to the local processor even when another one is configured; other content
  // does so only when none is.
  if (content.object.backend == domain::kStorageLocal || !processor) {
    processor = std::make_shared<LocalProcessor>(
        content.object.backend == domain::kStorageLocal ? local_ : content.store, cover_,
        cover_scratch_dir_);
  }
  // A fresh name keeps the new cover from overwriting the one the row still points to, which must
  // survive if the completion is not written.
  PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(kCoverRandomBytes));
  // Content "a/b/clip.mp4" gets "a/b/cover-", the digits and ".jpg". QueueCover must accept this
  // form, so change the two together.
  const domain::AssetObject cover{content.object.backend, content.object.bucket,
                                  filepath::Dir(content.object.key) + "/cover-" + random + ".jpg"};
  PLUVO_ASSIGN_OR_RETURN(Processed processed,
                         processor->Process(ctx, {content.object, row.kind}, cover));
  PreparedMetadata out;
  out.info = std::move(processed.info);
  out.cover = processed.cover;
  out.content = content.object;
  // Covers on other backends leave the path empty.
  if (processed.cover.backend == domain::kStorageLocal) out.local_cover_path = processed.cover.key;
  return out;
}

void Library::RemoveCover(const Context& ctx, const domain::AssetObject& cover) const {
  std::shared_ptr<const assetstorage::AssetStorage> store;
  if (cover.backend == domain::kStorageLocal) {
    store = local_;
  } else if (cover.backend == storage_->Backend()) {
    store = storage_;
  } else {
    // No store at hand serves this backend, so the object is left alone.
    return;
  }
  // ProcessMetadata also calls this after its context has ended; a plain child context would be
  // cancelled from the start.
  auto [remove_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kCoverRemoveTimeout);
  // A failure is only logged, so it never changes the outcome of the batch.
  if (Error err = store->Remove(remove_ctx, cover)) {
    Log().Warn("asset cover removal failed", {{"key", cover.key}, {"error", err.Message()}});
  }
  cancel();
}

}  // namespace pluvo::service::assetcatalog
