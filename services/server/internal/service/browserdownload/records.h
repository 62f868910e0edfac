// The records of the browser hand-over: the file a desktop shell uploaded, the download
// the user prepared for it, and the journal that keeps both per transfer id. Their JSON
// form is the journal's on disk and the download's on the wire.
//
//   BrowserTransferJournal journal = NewJournal();
//   journal.entries["<uuid>"].download = BrowserDownload{.id = "<uuid>", .status = "pending"};
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::browserdownload {

inline constexpr int kJournalVersion = 1;

// A download starts as pending, becomes importing when a pass claims it, and ends completed or
// failed; Retry puts a failed one back to pending.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusImporting = "importing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

struct BrowserImportTarget {
  std::string document_id;
  std::string section_id;

  // Prepare compares the whole target to tell a repeated request from a conflicting one.
  bool operator==(const BrowserImportTarget&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &BrowserImportTarget::document_id),
                      json::Field("sectionId", &BrowserImportTarget::section_id));
};

// Compared as a whole by CommitReceive: the same id sent again with another name, type or size
// conflicts.
struct DesktopTransfer {
  std::string id;
  std::string filename;
  std::string mime_type;
  // A journal loads only with sizes from 1 to kMaxTransferBytes; an import compares this with the
  // blob's measured length.
  int64_t size = 0;

  bool operator==(const DesktopTransfer&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DesktopTransfer::id), json::Field("filename", &DesktopTransfer::filename),
      json::Field("mimeType", &DesktopTransfer::mime_type),
      json::Field("size", &DesktopTransfer::size));
};

struct BrowserDownload {
  std::optional<BrowserImportTarget> target;
  std::string id;
  std::string project_id;
  // Must be set on a completed record. A failed one has it too when the asset was saved but not
  // attached.
  std::string asset_id;
  // Empty while the bytes are missing, then the sanitised transfer name, and the asset's own name
  // once completed.
  std::string filename;
  std::string status;
  std::string error;
  std::string created_at;
  // PruneJournal reads this as the age of a completed record, so it moves with each status change.
  std::string updated_at;

  bool operator==(const BrowserDownload&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("target", &BrowserDownload::target, json::kOmitEmpty),
                      json::Field("id", &BrowserDownload::id),
                      json::Field("projectId", &BrowserDownload::project_id, json::kOmitEmpty),
                      json::Field("assetId", &BrowserDownload::asset_id, json::kOmitEmpty),
                      json::Field("filename", &BrowserDownload::filename, json::kOmitEmpty),
                      json::Field("status", &BrowserDownload::status),
                      json::Field("error", &BrowserDownload::error, json::kOmitEmpty),
                      json::Field("createdAt", &BrowserDownload::created_at),
                      json::Field("updatedAt", &BrowserDownload::updated_at));
};

// Either half can come first, hence the two optionals; ImportNext takes an entry only when both
// are there. The ids inside them equal the journal key.
struct BrowserTransferEntry {
  std::optional<DesktopTransfer> transfer;
  std::optional<BrowserDownload> download;
  std::string source_url;
  // SHA-256 of the stored bytes as 64 hex digits; upper case is accepted on load and lowered
  // before the comparison.
  std::string sha256;
  // A tombstone: while it is in the journal, a late upload or Prepare for the same id cannot
  // revive the transfer.
  bool deleted = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("transfer", &BrowserTransferEntry::transfer, json::kOmitEmpty),
                      json::Field("download", &BrowserTransferEntry::download, json::kOmitEmpty),
                      json::Field("sourceUrl", &BrowserTransferEntry::source_url, json::kOmitEmpty),
                      json::Field("sha256", &BrowserTransferEntry::sha256, json::kOmitEmpty),
                      json::Field("deleted", &BrowserTransferEntry::deleted, json::kOmitEmpty));
};

using BrowserTransferEntries = std::map<std::string, BrowserTransferEntry>;

struct BrowserTransferJournal {
  int version = kJournalVersion;
  // Set by each Prepare that adds a download, to empty as well when it named no project.
  std::string last_project_id;
  BrowserTransferEntries entries;
};

// The list answer of the endpoints.
struct BrowserDownloads {
  std::vector<BrowserDownload> downloads;
  std::string last_project_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("downloads", &BrowserDownloads::downloads),
      json::Field("lastProjectId", &BrowserDownloads::last_project_id, json::kOmitEmpty));
};

}  // namespace pluvo::service::browserdownload
