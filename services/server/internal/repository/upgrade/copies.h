// The file work of an upgrade: the durable backup copy with its digest computed in the same
// pass, the digest of a file, the free-space rule, and the rehearsal of the whole chain on
// a throw-away copy of a backup. Copies and digests stream and stop at the next read once
// the context has ended.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string digest,
//                          upgrade::CopyMigrationFile(ctx, "/w/app.db", dir + "/0.db"));
//   PLUVO_TRY(upgrade::RehearseMigration(ctx, dir, journal.entries[0]));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/upgrade/journal.h"

namespace pluvo::repository::upgrade {

// Bytes available to unprivileged users in a directory.
using FreeBytesProbe = std::function<Result<uint64_t>(const std::string& dir)>;

[[nodiscard]] Result<uint64_t> MigrationFreeBytes(const std::string& dir);

// Copies into a new file (mode 0600, never over an existing one), flushed with its
// directory; returns the SHA-256 of the bytes as lowercase hex.
[[nodiscard]] Result<std::string> CopyMigrationFile(const Context& ctx, const std::string& source,
                                                    const std::string& destination);

[[nodiscard]] Result<std::string> MigrationFileDigest(const Context& ctx, const std::string& path);

// Refuses when the disk cannot hold a backup, a rehearsal copy and the migration of every
// existing database file, with 16 MiB to spare.
[[nodiscard]] Error CheckMigrationFreeSpace(const std::vector<MigrationEntry>& entries,
                                            const FreeBytesProbe& probe);

// Migrates a copy of the entry's backup to the current version and throws the copy away.
[[nodiscard]] Error RehearseMigration(const Context& ctx, const std::string& upgrade_dir,
                                      const MigrationEntry& entry);

}  // namespace pluvo::repository::upgrade
