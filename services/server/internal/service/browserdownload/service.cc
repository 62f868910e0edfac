/*
 * Accepts the two halves of a hand-over, keeps them in the journal and answers the list, retry and
 * delete requests. Each change follows one path: copy state_ under mu_, edit the copy, and let
 * SaveLocked prune it, write it and only then adopt it, so a failed save leaves memory unchanged.
 * active_ holds the ids being received or imported; a Reception claims its id in BeginReceive and
 * gives it back in its destructor. Work that may make an entry ready ends in Wake, which rouses
 * the import loop.
 */
#include "services/server/internal/service/browserdownload/service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/filename.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"
#include "services/server/internal/service/browserdownload/validity.h"

namespace pluvo::service::browserdownload {
namespace {

// The first rule a loaded journal breaks, as ErrInvalidBrowserTransfer.
Error ValidateJournal(const BrowserTransferJournal& journal) {
  auto invalid = [](std::string_view what, std::string_view id) {
    return Errorf("%w: %s %q", ErrInvalidBrowserTransfer, what, id);
  };
  if (!journal.last_project_id.empty() &&
      !domain::ValidExternalProjectID(journal.last_project_id)) {
    return invalid("last project id", journal.last_project_id);
  }
  for (const auto& [id, entry] : journal.entries) {
    // One bad entry refuses the whole journal, since Open passes the error on instead of skipping
    // the entry.
    if (!ValidTransferID(id)) return invalid("entry id", id);
    if (const auto& t = entry.transfer) {
      const bool hex =
          entry.sha256.size() == 64 &&
          std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
          });
      if (t->id != id || t->size < 1 || t->size > kMaxTransferBytes || !hex ||
          !ValidSourceURL(entry.source_url) || t->filename.empty() ||
          platform::fsutil::SafeFilename(t->filename) != t->filename) {
        return invalid("transfer", id);
      }
    }
    if (const auto& d = entry.download) {
      const bool status = d->status == kStatusPending || d->status == kStatusImporting ||
                          d->status == kStatusCompleted || d->status == kStatusFailed;
      // Completed needs both the transfer and an asset id; a pending download without bytes is
      // valid, because Prepare may come first.
      if (d->id != id || !ValidTarget(d->project_id, d->target) ||
          (!d->project_id.empty() && !domain::ValidExternalProjectID(d->project_id)) || !status ||
          (d->status == kStatusCompleted && (!entry.transfer || d->asset_id.empty()))) {
        return invalid("download", id);
      }
    }
  }
  return Error();
}

// A byte limit as the refusal states it: whole GiB when it is one, else whole MiB.
std::string LimitText(int64_t bytes) {
  // 2 GiB reads as "2 GiB" and 1.5 GiB as "1536 MiB"; a size between whole MiB is rounded down by
  // the shift.
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes % kGiB == 0) return Sprintf("%d GiB", bytes / kGiB);
  return Sprintf("%d MiB", bytes >> 20);
}

// Finished entries need no blob and may be pruned. A failed one is not finished, as Retry still
// needs its bytes.
bool Finished(const BrowserTransferEntry& entry) {
  return entry.deleted || (entry.download && entry.download->status == kStatusCompleted);
}

}  // namespace

// Encodes once, then estimates the size as entries go, and encodes again at the end so that the
// answer rests on a real length.
Result<BrowserTransferJournal> PruneJournal(BrowserTransferJournal journal, const Time& now,
                                            int64_t max_bytes) {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeJournal(journal));
  int64_t size = static_cast<int64_t>(encoded.size());
  if (size <= max_bytes) return journal;
  // A tombstone keeps no time of its own: it counts as older than any dated record.
  const Time cutoff = now.Add(-std::chrono::hours(24));
  std::vector<std::pair<Time, std::string>> old;
  for (const auto& [id, entry] : journal.entries) {
    if (!Finished(entry)) continue;
    Time changed;
    if (entry.download) {
      Result<Time> t = ParseRFC3339(entry.download->updated_at);
      // An unreadable time leaves changed at zero, which sorts first and counts as old.
      if (t.ok()) changed = *t;
    }
    if (changed.IsZero() || changed.Before(cutoff)) old.emplace_back(changed, id);
  }
  std::sort(old.begin(), old.end());
  for (const auto& [changed, id] : old) {
    if (size <= max_bytes) break;
    auto it = journal.entries.find(id);
    // A 200-byte entry under a 36-character id lowers size by 240: 200 + 36 + 4.
    PLUVO_ASSIGN_OR_RETURN(std::string entry, json::MarshalChecked(it->second));
    // The entry's key in quotes, the colon and the comma beside it.
    size -= static_cast<int64_t>(entry.size() + id.size() + 4);
    journal.entries.erase(it);
  }
  PLUVO_ASSIGN_OR_RETURN(encoded, EncodeJournal(journal));
  if (static_cast<int64_t>(encoded.size()) > max_bytes) return ErrTransferHistoryFull;
  return journal;
}

// Loading and validating come before the clean-up, so a journal that is refused stops Open before
// SweepTemporaries or RemoveFile runs.
Result<std::unique_ptr<Service>> Service::Open(const std::string& dir,
                                               std::shared_ptr<const Importer> importer,
                                               ProjectValidator validate_project,
                                               ServiceOptions options) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<BrowserTransfers> store, OpenBrowserTransfers(dir));
  Result<BrowserTransferJournal> journal = store->Load();
  Error invalid = journal.ok() ? ValidateJournal(*journal) : journal.error();
  if (invalid) return Errorf("loading browser transfers: %w", invalid);
  // A body staged by a process that was killed would otherwise stay for ever.
  store->SweepTemporaries();
  for (const auto& [id, entry] : journal->entries) {
    if (!Finished(entry)) continue;
    if (Error err = store->RemoveFile(id); err) {
      Log().Warn("cleaning completed browser transfer", {{"id", id}, {"error", err.Message()}});
    }
  }
  if (!options.now) options.now = [] { return Time::Now(); };
  return std::unique_ptr<Service>(new Service(std::move(store), std::move(journal).value(),
                                              std::move(importer), std::move(validate_project),
                                              std::move(options)));
}

Service::Service(std::unique_ptr<BrowserTransfers> store, BrowserTransferJournal state,
                 std::shared_ptr<const Importer> importer, ProjectValidator validate_project,
                 ServiceOptions options)
    : store_(std::move(store)),
      importer_(std::move(importer)),
      validate_project_(std::move(validate_project)),
      options_(std::move(options)),
      state_(std::move(state)) {}

// Takes mu_ because Prepare and the import loop copy the hooks under the same lock and may already
// be running.
void Service::SetTargetHooks(TargetValidator validate, TargetAttacher attach) {
  std::lock_guard lock(mu_);
  validate_target_ = std::move(validate);
  attach_target_ = std::move(attach);
}

Error Service::Close() { return Error(); }

std::string Service::NowText() const { return FormatRFC3339Nano(options_.now()); }

// On an error the caller's change has not happened. On success pruning may also have dropped old
// finished entries of other ids, and references or iterators into the former state_ are dead.
Error Service::SaveLocked(BrowserTransferJournal next) {
  PLUVO_ASSIGN_OR_RETURN(next, PruneJournal(std::move(next), options_.now(), kMaxJournalBytes));
  PLUVO_TRY(store_->Save(next));
  state_ = std::move(next);
  return Error();
}

// Sets the flag under the lock, so a wake sent while the loop is busy is seen at its next wait.
// Callers may hold mu_, so code holding wake_mu_ must not take mu_, or the two could deadlock.
void Service::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

// Checks the input and destination first, then decides under the lock. Repeating a request with
// the same project and target answers the existing download whatever its status; another
// destination conflicts.
Result<BrowserDownload> Service::Prepare(const Context& ctx, std::string_view id,
                                         std::string_view project_id,
                                         const std::optional<BrowserImportTarget>& target) {
  if (!ValidTransferID(id) || strings::TrimSpaceCopy(project_id) != project_id ||
      (!project_id.empty() && !domain::ValidExternalProjectID(project_id))) {
    return ErrInvalidBrowserTransfer;
  }
  if (!project_id.empty() && validate_project_) PLUVO_TRY(validate_project_(ctx, project_id));
  if (!ValidTarget(project_id, target)) return ErrInvalidBrowserTransfer;
  if (target) {
    TargetValidator validate;
    {
      std::lock_guard lock(mu_);
      // Both hooks are needed up front: a target accepted without an attacher would fail only
      // after the asset was saved. The validator is copied so that it can run with mu_ released.
      if (!validate_target_ || !attach_target_) return ErrInvalidBrowserTransfer;
      validate = validate_target_;
    }
    PLUVO_TRY(validate(ctx, project_id, *target));
  }
  std::lock_guard lock(mu_);
  BrowserTransferEntry entry;
  if (auto it = state_.entries.find(std::string(id)); it != state_.entries.end())
    entry = it->second;
  if (entry.deleted) return ErrBrowserTransferNotFound;
  if (entry.download) {
    if (entry.download->project_id == project_id && entry.download->target == target) {
      return *entry.download;
    }
    return ErrBrowserTransferActive;
  }
  const std::string now = NowText();
  BrowserDownload download{.target = target,
                           .id = std::string(id),
                           .project_id = std::string(project_id),
                           .filename = entry.transfer ? entry.transfer->filename : "",
                           .status = std::string(kStatusPending),
                           .created_at = now,
                           .updated_at = now};
  BrowserTransferJournal next = state_;
  next.last_project_id = std::string(project_id);
  entry.download = download;
  next.entries[std::string(id)] = std::move(entry);
  PLUVO_TRY(SaveLocked(std::move(next)));
  Wake();
  return download;
}

// Frees the id before waking the loop. Until then ImportNext skips it, which is why CommitReceive
// does not wake the loop itself.
void Service::FinishReception(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) active_.erase(it);
  }
  Wake();
}

Reception::Reception(Service* service, std::string_view id) : service_(service), id_(id) {}

// Drops an unpublished staging file before giving the id back. Giving it back takes mu_, so a
// claimed reception must not be destroyed by a thread that holds it, and the service must outlive
// the reception.
Reception::~Reception() {
  // The spool's threads end and a nameless staging file vanishes with the spool.
  spool_.reset();
  if (!published_ && !staging_name_.empty()) service_->DropStaging(staging_name_);
  if (claimed_) service_->FinishReception(id_);
}

Error Reception::Write(std::string_view bytes) {
  // One byte past the limit is kept, so that the commit can tell an over-long body.
  const int64_t room = std::max<int64_t>(0, kMaxTransferBytes + 1 - size_);
  // Counts the whole piece, after room was taken from the old size: with 10 bytes left to the
  // limit, a 100-byte piece has 11 bytes stored while size_ grows by 100.
  size_ += static_cast<int64_t>(bytes.size());
  if (!spool_) return Error();
  bytes = bytes.substr(0, static_cast<size_t>(std::min<int64_t>(room, bytes.size())));
  return bytes.empty() ? Error() : spool_->Write(bytes);
}

void Service::DropStaging(const std::string& name) const { store_->RemoveTemporary(name); }

// The claim is made under mu_, so of two uploads at once for one id only the first gets it; the
// other is returned unclaimed and without a spool. If the staging file cannot be made, the
// reception's destructor frees the claim.
Result<std::unique_ptr<Reception>> Service::BeginReceive(std::string_view id) {
  std::unique_ptr<Reception> reception(new Reception(this, id));
  if (!ValidTransferID(id)) return reception;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.entries.find(std::string(id));
        it != state_.entries.end() && it->second.deleted) {
      return reception;
    }
    if (active_.count(id) != 0) return reception;
    active_.emplace(id);
    reception->claimed_ = true;
  }
  PLUVO_ASSIGN_OR_RETURN(TransferStaging staging, store_->NewStaging());
  reception->staging_name_ = staging.name;
  const bool nameless = staging.name.empty();
  PLUVO_ASSIGN_OR_RETURN(reception->spool_,
                         assetcatalog::UploadSpool::New(assetstorage::StagedFile(
                             std::move(staging.fd), nameless, /*write_ahead=*/true)));
  return reception;
}

Result<DesktopTransfer> Service::CommitReceive(Reception& reception, std::string_view filename,
                                               std::string_view mime_type,
                                               std::string_view source_url) {
  const std::string_view id = reception.id_;
  const std::string name = platform::fsutil::SafeFilename(filename);
  const std::string type = platform::fsutil::NormalizeMIMEType(mime_type);
  if (!ValidTransferID(id) || name.empty() || name.size() > 255 || !ValidSourceURL(source_url)) {
    return ErrInvalidBrowserTransfer;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.entries.find(std::string(id));
        it != state_.entries.end() && it->second.deleted) {
      return ErrBrowserTransferNotFound;
    }
  }
  // Reached unclaimed when the id was busy at BeginReceive; published_ bars a second commit of the
  // same reception.
  if (!reception.claimed_ || reception.published_) return ErrBrowserTransferActive;
  if (reception.size_ == 0 || reception.size_ > kMaxTransferBytes) {
    return Errorf("%w: 文件不能为空且不能超过 %s。", ErrInvalidBrowserTransfer,
                  LimitText(kMaxTransferBytes));
  }
  assetcatalog::UploadSpool& spool = *reception.spool_;
  PLUVO_TRY(spool.Finish());
  // Flushed before the lock: most of it went to disk while the body arrived.
  const int fd = spool.file().fd();
  if (::fsync(fd) != 0) return SysError("sync", "browser transfer file", errno);

  DesktopTransfer transfer{
      .id = std::string(id), .filename = name, .mime_type = type, .size = reception.size_};
  std::lock_guard lock(mu_);
  BrowserTransferEntry entry;
  // Read under this lock, as Prepare does not look at active_ and may have added a download while
  // the bytes came in.
  if (auto it = state_.entries.find(std::string(id)); it != state_.entries.end())
    entry = it->second;
  if (entry.transfer) {
    // A repeated upload of the same file answers the stored record; its staging file goes with the
    // reception.
    if (*entry.transfer == transfer && entry.sha256 == spool.sha256_hex() &&
        entry.source_url == source_url) {
      return *entry.transfer;
    }
    return ErrBrowserTransferActive;
  }
  // The blob is put in place before the journal names it; in the other order a crash in between
  // would leave an entry without bytes.
  PLUVO_TRY(store_->PublishStaged(fd, reception.staging_name_, id));
  reception.published_ = true;
  // A download prepared before the bytes arrived has no filename yet; this fills it.
  if (entry.download) entry.download->filename = name;
  entry.transfer = transfer;
  entry.source_url = std::string(source_url);
  entry.sha256 = spool.sha256_hex();
  BrowserTransferJournal next = state_;
  next.entries[std::string(id)] = std::move(entry);
  PLUVO_TRY(SaveLocked(std::move(next)));
  return transfer;
}

// Pending and failed records are set to pending and saved; completed, importing or claimed ones
// are answered unchanged. A download whose bytes are missing is accepted too, but waits until they
// arrive.
Result<BrowserDownload> Service::Retry(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = state_.entries.find(std::string(id));
  if (it == state_.entries.end() || it->second.deleted || !it->second.download) {
    return ErrBrowserTransferNotFound;
  }
  const BrowserDownload& current = *it->second.download;
  if (current.status == kStatusCompleted || current.status == kStatusImporting ||
      active_.count(id) != 0) {
    return current;
  }
  BrowserDownload download = current;
  download.status = std::string(kStatusPending);
  download.error.clear();
  download.updated_at = NowText();
  BrowserTransferJournal next = state_;
  next.entries[std::string(id)].download = download;
  PLUVO_TRY(SaveLocked(std::move(next)));
  Wake();
  return download;
}

// An id not seen before gets a tombstone as well, so an upload that arrives later is refused.
Error Service::Delete(std::string_view id) {
  if (!ValidTransferID(id)) return ErrInvalidBrowserTransfer;
  std::lock_guard lock(mu_);
  if (active_.count(id) != 0) return ErrBrowserTransferActive;
  BrowserTransferJournal next = state_;
  BrowserTransferEntry& entry = next.entries[std::string(id)];
  entry.download.reset();
  entry.deleted = true;
  // The tombstone is saved before the blob is removed; if the process ends in between, Open
  // removes the blob on the next start.
  PLUVO_TRY(SaveLocked(std::move(next)));
  return store_->RemoveFile(id);
}

// Copies under mu_ and sorts after releasing it. Entries with bytes but no Prepare yet are left
// out.
BrowserDownloads Service::List() const {
  BrowserDownloads out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : state_.entries) {
      if (!entry.deleted && entry.download) out.downloads.push_back(*entry.download);
    }
    out.last_project_id = state_.last_project_id;
  }
  std::sort(out.downloads.begin(), out.downloads.end(),
            [](const BrowserDownload& a, const BrowserDownload& b) {
              return a.created_at > b.created_at;
            });
  return out;
}

}  // namespace pluvo::service::browserdownload
