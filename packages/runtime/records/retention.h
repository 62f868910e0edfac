// Retention of diagnostics: which finished operation records and which log groups of a
// project go under the policy, and the removal of a group's files that refuses a file that
// changed since it was collected.
//
//   PLUVO_ASSIGN_OR_RETURN(auto groups, CollectRunGroups(ctx, project.runs_dir));
//   PLUVO_ASSIGN_OR_RETURN(auto done, PruneDiagnosticGroups(ctx, groups, policy, now, drop_row));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/records/installation.h"

namespace re2 {
class RE2;
}

namespace pluvo::runtime::records {

struct DiagnosticFile {
  std::string path;
  struct stat info {};  // as collected
};

// The log files of one run or one service instance, removed together.
struct DiagnosticGroup {
  std::vector<DiagnosticFile> files;
  WallTime modified{};
  int64_t bytes = 0;
  std::string service_id;  // empty for a run group
};

struct DiagnosticsCleanup {
  int64_t files_removed = 0;
  int64_t bytes_removed = 0;
  int64_t groups_removed = 0;
};

// The finished operation records to drop: those that ended more than max_operation_age
// ago, then all but the newest max_completed_operations. Records still queued or running,
// or with a cancel function registered, always stay.
struct OperationSummary {
  std::string id;
  std::string state;
  WallTime updated_at{};
  std::optional<WallTime> finished_at;
  bool cancelable = false;
};
std::vector<std::string> ExpiredOperations(const std::vector<OperationSummary>& records,
                                           const handle::RetentionPolicy& policy, WallTime now);

// The regular files of dir whose names match pattern, in name order; a missing directory
// gives an empty group.
Result<DiagnosticGroup> CollectDiagnosticFiles(const Context& ctx, std::string_view dir,
                                               const re2::RE2& pattern);
// One group per install or run directory of runs_dir that holds log files.
Result<std::vector<DiagnosticGroup>> CollectRunGroups(const Context& ctx,
                                                      std::string_view runs_dir);

// Removes the groups the policy no longer keeps, oldest first: older than max_log_age,
// beyond the newest max_log_groups, or while the total exceeds max_log_bytes. For a service
// group, drop_service_row is called once its files are handled.
using ServiceRowDropper = std::function<Error(const std::string& service_id)>;
struct PruneOutcome {
  DiagnosticsCleanup cleanup;
  Error error;  // the counts above stay valid when the prune stopped early
};
PruneOutcome PruneDiagnosticGroups(const Context& ctx, std::vector<DiagnosticGroup> groups,
                                   const handle::RetentionPolicy& policy, WallTime now,
                                   const ServiceRowDropper& drop_service_row);

// Prunes one project's log groups; the caller holds the project's exclusive lock. A project
// with a pending operation journal, or without a row, keeps everything.
PruneOutcome PruneProjectDiagnostics(handle::Runtime& rt, const Context& ctx,
                                     std::string_view project_id, WallTime now);
// Every project in id order, one exclusive project lock at a time.
PruneOutcome PruneAllProjectDiagnostics(handle::Runtime& rt, const Context& ctx, WallTime now);
// On demand: admitted as work, so a closed runtime answers "context canceled" and zero counts.
PruneOutcome PruneDiagnostics(handle::Runtime& rt, const Context& ctx);
// After an action run or a service start or stop: at most 2 seconds, failures only logged.
void PruneAfterProjectWork(handle::Runtime& rt, const Context& ctx, std::string_view project_id);

}  // namespace pluvo::runtime::records
