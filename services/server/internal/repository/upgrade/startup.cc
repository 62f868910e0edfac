/*
 * Brings the workspace and settings databases to the current schema before they are opened for
 * use, or works out that nothing has to be done. PrepareDatabaseMigration turns the two paths into
 * sorted entries and passes them to Decide, which takes the start-up locks, reads versions and any
 * journal, and then picks a plain start, a revalidation, a resumed upgrade or a new one. A new
 * upgrade copies and rehearses everything before journal.json is written, and the databases
 * themselves change only after that. Locks, journal and open pools gather in one MigrationLease,
 * which is closed on failure and returned on success. InspectDatabaseUpgrade reads versions and
 * journal without going through Decide.
 */
#include "services/server/internal/repository/upgrade/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/schema_validate.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {
namespace {

using Report = std::function<void(std::string_view phase, std::string_view role)>;

bool NeedsMigration(int64_t version) { return IsMigrationSource(version); }

// A database under its maintenance connection during an upgrade.
struct LockedDatabase {
  // A copy made after the version was read; ApplyMigration takes its version as the start of the
  // chain.
  MigrationEntry entry;
  MaintenanceConnection conn;
};

// Puts a small file beside each database that points to the journal, for example
// "/w/db/app.db.upgrade.json". Entries at version 0 get one too, so the whole set refers to the
// same upgrade.
Error WriteReceipts(const std::vector<MigrationEntry>& entries, const std::string& journal_path,
                    const Report& report, bool report_each) {
  for (const MigrationEntry& e : entries) {
    PLUVO_TRY(WriteMigrationJSON(e.path + ".upgrade.json", ReceiptJSON(journal_path)));
    if (report_each) report(kPhasePrepared, e.role);
  }
  return Error();
}

// Runs the steps and the integrity check on the maintenance connection and commits only when both
// succeed. An error returns before Commit, and RunDatabaseMigration then closes the connection.
Error ApplyMigration(const Context& ctx, LockedDatabase& db, const Report& report) {
  PLUVO_TRY(db.conn.Run([&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(MigrateSchema(ctx, tx, db.entry.role, db.entry.version, kCurrentSchemaVersion));
    return CheckDatabaseIntegrity(ctx, tx);
  }));
  report("committing", db.entry.role);
  return db.conn.Commit();
}

// Prepares an upgrade without changing the databases: backups, then rehearsals, then the journal,
// then the receipts. The journal comes after the rehearsals so that a later start can resume only
// an upgrade that has passed them. The caller already holds the databases locked, so the copies
// match what will be migrated.
Error NewUpgrade(const Context& ctx, const std::vector<MigrationEntry>& entries,
                 MigrationLease& lease, const Report& report, const FreeBytesProbe& probe) {
  // The entries are sorted by path, so the first one gives the same directory at each start with
  // the same set, such as "/w/db/app.db.migrations".
  const std::string migrations_dir = entries.front().path + ".migrations";
  // Goes before the space check, so that room taken by abandoned copies counts as free again.
  PLUVO_TRY(DiscardUnpublishedMigrationCopies(migrations_dir, entries));
  PLUVO_TRY(CheckMigrationFreeSpace(entries, probe));
  if (::mkdir(migrations_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir", migrations_dir, errno);
  }
  // mkdir does not touch the mode of a directory that already exists, so the owner-only mode is
  // set explicitly.
  if (::chmod(migrations_dir.c_str(), 0700) != 0) return SysError("chmod", migrations_dir, errno);
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string dir = filepath::Join(migrations_dir, "upgrade-" + suffix);
  // An existing directory is an error here, unlike above: this one must belong to this upgrade
  // alone.
  if (::mkdir(dir.c_str(), 0700) != 0) return SysError("mkdir", dir, errno);
  // Makes the new directory's entry durable before files that matter are placed in it.
  PLUVO_TRY(SyncMigrationDirectory(migrations_dir));

  MigrationJournal journal{.format = 1,
                           .plan = MigrationPlanDigest(),
                           .target = kCurrentSchemaVersion,
                           .phase = kPhasePrepared,
                           .entries = entries};
  // At this point the entries have no backup names or digests, so the record goes under a
  // different name from journal.json.
  PLUVO_TRY(WriteMigrationJSON(filepath::Join(dir, "preparing.json"), JournalJSON(journal)));
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    MigrationEntry& e = journal.entries[i];
    // Version 0 has nothing to migrate. Its backup name stays empty, which VerifyBackups takes as
    // a reason to skip it.
    if (e.version == 0) continue;
    report("backing-up", e.role);
    // Named by position, so two databases with the same file name cannot collide. If entry 0 is
    // skipped, the first copy is still "1.db".
    e.backup = Sprintf("%d.db", i);
    PLUVO_ASSIGN_OR_RETURN(e.digest, CopyMigrationFile(ctx, e.path, filepath::Join(dir, e.backup)));
  }
  // A separate loop, so all the copies exist before the first rehearsal starts.
  for (const MigrationEntry& e : journal.entries) {
    report("rehearsing", e.role);
    PLUVO_TRY(RehearseMigration(ctx, dir, e));
  }
  // The lease receives the journal only now; a failure in any step above leaves lease.journal
  // unset.
  lease.journal_path = filepath::Join(dir, "journal.json");
  lease.journal = journal;
  PLUVO_TRY(WriteMigrationJSON(lease.journal_path, JournalJSON(journal)));
  report(kPhasePrepared, "");
  return WriteReceipts(entries, lease.journal_path, report, true);
}

// Hashes the backups again and compares them with the digests recorded when they were copied. It
// needs lease.journal to be set, and it finds the copies in the journal's own directory.
Error VerifyBackups(const Context& ctx, const MigrationLease& lease) {
  const std::string dir = filepath::Dir(lease.journal_path);
  for (const MigrationEntry& e : lease.journal->entries) {
    if (e.backup.empty()) continue;
    PLUVO_ASSIGN_OR_RETURN(std::string digest,
                           MigrationFileDigest(ctx, filepath::Join(dir, e.backup)));
    if (digest != e.digest) {
      return Error("upgrade backup verification failed; original data preserved");
    }
  }
  return Error();
}

Error RunDatabaseMigration(const Context& ctx, const std::vector<MigrationEntry>& entries,
                           MigrationLease& lease, const Report& report,
                           const FreeBytesProbe& probe) {
  std::vector<LockedDatabase> locked;
  // Wrapped in a lambda so that an early return from any step still reaches the loop that closes
  // the connections.
  auto run = [&]() -> Error {
    for (const MigrationEntry& e : entries) {
      if (e.version == 0) continue;
      // The databases are all locked and checked before one of them is changed. The structure is
      // validated again here because the earlier reading happened before this lock was held.
      PLUVO_ASSIGN_OR_RETURN(MaintenanceConnection conn, LockMigrationDatabase(ctx, e.path));
      // Stored before the checks run, so a connection whose database fails them is closed with the
      // others.
      locked.push_back(LockedDatabase{e, std::move(conn)});
      PLUVO_TRY(locked.back().conn.Run([&](sqldb::Handle& tx) -> Error {
        PLUVO_TRY(ValidateSchema(ctx, tx, e.role, e.version, migrations::MigrationSchemaCatalog()));
        return CheckDatabaseIntegrity(ctx, tx);
      }));
    }
    // Decide sets the journal only for an unfinished upgrade of this same set and plan. In that
    // case the existing backups are verified and no new ones are made.
    if (!lease.journal) {
      PLUVO_TRY(NewUpgrade(ctx, entries, lease, report, probe));
    } else {
      report("recovering", "");
      PLUVO_TRY(VerifyBackups(ctx, lease));
    }
    // A new upgrade has just written these. A resumed one may have stopped between two receipts,
    // and this completes them before any migration goes on.
    PLUVO_TRY(WriteReceipts(entries, lease.journal_path, report, false));
    report(kPhasePrepared, "");
    // Each database commits on its own, so a stop can leave one at the target and the other
    // behind. On the next start the finished one gets an empty chain, as from 25 to 25, and the
    // other runs its remaining steps.
    for (LockedDatabase& db : locked) {
      report("migrating", db.entry.role);
      PLUVO_TRY(ApplyMigration(ctx, db, report));
      report("committed", db.entry.role);
    }
    // Recorded after the last commit. A stop just before this write leaves current databases with
    // an unfinished journal, which RevalidateUpgrade settles at the next start.
    lease.journal->phase = kPhaseValidated;
    return WriteMigrationJSON(lease.journal_path, JournalJSON(*lease.journal));
  };
  Error err = run();
  // Closes in the reverse order of locking and adds any closing error to the one from the run.
  for (auto it = locked.rbegin(); it != locked.rend(); ++it) err = Join(err, it->conn.Close());
  return err;
}

// Finishes an upgrade whose databases are already current but whose journal was not marked. The
// versions are all compared first, then the existing databases are opened and checked one by one,
// and only then is the phase written.
Error RevalidateUpgrade(const Context& ctx, const std::vector<MigrationEntry>& entries,
                        MigrationLease& lease) {
  for (const MigrationEntry& e : entries) {
    if (e.version != 0 && e.version != kCurrentSchemaVersion) {
      return Error("incomplete workspace upgrade; data preserved");
    }
  }
  for (const MigrationEntry& e : entries) {
    if (e.version == 0) continue;
    PLUVO_ASSIGN_OR_RETURN(std::string dsn, SQLiteConnectionString(e.path));
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db,
                           repository::internal::OpenSQLite(ctx, dsn, true));
    Error err = CheckDatabaseIntegrity(ctx, *db);
    err = Join(err, db->Close());
    if (err) return err;
  }
  lease.journal->phase = kPhaseValidated;
  return WriteMigrationJSON(lease.journal_path, JournalJSON(*lease.journal));
}

// Takes one lock per entry, in the order of the sorted paths, so that two processes with the same
// set cannot each hold the lock the other waits for. When one fails, those already taken stay in
// the lease for the caller to close.
Error TakeUseLocks(const Context& ctx, const std::vector<MigrationEntry>& entries,
                   MigrationLease& lease, bool shared, std::chrono::milliseconds wait) {
  for (const MigrationEntry& e : entries) {
    PLUVO_ASSIGN_OR_RETURN(platform::filelock::Lock lock,
                           AcquireMigrationLock(ctx, e.path + ".use.lock", shared, wait));
    lease.locks.push_back(std::move(lock));
  }
  return Error();
}

// Under the start-up locks no other process writes the receipts beside the databases or the
// journals of their upgrades: what a kill left of those atomic writes goes before they are
// read.
void RemoveInterruptedUpgradeWrites(const std::vector<MigrationEntry>& entries) {
  if (entries.empty()) return;
  const Time cutoff = ProcessStartTime();
  // Results are ignored on purpose: a leftover that cannot be removed does not stop the start.
  for (const MigrationEntry& e : entries) {
    (void)RemoveInterruptedWritesIn(filepath::Dir(e.path), cutoff, &IsAtomicWriteTempName);
  }
  (void)RemoveInterruptedWritesIn(entries.front().path + ".migrations", cutoff,
                                  &IsAtomicWriteTempName, TempEntryKind::kFiles, 1);
}

Error Decide(const Context& ctx, std::vector<MigrationEntry>& entries, MigrationLease& lease,
             const UpgradeOptions& options, const Report& report) {
  // Kept as a lease of its own so that the start-up locks can be released once the databases are
  // open, while the use locks stay.
  lease.startup = std::make_unique<MigrationLease>();
  report("checking", "");
  for (const MigrationEntry& e : entries) {
    // The lock file lies beside the database, and on a first start that directory may not exist
    // yet.
    PLUVO_TRY(MkdirAll(filepath::Dir(e.path), 0700));
    PLUVO_ASSIGN_OR_RETURN(
        platform::filelock::Lock lock,
        AcquireMigrationLock(ctx, e.path + ".startup.lock", false, options.lock_wait));
    lease.startup->locks.push_back(std::move(lock));
  }
  RemoveInterruptedUpgradeWrites(entries);
  bool needed = false;
  for (MigrationEntry& e : entries) {
    PLUVO_ASSIGN_OR_RETURN(InspectedSource source, OpenMigrationSource(ctx, e));
    // Stored in the caller's entries, because the later steps choose what to copy, migrate or skip
    // by this version.
    e.version = source.version;
    if (source.db) lease.inspected.emplace(e.path, std::move(source.db));
    needed = needed || NeedsMigration(e.version);
  }
  PLUVO_ASSIGN_OR_RETURN(FoundJournal found, LoadMigrationJournal(entries));
  if (found.journal && !found.journal->Finished()) {
    const MigrationJournal& j = *found.journal;
    // Compared by position, which works because entries are sorted before a journal is written
    // from them. A journal for app.db and settings.db does not fit a start with app.db alone: 2
    // entries against 1.
    bool same = j.entries.size() == entries.size();
    for (size_t i = 0; same && i < entries.size(); ++i) {
      same = j.entries[i].path == entries[i].path && j.entries[i].role == entries[i].role;
    }
    if (!same) {
      return Error(
          "an upgrade belongs to the complete workspace database set; reopen the original "
          "workspace to resume; data preserved");
    }
    // The digest covers the documents of every step, so a build with a different chain cannot
    // continue an upgrade that this one did not begin.
    if (j.plan != MigrationPlanDigest() || j.target != kCurrentSchemaVersion) {
      return Error(
          "workspace upgrade requires its matching runtime migration plan; data preserved");
    }
    lease.journal = std::move(found.journal);
    lease.journal_path = found.path;
  }
  // An upgrade and its revalidation work on closed files.
  if (needed || lease.journal) PLUVO_TRY(lease.CloseInspected());
  // Exclusive when a migration is needed, so it waits for processes still using the databases;
  // shared otherwise, so that several can use them together.
  PLUVO_TRY(TakeUseLocks(ctx, entries, lease, !needed, options.lock_wait));
  if (needed) {
    report("preparing", "");
    FreeBytesProbe probe =
        options.free_bytes ? options.free_bytes : FreeBytesProbe(MigrationFreeBytes);
    if (Error err = RunDatabaseMigration(ctx, entries, lease, report, probe)) {
      return Errorf("automatic workspace upgrade paused; retry in the original workspace: %w", err);
    }
    // Other processes may use the databases again once the migration is done, so the locks are
    // given up and taken again as shared. The exclusive start-up locks are still held, which keeps
    // another start-up out of the gap.
    PLUVO_TRY(lease.CloseUseLocks());
    PLUVO_TRY(TakeUseLocks(ctx, entries, lease, true, options.lock_wait));
  } else if (lease.journal) {
    report("recovering", "");
    // No version needs migrating, yet the journal is unfinished: the earlier run stopped after its
    // last commit.
    PLUVO_TRY(RevalidateUpgrade(ctx, entries, lease));
  }
  report("validated", "");
  return Error();
}

}  // namespace

std::vector<MigrationEntry> DatabaseMigrationEntries(const std::string& workspace,
                                                     const std::string& settings) {
  std::vector<MigrationEntry> entries;
  for (const auto& [path, role] : {std::pair<std::string, std::string>{workspace, "workspace"},
                                   std::pair<std::string, std::string>{settings, "settings"}}) {
    if (path.empty()) continue;
    std::optional<std::string> key = SQLiteResourceKey(path);
    if (!key) continue;
    // The resolved keys are compared, so two spellings of one file are recognised. At most one
    // entry exists by now, which makes front() the only candidate.
    if (!entries.empty() && entries.front().path == *key) {
      entries.front().role = "combined";
      continue;
    }
    entries.push_back(MigrationEntry{.path = *key, .role = role});
  }
  // The order fixes the sequence of locks, the positions in the journal and the entry that names
  // the migrations directory. The workspace entry is therefore not always first.
  std::sort(entries.begin(), entries.end(),
            [](const MigrationEntry& a, const MigrationEntry& b) { return a.path < b.path; });
  return entries;
}

Result<InspectedSource> OpenMigrationSource(const Context& ctx, const MigrationEntry& entry) {
  struct stat st;
  if (::stat(entry.path.c_str(), &st) != 0) {
    // No file gives version 0 and no pool; other stat failures are reported, so an unreadable path
    // is not mistaken for a first start.
    if (errno == ENOENT) return InspectedSource{};
    return SysError("stat", entry.path, errno);
  }
  // Only a missing file is a first start; SQLite would take an empty one for a new database
  // and the start would write a fresh schema over what was lost.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return NewEmptyDatabaseFileError(entry.path);
  PLUVO_ASSIGN_OR_RETURN(std::string dsn, SQLiteConnectionString(entry.path));
  // Which of the files a refusal is about.
  auto naming = [&](const Error& err) {
    return Errorf("reading database %s: %w", entry.path, err);
  };
  Result<std::shared_ptr<sqldb::DB>> opened = repository::internal::OpenSQLite(ctx, dsn, true);
  if (!opened.ok()) return naming(opened.error());
  std::shared_ptr<sqldb::DB> db = std::move(opened).value();
  Result<int64_t> version = db->Get<int64_t>(ctx, "PRAGMA user_version");
  Error err = version.error();
  // A non-empty file that reports version 0 has no structure to compare with, so it is returned as
  // it is with its pool open.
  if (!err && *version != 0) {
    err = ValidateSchema(ctx, *db, entry.role, *version, migrations::MigrationSchemaCatalog());
  }
  if (err) return Join(naming(err), db->Close());
  return InspectedSource{.version = *version, .db = std::move(db)};
}

Result<int64_t> InspectMigrationSource(const Context& ctx, const MigrationEntry& entry) {
  PLUVO_ASSIGN_OR_RETURN(InspectedSource source, OpenMigrationSource(ctx, entry));
  if (source.db) PLUVO_TRY(source.db->Close());
  return source.version;
}

Result<MigrationLease> PrepareDatabaseMigration(const Context& ctx, const std::string& workspace,
                                                const std::string& settings,
                                                const UpgradeOptions& options) {
  std::vector<MigrationEntry> entries = DatabaseMigrationEntries(workspace, settings);
  MigrationLease lease;
  // With no files to guard, the lease is returned before any lock is taken.
  if (entries.empty()) return lease;
  Report report = [&](std::string_view phase, std::string_view role) {
    if (options.progress)
      options.progress(MigrationProgress{std::string(phase), std::string(role)});
  };
  // A failure may come when some locks and pools are already held, so the lease is closed and its
  // own error joined to the cause.
  if (Error err = Decide(ctx, entries, lease, options, report)) return Join(err, lease.Close());
  return lease;
}

// Keys appear in the order they are set. Two databases at 24 without a journal give
// {"format":1,"versions":[24,24],"phase":"none","target":0}, with no digest key.
std::string DatabaseUpgradeInspection::JSON() const {
  nlohmann::ordered_json v;
  v["format"] = 1;
  v["versions"] = nlohmann::ordered_json::array();
  for (int64_t version : versions) v["versions"].push_back(version);
  v["phase"] = phase;
  v["target"] = target;
  if (!migration_plan_digest.empty()) v["migrationPlanDigest"] = migration_plan_digest;
  return v.dump();
}

Result<DatabaseUpgradeInspection> InspectDatabaseUpgrade(const Context& ctx,
                                                         const std::string& workspace,
                                                         const std::string& settings,
                                                         DatabaseUpgradeInspection* partial) {
  DatabaseUpgradeInspection out;
  // Hands over what was gathered before the error. If the first file reads 24 and the second
  // fails, partial holds versions [24] and phase "none".
  auto fail = [&](Error err) -> Error {
    if (partial != nullptr) *partial = out;
    return err;
  };
  std::vector<MigrationEntry> entries = DatabaseMigrationEntries(workspace, settings);
  for (MigrationEntry& e : entries) {
    Result<int64_t> version = ReadVersion(ctx, e.path);
    if (!version.ok()) return fail(version.error());
    e.version = *version;
    out.versions.push_back(*version);
  }
  Result<FoundJournal> found = LoadMigrationJournal(entries);
  if (!found.ok()) return fail(found.error());
  // A finished journal is reported as well, whereas Decide passes over it.
  if (found->journal) {
    out.phase = found->journal->phase;
    out.target = found->journal->target;
    out.migration_plan_digest = found->journal->plan;
  }
  return out;
}

}  // namespace pluvo::repository::upgrade
