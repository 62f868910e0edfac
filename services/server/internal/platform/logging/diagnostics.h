// The workspace's diagnostics directory: one instance directory per server process, its
// daily log files, and the retention that keeps all of them within a total size and an
// age. A live process holds its instance's ".active.lock"; only files of dead instances
// (and the process's own older files) are ever deleted.
//
//   <diagnostics>/.retention.lock
//   <diagnostics>/instance-Ab12Cd/.active.lock
//   <diagnostics>/instance-Ab12Cd/server-2025-01-31.log, server-2025-01-31-000001.log
//
//   PLUVO_ASSIGN_OR_RETURN(LoggerSetup setup,
//                          ConfigureWorkspaceLogger(diag_dir, DefaultRetentionPolicy(), "info"));
//   PLUVO_ASSIGN_OR_RETURN(filelock::Lock held, BorrowInactiveDiagnostic(diag_dir, rel));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/platform/logging/logger_setup.h"

namespace pluvo::platform::logging {

struct RetentionPolicy {
  int64_t max_file_bytes = 0;   // the writer's limit per file
  int64_t max_total_bytes = 0;  // all diagnostics log files together
  std::chrono::nanoseconds max_age{0};
};

inline constexpr int64_t kDefaultMaxTotalLogBytes = 512LL * 1024 * 1024;
inline constexpr std::chrono::hours kDefaultLogMaxAge{14 * 24};

// 20 MiB per file, 512 MiB in all, 14 days.
RetentionPolicy DefaultRetentionPolicy();

extern const Error kErrRetentionLimits;       // "diagnostic retention limits must be positive"
extern const Error kErrNotManagedDiagnostic;  // "not a managed diagnostic file"

// "server-YYYY-MM-DD.log" or "server-YYYY-MM-DD-NNNNNN.log", nothing before or after.
bool IsDiagnosticLogName(std::string_view name);

// True for "instance-…/<diagnostic log name>", exactly two segments.
bool IsDiagnosticFile(std::string_view relative_path);

// For a diagnostic file, its instance's ".active.lock" taken without waiting: the caller
// may delete the file while it holds the lock. Fails while the instance's process lives.
Result<filelock::Lock> BorrowInactiveDiagnostic(const std::string& diagnostics_dir,
                                                std::string_view relative_path);

// Deletes, oldest first, log files of the own instance (never own_current_file) and of
// dead instances while all log files together exceed max_total_bytes or a file is older
// than max_age. Does nothing when another process is applying retention. Returns the
// deletion failures joined.
Error RetainDiagnostics(const std::string& diagnostics_dir, const std::string& own_instance_dir,
                        const std::string& own_current_file, const RetentionPolicy& policy,
                        Time now);

// Creates a fresh instance directory, locks it, and installs the process logger over a
// daily writer in it that applies retention after every new file (and once now). The
// close function closes the writer and releases the instance; later calls repeat the
// first result.
Result<LoggerSetup> ConfigureWorkspaceLogger(const std::string& diagnostics_dir,
                                             const RetentionPolicy& policy,
                                             std::string_view level_name,
                                             const LoggerOutputs& outputs = {});

}  // namespace pluvo::platform::logging
