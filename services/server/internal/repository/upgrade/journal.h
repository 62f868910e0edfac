// The durable record of an upgrade: the journal in its own upgrade directory
// ("app.db.migrations/upgrade-<random>/journal.json"), the receipt beside every database
// file ("app.db.upgrade.json") that points to it, and the atomic writer both go through.
//
//   PLUVO_TRY(upgrade::WriteMigrationJSON(dir + "/journal.json", upgrade::JournalJSON(j)));
//   PLUVO_ASSIGN_OR_RETURN(upgrade::FoundJournal found, upgrade::LoadMigrationJournal(entries));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::repository::upgrade {

inline constexpr const char* kPhasePrepared = "prepared";
inline constexpr const char* kPhaseValidated = "validated";
inline constexpr const char* kPhaseBusinessWrites = "business-writes-allowed";

struct MigrationEntry {
  std::string path;  // resolved absolute path of the database file
  std::string role;  // "workspace", "settings" or "combined"
  int64_t version = 0;
  std::string backup;  // bare file name inside the upgrade directory
  std::string digest;
};

struct MigrationJournal {
  int64_t format = 1;
  std::string plan;
  int64_t target = 0;
  std::string phase;
  std::vector<MigrationEntry> entries;

  bool Finished() const { return phase == kPhaseBusinessWrites; }
};

// Compact JSON with the keys in their fixed order, without the final line feed.
[[nodiscard]] std::string JournalJSON(const MigrationJournal& journal);
[[nodiscard]] std::string ReceiptJSON(const std::string& journal_path);

// Writes the text and one line feed atomically and durably (temporary file, rename,
// directory flush).
[[nodiscard]] Error WriteMigrationJSON(const std::string& path, const std::string& json);

[[nodiscard]] Result<MigrationJournal> ReadMigrationJournal(const std::string& path);

struct FoundJournal {
  std::optional<MigrationJournal> journal;
  std::string path;
};
// Finds the journal of the entries through their receipts and migrations directories.
[[nodiscard]] Result<FoundJournal> LoadMigrationJournal(const std::vector<MigrationEntry>& entries);

// Removes the unpublished upgrade directories made by this plan for these very entries.
[[nodiscard]] Error DiscardUnpublishedMigrationCopies(const std::string& migrations_dir,
                                                      const std::vector<MigrationEntry>& entries);

// Flushes a directory itself to stable storage.
[[nodiscard]] Error SyncMigrationDirectory(const std::string& dir);

}  // namespace pluvo::repository::upgrade
