/*
 * Copies and hashes database files, decides whether the disk has room for an upgrade, and tries a
 * migration out on a copy. CopyMigrationFile and MigrationFileDigest share one read loop, so a
 * digest taken while copying can be compared with one computed later from the file.
 * RehearseMigration builds on the copy: it duplicates a backup that must already be in the upgrade
 * directory, locks and migrates the duplicate, then deletes it. A carried error skips the
 * remaining work after a failure, while closing and removal still run.
 */
#include "services/server/internal/repository/upgrade/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/repository/upgrade/lock.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {
namespace {

constexpr uint64_t kSpare = 16777216;
// The largest total for which total * 3 + kSpare still fits in 64 bits: (2^64 - 1 - 16777216) / 3,
// rounded down. Put back into the formula it gives 18446744073709551613; one byte more would wrap
// to 0 and make any disk look large enough. Recompute it whenever kSpare or the factor 3 changes.
constexpr uint64_t kMaxTotal = 6148914691230924799ULL;

// Streams the file through the hash and, when out >= 0, into `out`; the context is checked
// before every read.
Error Stream(const Context& ctx, int in, const std::string& in_path, int out,
             const std::string& out_path, crypto::Sha256Stream& sha) {
  char buf[64 * 1024];
  while (true) {
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", in_path, errno);
    }
    if (n == 0) return Error();
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
    if (out >= 0) {
      if (int code = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
        return SysError("write", out_path, code);
      }
    }
  }
}

}  // namespace

Result<uint64_t> MigrationFreeBytes(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return SysError("statfs", dir, errno);
  // f_bavail counts blocks of f_frsize bytes, not of f_bsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<std::string> CopyMigrationFile(const Context& ctx, const std::string& source,
                                      const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", source, errno);
  // O_EXCL turns an existing destination into an error instead of truncating an earlier backup. A
  // copy that fails later leaves its file in place, so a retry needs a new path or a removal
  // first.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return SysError("create", destination, errno);
  crypto::Sha256Stream sha;
  Error err = Stream(ctx, in.get(), source, out.get(), destination, sha);
  if (!err && ::fsync(out.get()) != 0) err = SysError("sync", destination, errno);
  if (!err) err = SyncMigrationDirectory(filepath::Dir(destination));
  // The descriptor is taken out of its guard so that the result of close can be reported, as a
  // delayed write error may surface only there, and so that it is not closed twice.
  int raw = out.release();
  if (::close(raw) != 0) err = Join(err, SysError("close", destination, errno));
  if (err) return err;
  return sha.HexDigest();
}

Result<std::string> MigrationFileDigest(const Context& ctx, const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", path, errno);
  crypto::Sha256Stream sha;
  PLUVO_TRY(Stream(ctx, in.get(), path, -1, "", sha));
  return sha.HexDigest();
}

Error CheckMigrationFreeSpace(const std::vector<MigrationEntry>& entries,
                              const FreeBytesProbe& probe) {
  const Error refusal(
      "not enough free disk space for database backup and rehearsal; original data preserved");
  uint64_t total = 0;
  bool overflow = false;
  for (const MigrationEntry& e : entries) {
    if (e.version == 0) continue;
    struct stat st;
    if (::stat(e.path.c_str(), &st) != 0) return SysError("stat", e.path, errno);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // total stays at or below kMaxTotal, so the subtraction cannot wrap. After a size that does
    // not fit, the sum stands still but the loop goes on, so a stat error on a later file is still
    // returned ahead of the refusal.
    if (size > kMaxTotal - total) overflow = true;
    if (!overflow) total += size;
  }
  std::vector<uint64_t> available;
  // Entries of version 0 are probed too, although they add nothing to the total. The refusal waits
  // until the probes have answered, so a probe error takes precedence over it.
  for (const MigrationEntry& e : entries) {
    PLUVO_ASSIGN_OR_RETURN(uint64_t bytes, probe(filepath::Dir(e.path)));
    available.push_back(bytes);
  }
  if (overflow || total > kMaxTotal) return refusal;
  // One database of 1000 bytes needs 3000 + 16777216 = 16780216 bytes. Each directory must offer
  // the whole sum, even when the databases are spread over several; exactly that many bytes is
  // enough.
  const uint64_t needed = total * 3 + kSpare;
  for (uint64_t bytes : available) {
    if (bytes < needed) return refusal;
  }
  return Error();
}

Error RehearseMigration(const Context& ctx, const std::string& upgrade_dir,
                        const MigrationEntry& entry) {
  if (entry.version == 0) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string dir = filepath::Join(upgrade_dir, "rehearsal-" + suffix);
  if (::mkdir(dir.c_str(), 0700) != 0) return SysError("mkdir", dir, errno);
  const std::string copy = filepath::Join(dir, "database.db");
  Error err;
  MaintenanceConnection conn;
  Result<std::string> copied =
      CopyMigrationFile(ctx, filepath::Join(upgrade_dir, entry.backup), copy);
  if (!copied.ok()) err = copied.error();
  if (!err) {
    Result<MaintenanceConnection> locked = LockMigrationDatabase(ctx, copy);
    if (locked.ok()) {
      conn = std::move(locked).value();
    } else {
      err = locked.error();
    }
  }
  if (!err) {
    err = conn.Run([&](sqldb::Handle& tx) -> Error {
      // The integrity check runs on the migrated schema before Commit, so a chain that completes
      // but leaves a database failing that check fails the rehearsal as well.
      PLUVO_TRY(MigrateSchema(ctx, tx, entry.role, entry.version, kCurrentSchemaVersion));
      return CheckDatabaseIntegrity(ctx, tx);
    });
  }
  if (!err) err = conn.Commit();
  // The connection is closed before its file is deleted, on the failure paths too, and an error
  // from closing is added to the earlier one.
  err = Join(err, conn.Close());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return err;
}

}  // namespace pluvo::repository::upgrade
