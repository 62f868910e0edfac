// BrowserTransfers: the directory that holds the bodies a desktop shell handed over, as
// one blob per transfer id, and journal.json with the state of every transfer. The store
// only moves bytes; what the journal may say and who may touch an id is the download
// service's business, and the service serialises every Load and Save.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<BrowserTransfers> store, OpenBrowserTransfers(dir));
//   PLUVO_ASSIGN_OR_RETURN(TransferStaging staging, store->NewStaging());
//   ... write the body to staging.fd, fsync it ...
//   PLUVO_TRY(store->PublishStaged(staging.fd.get(), staging.name, id));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/browserdownload/records.h"

namespace pluvo::service::browserdownload {

// A journal is at most this long, read or written.
inline constexpr int64_t kMaxJournalBytes = 16 << 20;

// A staged body with no bytes or more than the caller's limit.
inline const Error ErrTransferEmptyOrTooLarge =
    Sentinel("transfer file is empty or too large", ErrorKind::kInvalidInput);
// A journal whose encoding would pass kMaxJournalBytes.
inline const Error ErrTransferHistoryFull =
    Sentinel("browser transfer history has reached its storage limit");

// A file in the store's directory that a body is written into before it becomes a blob.
struct TransferStaging {
  UniqueFd fd;  // open for reading and writing
  // The file's temporary name; "" for a nameless file, which vanishes with its descriptor
  // whatever ends the upload.
  std::string name;
};

class BrowserTransfers {
 public:
  explicit BrowserTransfers(ConfinedRoot root) : root_(std::move(root)) {}

  // A fresh journal when none was saved yet; the file on disk is never changed here.
  [[nodiscard]] Result<BrowserTransferJournal> Load() const;
  // Replaces journal.json atomically and flushes the directory, so an acknowledged
  // change survives a power loss.
  [[nodiscard]] Error Save(const BrowserTransferJournal& journal) const;
  // A new staging file: nameless where the file system can make one, else a temporary
  // that the caller removes (RemoveTemporary) unless it publishes it.
  [[nodiscard]] Result<TransferStaging> NewStaging() const;
  // Makes the staging file, whose bytes the caller has flushed, the id's blob (replacing
  // one of that name) and flushes the directory. A named staging file is gone afterwards,
  // a nameless one has been given the name.
  [[nodiscard]] Error PublishStaged(int fd, std::string_view name, std::string_view id) const;
  void RemoveTemporary(std::string_view name) const;
  [[nodiscard]] Result<UniqueFd> OpenFile(std::string_view id) const;
  // A missing blob is success.
  [[nodiscard]] Error RemoveFile(std::string_view id) const;

  // Removes the temporary files a process stopped in the middle of a save or a staging
  // left behind; only for the store's single owner, before it saves or stages anything.
  void SweepTemporaries() const;

  const std::string& Dir() const { return root_.Name(); }

 private:
  [[nodiscard]] Error RenameAndSync(std::string_view from, std::string_view to) const;

  ConfinedRoot root_;
};

// Creates dir (and missing parents, 0700) and opens it as a confined root.
[[nodiscard]] Result<std::unique_ptr<BrowserTransfers>> OpenBrowserTransfers(
    const std::string& dir);

// The encoded journal, as Save writes it.
[[nodiscard]] Result<std::string> EncodeJournal(const BrowserTransferJournal& journal);

}  // namespace pluvo::service::browserdownload
