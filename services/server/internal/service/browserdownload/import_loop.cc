// The import side of the service: the loop, one pass, and the checks of one stored file
// before it is saved into the library.
#include <unistd.h>

#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/browserdownload/service.h"
#include "services/server/internal/service/browserdownload/validity.h"

namespace pluvo::service::browserdownload {
namespace {

// One byte past the largest transfer, so that a blob grown on disk is caught.
constexpr int64_t kMaxVerifyBytes = kMaxTransferBytes + 1;

// SHA-256 and length of the first max bytes of fd, read from its current position.
Result<std::pair<std::string, int64_t>> HashFile(int fd, int64_t max) {
  // Stops at max or at the end of the file, whichever comes first: a 600 KiB file takes reads of
  // 256, 256 and 88 KiB when each comes back full, then an empty one that ends the loop.
  crypto::Sha256Stream sha;
  std::vector<char> buffer(256 << 10);
  int64_t total = 0;
  while (total < max) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), max - total));
    ssize_t n = read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "browser transfer", errno);
    }
    if (n == 0) break;
    sha.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += n;
  }
  return std::make_pair(sha.HexDigest(), total);
}

// Keeps reading because read may return less than asked; the final resize cuts the string to what
// a shorter file held, so no padding zeros reach the type check.
Result<std::string> ReadHead(int fd, size_t max) {
  std::string head(max, '\0');
  size_t have = 0;
  while (have < max) {
    ssize_t n = read(fd, head.data() + have, max - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "browser transfer", errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  head.resize(have);
  return head;
}

Error Rewind(int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0) return SysError("seek", "browser transfer", errno);
  return Error();
}

}  // namespace

// Drains the ready entries, then sleeps until Wake, the end of ctx or one tick. The tick also
// brings back entries whose journal save failed, as that failure does not wake the loop.
void Service::Run(const Context& ctx) {
  // Registered before the wait's lock is taken: a context that has already ended runs the
  // callback right here.
  std::stop_callback on_stop(ctx.StopToken(), [this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    while (!ctx.Done() && ImportNext(ctx)) {
    }
    std::unique_lock lock(wake_mu_);
    // The predicate reads wake_pending_ under wake_mu_, so a Wake that came after the last
    // ImportNext but before this wait is not lost.
    wake_cv_.wait_for(lock, options_.tick, [&] { return wake_pending_ || ctx.Done(); });
    wake_pending_ = false;
  }
}

// Works in three steps: claim an entry under mu_, import it with the lock released, then take the
// lock again to record the outcome. A long import therefore does not block List or Prepare.
bool Service::ImportNext(const Context& ctx) {
  std::string id;
  BrowserTransferEntry entry;
  BrowserDownload importing;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, candidate] : state_.entries) {
      if (candidate.deleted || active_.count(key) != 0 || !candidate.transfer ||
          !candidate.download) {
        continue;
      }
      const std::string& status = candidate.download->status;
      // Importing is taken too: with no claim in active_ it is left over from a process that ended
      // midway or from a result that could not be saved.
      if (status == kStatusPending || status == kStatusImporting) {
        id = key;
        entry = candidate;
        break;
      }
    }
    if (id.empty()) return false;
    importing = *entry.download;
    importing.status = std::string(kStatusImporting);
    importing.error.clear();
    importing.updated_at = NowText();
    BrowserTransferJournal next = state_;
    next.entries[id].download = importing;
    if (Error err = SaveLocked(std::move(next)); err) {
      Log().Error("persisting browser import start", {{"error", err.Message()}});
      return false;
    }
    // Claimed only after the save succeeded; until the erase below, Delete refuses the id and a
    // new reception cannot claim it.
    active_.insert(id);
  }

  Result<media::MediaAsset> asset =
      ImportFile(ctx, *entry.transfer, importing, entry.source_url, entry.sha256);
  Error failure = asset.ok() ? Error() : asset.error();
  if (asset.ok() && importing.target) {
    TargetAttacher attach;
    {
      std::lock_guard lock(mu_);
      attach = attach_target_;
    }
    failure = attach ? attach(ctx, importing.project_id, *importing.target, *asset)
                     : Errorf("%w: 素材关联服务不可用。", ErrInvalidBrowserTransfer);
  }

  std::lock_guard lock(mu_);
  active_.erase(id);
  BrowserDownload done = importing;
  done.updated_at = NowText();
  if (!failure) {
    done.status = std::string(kStatusCompleted);
    done.asset_id = asset->id;
    done.filename = asset->filename;
  } else {
    Log().Warn("browser transfer import failed", {{"id", id}, {"error", failure.Message()}});
    // A failure while ctx is ending goes back to pending, so the next run imports the entry again
    // instead of showing a failure.
    if (ctx.Done()) {
      done.status = std::string(kStatusPending);
    } else {
      done.status = std::string(kStatusFailed);
      done.error = std::string(kImportFailedMessage);
      if (asset.ok()) {
        done.error = std::string(kAttachFailedMessage);
        done.asset_id = asset->id;
      } else if (Is(failure, ErrInvalidBrowserTransfer)) {
        done.error = failure.Message();
      }
    }
  }
  // Copied afresh: other ids may have been prepared, received or deleted during the import, and a
  // copy from the claim would undo that.
  BrowserTransferJournal next = state_;
  next.entries[id].download = done;
  if (Error err = SaveLocked(std::move(next)); err) {
    Log().Error("persisting browser import result", {{"id", id}, {"error", err.Message()}});
    return false;
  }
  // The blob goes only after the completed record is saved; a failed one keeps its blob for Retry.
  if (done.status == kStatusCompleted) {
    if (Error err = store_->RemoveFile(id); err) {
      Log().Warn("releasing completed browser transfer", {{"id", id}, {"error", err.Message()}});
    }
  }
  return true;
}

// Checks the destination, then integrity, then type, and hands the bytes to the importer last. The
// text of an error wrapping ErrInvalidBrowserTransfer ends up in the record; ImportNext replaces
// others with the general message.
Result<media::MediaAsset> Service::ImportFile(const Context& ctx, const DesktopTransfer& transfer,
                                              const BrowserDownload& download,
                                              const std::string& source_url,
                                              const std::string& sha256) {
  if (!download.project_id.empty() && validate_project_) {
    PLUVO_TRY(validate_project_(ctx, download.project_id));
  }
  if (download.target) {
    TargetValidator validate;
    {
      std::lock_guard lock(mu_);
      validate = validate_target_;
    }
    if (!validate) return ErrInvalidBrowserTransfer;
    PLUVO_TRY(validate(ctx, download.project_id, *download.target));
  }
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, store_->OpenFile(transfer.id));
  PLUVO_ASSIGN_OR_RETURN(auto hashed, HashFile(fd.get(), kMaxVerifyBytes));
  if (hashed.second != transfer.size || hashed.first != strings::ToLower(sha256)) {
    return Errorf("%w: 暂存文件校验失败。", ErrInvalidBrowserTransfer);
  }
  PLUVO_TRY(Rewind(fd.get()));
  PLUVO_ASSIGN_OR_RETURN(std::string head, ReadHead(fd.get(), 512));
  std::string mime = transfer.mime_type;
  // Content is sniffed only when the declared type says nothing; a type that maps to binary gets a
  // second chance from the filename's extension.
  if (mime.empty() || mime == "application/octet-stream") {
    mime = assetcatalog::SniffContentType(head);
  }
  if (mime == "image/svg+xml")
    return Errorf("%w: 不支持导入 SVG 文件。", ErrInvalidBrowserTransfer);
  std::string kind = platform::fsutil::KindFromMIMEType(mime);
  if (kind == "binary") {
    mime = ExtensionMIME(transfer.filename);
    kind = platform::fsutil::KindFromMIMEType(mime);
  }
  // The name is checked as well as the type: logo.svg declared as text/plain passes the SVG check
  // above and stops here.
  if (kind == "binary" || strings::ToLower(FileExtension(transfer.filename)) == ".svg") {
    return Errorf("%w: 仅支持图片、视频、音频或文本文件。", ErrInvalidBrowserTransfer);
  }
  if (download.target && kind != "image" && kind != "video") {
    return Errorf("%w: 只有图片和视频可关联到文档或分镜，其他文件请仅导入素材库。",
                  ErrInvalidBrowserTransfer);
  }
  // ReadHead left the offset up to 512 bytes in; without this the saved asset could lose its
  // beginning.
  PLUVO_TRY(Rewind(fd.get()));
  assetstorage::FileReader reader(std::move(fd));
  // The operation id depends on the transfer id alone, so a retry of the same transfer carries the
  // same one.
  return importer_->SaveReaderWithOptions(ctx, reader, kind, mime, source_url,
                                          {.operation_id = "browser-transfer-" + transfer.id,
                                           .policy = "reuse-existing",
                                           .project_id = download.project_id,
                                           .source = "browser-download",
                                           .filename = transfer.filename});
}

}  // namespace pluvo::service::browserdownload
