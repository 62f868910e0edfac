/*
 * Writes, finds, checks and clears away the records that let an interrupted upgrade be recognised
 * later. Writing turns a journal or receipt into one line of JSON and flushes both the file and
 * its directory. Loading gathers journal paths from receipts and from directory scans, validates
 * each journal, and settles on one or reports a conflict. An upgrade directory counts as published
 * once it holds journal.json; before that it may hold only preparing.json, and
 * DiscardUnpublishedMigrationCopies deletes such a directory when its record matches the current
 * plan and entries. Doubtful data leads to an error or is left where it is.
 */
#include "services/server/internal/repository/upgrade/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/repository/upgrade/plan.h"

namespace pluvo::repository::upgrade {
namespace {

using ordered = nlohmann::ordered_json;

const Error kInvalidJournal("invalid upgrade journal; data preserved");

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// in the file. Empty backup and digest are left out, and DecodeJournal reads a missing key back as
// an empty string.
ordered EntryValue(const MigrationEntry& e) {
  ordered v;
  v["path"] = e.path;
  v["role"] = e.role;
  v["version"] = e.version;
  if (!e.backup.empty()) v["backup"] = e.backup;
  if (!e.digest.empty()) v["digest"] = e.digest;
  return v;
}

// The file's bytes; a missing file is reported with ENOENT so callers can tell.
Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the path exists; errors other than absence are returned.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("stat", path, errno);
}

// The names of the "upgrade-" subdirectories; nothing when the directory is absent.
Result<std::vector<std::string>> UpgradeDirectories(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return SysError("open", dir, errno);
  }
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (!strings::HasPrefix(name, "upgrade-")) continue;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the callers handle the directories in the same
  // sequence on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks shape and types only; the meaning of the values is left to the callers. A missing
// "format" or "entries", or a value of the wrong type, throws inside the block and becomes
// kInvalidJournal, while other missing keys take their defaults.
Result<MigrationJournal> DecodeJournal(const std::string& text) {
  // The final false makes bad JSON come back as a discarded value instead of an exception, which
  // matters because this line is outside the try block.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return kInvalidJournal;
  MigrationJournal j;
  try {
    j.format = v.at("format").get<int64_t>();
    j.plan = v.value("plan", "");
    // The default also fixes the type that value() returns: a plain 0 would read the number as int
    // and could cut it short.
    j.target = v.value("target", int64_t{0});
    j.phase = v.value("phase", "");
    for (const nlohmann::json& e : v.at("entries")) {
      MigrationEntry entry;
      entry.path = e.value("path", "");
      entry.role = e.value("role", "");
      entry.version = e.value("version", int64_t{0});
      entry.backup = e.value("backup", "");
      entry.digest = e.value("digest", "");
      j.entries.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception&) {
    return kInvalidJournal;
  }
  return j;
}

}  // namespace

std::string JournalJSON(const MigrationJournal& journal) {
  ordered v;
  v["format"] = journal.format;
  v["plan"] = journal.plan;
  v["target"] = journal.target;
  v["phase"] = journal.phase;
  // Setting an array first makes a journal without entries print [] rather than leave the key out.
  v["entries"] = ordered::array();
  for (const MigrationEntry& e : journal.entries) v["entries"].push_back(EntryValue(e));
  return v.dump();
}

std::string ReceiptJSON(const std::string& journal_path) {
  ordered v;
  v["journal"] = journal_path;
  return v.dump();
}

// Flushing a file does not by itself guarantee that its name in the directory is on disk, so a new
// or renamed file needs this second flush. CopyMigrationFile relies on it as well.
Error SyncMigrationDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", dir, errno);
  return Error();
}

Error WriteMigrationJSON(const std::string& path, const std::string& json) {
  // The line feed is added here because JournalJSON and ReceiptJSON both end without one.
  PLUVO_TRY(platform::fsutil::WriteFileAtomic(path, json + "\n", 0600));
  // The next phase relies on the rename having reached the disk.
  return SyncMigrationDirectory(filepath::Dir(path));
}

Result<MigrationJournal> ReadMigrationJournal(const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  PLUVO_ASSIGN_OR_RETURN(MigrationJournal j, DecodeJournal(text));
  if (j.format != 1 || j.entries.empty() ||
      (j.phase != kPhasePrepared && j.phase != kPhaseValidated &&
       j.phase != kPhaseBusinessWrites)) {
    return kInvalidJournal;
  }
  // The first entry decides where the journal must live. For /w/app.db the only accepted form is
  // /w/app.db.migrations/upgrade-<something>/journal.json, so a journal copied elsewhere or
  // renamed is refused even if its content is valid.
  const std::string& first = j.entries.front().path;
  std::string upgrade_dir = filepath::Dir(path);
  if (!strings::HasPrefix(first, "/") || filepath::Dir(upgrade_dir) != first + ".migrations" ||
      filepath::Base(path) != "journal.json" ||
      !strings::HasPrefix(filepath::Base(upgrade_dir), "upgrade-")) {
    return Error("upgrade journal is outside its managed directory; data preserved");
  }
  for (const MigrationEntry& e : j.entries) {
    if (e.version == 0) continue;
    // The backup name is later joined to the upgrade directory, so it must be a bare name that
    // cannot lead out of it. 64 is the length of a SHA-256 in hex; only the length is checked
    // here, not the digits or the file. Entries of version 0 have no backup and are passed over.
    if (e.backup.empty() || e.backup == "." || e.backup == ".." ||
        e.backup.find('/') != std::string::npos || e.digest.size() != 64) {
      return Error("invalid backup identity; data preserved");
    }
  }
  return j;
}

// Returns an empty FoundJournal when no receipt or journal exists. An unfinished journal wins over
// finished ones, and two unfinished ones are an error. Between finished journals the higher target
// wins, and equal targets must carry the same plan. One unreadable or invalid candidate fails the
// whole call, even if another would have been chosen.
Result<FoundJournal> LoadMigrationJournal(const std::vector<MigrationEntry>& entries) {
  // A receipt and the directory scan normally lead to the same journal. The set keeps one copy of
  // equal paths; otherwise a single unfinished upgrade would conflict with itself below.
  std::set<std::string> candidates;
  for (const MigrationEntry& e : entries) {
    Result<std::string> receipt = ReadFile(e.path + ".upgrade.json");
    if (receipt.ok()) {
      nlohmann::json v = nlohmann::json::parse(*receipt, nullptr, false);
      if (v.is_discarded()) return Error("invalid upgrade receipt; data preserved");
      std::string journal;
      if (v.is_object() && v.contains("journal") && v["journal"].is_string()) {
        journal = v["journal"].get<std::string>();
      }
      if (journal.empty() || journal[0] != '/') {
        return Error("invalid upgrade receipt; data preserved");
      }
      // The target is not looked up here, so a receipt naming a journal that is gone makes
      // ReadMigrationJournal fail instead of counting as no upgrade.
      candidates.insert(journal);
    } else if (!IsNotExist(receipt.error())) {
      return receipt.error();
    }
    std::string dir = e.path + ".migrations";
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> subdirs, UpgradeDirectories(dir));
    for (const std::string& sub : subdirs) {
      std::string journal = dir + "/" + sub + "/journal.json";
      PLUVO_ASSIGN_OR_RETURN(bool exists, Exists(journal));
      if (exists) candidates.insert(journal);
    }
  }
  FoundJournal found;
  for (const std::string& path : candidates) {
    PLUVO_ASSIGN_OR_RETURN(MigrationJournal j, ReadMigrationJournal(path));
    if (!found.journal) {
      found.journal = std::move(j);
      found.path = path;
      continue;
    }
    MigrationJournal& sel = *found.journal;
    if (!j.Finished() && !sel.Finished()) {
      return Error("workspace databases reference different unfinished upgrades; data preserved");
    }
    if (!j.Finished()) {
      found.journal = std::move(j);
      found.path = path;
      continue;
    }
    // The selected journal is unfinished and this one is finished, so the selection stands
    // whatever the targets are.
    if (!sel.Finished()) continue;
    if (j.target > sel.target) {
      found.journal = std::move(j);
      found.path = path;
    } else if (j.target == sel.target && j.plan != sel.plan) {
      return Error("workspace databases reference different migration contracts; data preserved");
    }
  }
  return found;
}

Error DiscardUnpublishedMigrationCopies(const std::string& migrations_dir,
                                        const std::vector<MigrationEntry>& entries) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> subdirs, UpgradeDirectories(migrations_dir));
  for (const std::string& sub : subdirs) {
    std::string dir = migrations_dir + "/" + sub;
    PLUVO_ASSIGN_OR_RETURN(bool published, Exists(dir + "/journal.json"));
    // This test comes before preparing.json is read, since a published directory may still contain
    // that file and its backups must be kept.
    if (published) continue;
    Result<std::string> text = ReadFile(dir + "/preparing.json");
    if (!text.ok()) {
      if (IsNotExist(text.error())) continue;
      return text.error();
    }
    Result<MigrationJournal> j = DecodeJournal(*text);
    // An unreadable record, another plan or a different number of entries means the directory
    // cannot be matched to this upgrade, so it stays. The size test also keeps the index in the
    // loop below within bounds.
    if (!j.ok() || j->format != 1 || j->plan != MigrationPlanDigest() ||
        j->entries.size() != entries.size()) {
      continue;
    }
    bool same = true;
    for (size_t i = 0; i < entries.size(); ++i) {
      const MigrationEntry& a = j->entries[i];
      const MigrationEntry& b = entries[i];
      // Entries are compared position by position, so the same databases in another order do not
      // match. Backup and digest are ignored, as a record written before the copies were made may
      // lack them.
      if (a.path != b.path || a.role != b.role || a.version != b.version) same = false;
    }
    if (!same) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return Errorf("removing %s: %s", dir, ec.message());
  }
  return Error();
}

}  // namespace pluvo::repository::upgrade
