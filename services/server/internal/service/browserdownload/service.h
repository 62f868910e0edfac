// Service: the browser hand-over. A download from the desktop shell's browser arrives in
// two halves keyed by the shell's transfer id, in either order: the bytes (BeginReceive,
// then CommitReceive) and the user's destination (Prepare). Once an id has both, the import loop
// (Run) verifies the stored bytes, checks the file's type, saves it into the asset library through
// the importer, optionally attaches it to a document section, and records the outcome in the
// journal, of which this service is the only writer.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Service> s, Service::Open(dir, importer, validate));
//   s->SetTargetHooks(validate_target, attach_target);
//   std::jthread loop([&](std::stop_token) { s->Run(app_ctx); });
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Reception> r, s->BeginReceive(id));
//   PLUVO_TRY(r->Write(bytes));  // as the body arrives
//   PLUVO_ASSIGN_OR_RETURN(DesktopTransfer t, s->CommitReceive(*r, name, mime, source_url));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/assetstorage/stream.h"
#include "services/server/internal/service/browserdownload/records.h"
#include "services/server/internal/service/browserdownload/transfer_store.h"
#include "services/server/internal/service/media/media_asset.h"

namespace pluvo::service::assetcatalog {
class UploadSpool;  // upload_file.h
}  // namespace pluvo::service::assetcatalog

namespace pluvo::service::browserdownload {

inline const Error ErrInvalidBrowserTransfer =
    Sentinel("invalid browser transfer", ErrorKind::kInvalidInput);
inline const Error ErrBrowserTransferNotFound =
    Sentinel("browser transfer not found", ErrorKind::kNotFound);
inline const Error ErrBrowserTransferActive = Sentinel(
    "browser transfer is active or conflicts with its existing identity", ErrorKind::kConflict);

// The message of a failed import that is not the user's to fix.
inline constexpr std::string_view kImportFailedMessage = "素材导入失败，请重试。";
// The message of an import whose asset exists but could not be attached.
inline constexpr std::string_view kAttachFailedMessage =
    "素材已入库，但关联未完成，可在素材库中使用或重试关联。";

// Bodies are staged up to this size; the library refuses what passes its own limit.
inline constexpr int64_t kMaxTransferBytes = int64_t{2} << 30;

// What an import saves through: the media facade's stream save.
class Importer {
 public:
  virtual ~Importer() = default;
  [[nodiscard]] virtual Result<media::MediaAsset> SaveReaderWithOptions(
      const Context& ctx, assetstorage::Reader& body, std::string_view kind,
      std::string_view mime_type, std::string_view source_url,
      const media::MediaAssetSaveOptions& options) const = 0;
};

using ProjectValidator = std::function<Error(const Context&, std::string_view project_id)>;
using TargetValidator = std::function<Error(const Context&, std::string_view project_id,
                                            const BrowserImportTarget& target)>;
using TargetAttacher =
    std::function<Error(const Context&, std::string_view project_id,
                        const BrowserImportTarget& target, const media::MediaAsset& asset)>;

struct ServiceOptions {
  // The clock of record times and of journal pruning; the system clock when empty.
  std::function<Time()> now;
  // How often an idle import loop looks for work.
  std::chrono::milliseconds tick = std::chrono::seconds(2);
};

class Service;

// The bytes of one transfer on their way in: written as they arrive into a staging file
// beside the blobs, hashed on the way, so that they are written once whatever order the
// rest of the form comes in. They become the id's blob only through CommitReceive; a
// reception dropped before that leaves nothing behind. While it lives the id is busy.
class Reception {
 public:
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;
  ~Reception();

  // Appends body bytes; beyond kMaxTransferBytes they are only counted. Bytes of a
  // reception that will be refused (an invalid, deleted or busy id) are only counted.
  [[nodiscard]] Error Write(std::string_view bytes);
  int64_t size() const { return size_; }

 private:
  friend class Service;
  Reception(Service* service, std::string_view id);

  Service* service_;
  std::string id_;
  bool claimed_ = false;  // this reception holds the id
  std::unique_ptr<assetcatalog::UploadSpool> spool_;
  std::string staging_name_;  // "" for a nameless staging file
  bool published_ = false;
  int64_t size_ = 0;
};

class Service {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Service>> Open(
      const std::string& dir, std::shared_ptr<const Importer> importer,
      ProjectValidator validate_project, ServiceOptions options = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetTargetHooks(TargetValidator validate, TargetAttacher attach);
  [[nodiscard]] Error Close();

  [[nodiscard]] Result<BrowserDownload> Prepare(const Context& ctx, std::string_view id,
                                                std::string_view project_id,
                                                const std::optional<BrowserImportTarget>& target);
  // A reception of the id's bytes. It fails only when no staging file can be made; an id
  // that cannot take bytes (invalid, deleted, being received) gets a reception whose
  // commit says why, so that the caller reads the rest of its request first.
  [[nodiscard]] Result<std::unique_ptr<Reception>> BeginReceive(std::string_view id);
  // Once the whole request is read: checks the transfer's name and source, flushes the
  // bytes and publishes them as the id's blob with its journal entry. The same file again
  // answers the stored transfer; another one conflicts.
  [[nodiscard]] Result<DesktopTransfer> CommitReceive(Reception& reception,
                                                      std::string_view filename,
                                                      std::string_view mime_type,
                                                      std::string_view source_url);
  [[nodiscard]] Result<BrowserDownload> Retry(std::string_view id);
  [[nodiscard]] Error Delete(std::string_view id);
  [[nodiscard]] BrowserDownloads List() const;

  // The import loop; returns when ctx ends.
  void Run(const Context& ctx);
  // One import pass: true when an entry was taken (whatever its outcome).
  bool ImportNext(const Context& ctx);

 private:
  Service(std::unique_ptr<BrowserTransfers> store, BrowserTransferJournal state,
          std::shared_ptr<const Importer> importer, ProjectValidator validate_project,
          ServiceOptions options);

  std::string NowText() const;
  // Saves next (pruning old finished records when it would pass the journal's cap) and
  // adopts it. Called with mu_ held.
  [[nodiscard]] Error SaveLocked(BrowserTransferJournal next);
  void Wake();
  friend class Reception;
  void FinishReception(std::string_view id);
  // Removes a staging file that was not published.
  void DropStaging(const std::string& name) const;
  [[nodiscard]] Result<media::MediaAsset> ImportFile(const Context& ctx,
                                                     const DesktopTransfer& transfer,
                                                     const BrowserDownload& download,
                                                     const std::string& source_url,
                                                     const std::string& sha256);

  std::unique_ptr<BrowserTransfers> store_;
  std::shared_ptr<const Importer> importer_;
  ProjectValidator validate_project_;
  TargetValidator validate_target_;
  TargetAttacher attach_target_;
  ServiceOptions options_;

  mutable std::mutex mu_;
  BrowserTransferJournal state_;
  std::set<std::string, std::less<>> active_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
};

// The journal with the records of completed and deleted entries whose last change is
// more than a day before now dropped, oldest first, until its encoding fits max_bytes;
// entries that are still to be imported are never dropped. Fails with
// ErrTransferHistoryFull when dropping all of those is not enough.
[[nodiscard]] Result<BrowserTransferJournal> PruneJournal(BrowserTransferJournal journal,
                                                          const Time& now, int64_t max_bytes);

}  // namespace pluvo::service::browserdownload
