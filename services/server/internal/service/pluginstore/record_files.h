// File operations of the package directory: bounded reads of record files and durable
// replacement of lifecycle records. Names are relative to the package root and resolved
// through it, so no stored name or planted link leads outside.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string bytes, ReadInstallationRecord(root,
//   "a.b/installation.json")); PLUVO_TRY(WriteAtomic(root, ".state/a.b.json", bytes));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::pluginstore {

inline constexpr size_t kMaxRecordBytes = 4 << 20;

// A regular file of at most 4 MiB. A missing file gives the stat error (IsNotExist); a link,
// directory or special file "plugin record is not a bounded regular file".
Result<std::string> ReadInstallationRecord(const ConfinedRoot& root, std::string_view name);

// Replaces the file atomically (mode 0600) and flushes its directory, so a record reported
// written survives a power loss.
Error WriteAtomic(const ConfinedRoot& root, std::string_view name, std::string_view bytes);

// Flushes a directory's entries (after a rename or creation in it) to the storage device.
Error SyncDirectory(const ConfinedRoot& root, std::string_view dir);

}  // namespace pluvo::service::pluginstore
