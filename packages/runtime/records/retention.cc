/*
 * Decides which operation records and diagnostic logs are past the retention policy, and deletes
 * the logs. Collection lists directories and keeps each log's lstat result; PruneDiagnosticGroups
 * then ranks the groups by age and unlinks files that still match that result.
 * PruneProjectDiagnostics joins a project's runs and completed services into one list first, so
 * both share the same limits and a collection error leaves every file in place. Its callers here
 * take the project lock around it. ExpiredOperations stands apart: it returns ids and deletes
 * nothing.
 */
#include "packages/runtime/records/retention.h"

#include <dirent.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::records {
namespace {

WallTime ModifiedAt(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Device and inode tell whether it is the same file, size and modification time whether it was
// written since. The regular-file check covers b alone, because collection has already made it for
// a.
bool SameContent(const struct stat& a, const struct stat& b) {
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Entry names of dir in name order; a missing directory gives none.
Result<std::vector<std::string>> ListNames(std::string_view dir) {
  const std::string path(dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return SysError("open", path, errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Age is applied first, then the count over what is left, so records dropped for age use up none
// of the max_completed_operations places. A record without finished_at skips the age test and
// falls under the count alone.
std::vector<std::string> ExpiredOperations(const std::vector<OperationSummary>& records,
                                           const handle::RetentionPolicy& policy, WallTime now) {
  std::vector<std::string> expired;
  std::vector<const OperationSummary*> finished;
  for (const OperationSummary& r : records) {
    if (r.cancelable || r.state == "queued" || r.state == "running") continue;
    if (r.finished_at && now - *r.finished_at > policy.max_operation_age.Value()) {
      expired.push_back(r.id);
    } else {
      finished.push_back(&r);
    }
  }
  // Newest first, with the greater id ahead on equal times. With a limit of 1 and records a and b
  // updated at the same moment, the order is b, a, and a expires.
  std::sort(finished.begin(), finished.end(), [](const auto* a, const auto* b) {
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->id > b->id;
  });
  // A negative limit is raised to 0, which expires all finished records, instead of wrapping to a
  // huge index in the cast.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(policy.max_completed_operations, 0));
       i < finished.size(); ++i) {
    expired.push_back(finished[i]->id);
  }
  return expired;
}

Result<DiagnosticGroup> CollectDiagnosticFiles(const Context& ctx, std::string_view dir,
                                               const re2::RE2& pattern) {
  PLUVO_TRY(fsops::PlainPath(dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(dir));
  DiagnosticGroup group;
  for (const std::string& name : names) {
    if (ctx.Done()) return ctx.Err();
    if (!RE2::FullMatch(name, pattern)) continue;
    const std::string path = filepath::Join(dir, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name fails the regular-file
    // test and is skipped.
    if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
    if (!S_ISREG(st.st_mode)) continue;
    group.files.push_back({path, st});
    group.bytes += st.st_size;
    // The group is as young as its newest file. Without files it stays at the epoch, which is very
    // old to an age check.
    group.modified = std::max(group.modified, ModifiedAt(st));
  }
  return group;
}

Result<std::vector<DiagnosticGroup>> CollectRunGroups(const Context& ctx,
                                                      std::string_view runs_dir) {
  PLUVO_TRY(fsops::PlainPath(runs_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(runs_dir));
  std::vector<DiagnosticGroup> groups;
  for (const std::string& name : names) {
    if (!RE2::FullMatch(name, handle::DiagnosticsGroupPattern())) continue;
    const std::string dir = filepath::Join(runs_dir, name);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    PLUVO_ASSIGN_OR_RETURN(
        DiagnosticGroup group,
        CollectDiagnosticFiles(ctx, filepath::Join(dir, "logs"), handle::DiagnosticsLogPattern()));
    if (!group.files.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

PruneOutcome PruneDiagnosticGroups(const Context& ctx, std::vector<DiagnosticGroup> groups,
                                   const handle::RetentionPolicy& policy, WallTime now,
                                   const ServiceRowDropper& drop_service_row) {
  // Once sorted, index i is the number of groups ranked ahead of this one, which is what the count
  // limit compares. With 150 groups and a limit of 100, indexes 149 down to 100 go.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  int64_t total = 0;
  for (const DiagnosticGroup& g : groups) total += g.bytes;
  PruneOutcome out;
  DiagnosticsCleanup& done = out.cleanup;
  for (size_t i = groups.size(); i-- > 0;) {
    const DiagnosticGroup& g = groups[i];
    // total covers the groups not yet removed, so the byte test stops holding once enough old ones
    // are gone. Take 100, 50 and 20 MiB, oldest first, under a 128 MiB limit: 170 is over, the 100
    // goes, 70 remains and the other two stay.
    const bool remove = now - g.modified > policy.max_log_age.Value() ||
                        static_cast<int64_t>(i) >= policy.max_log_groups ||
                        total > policy.max_log_bytes;
    if (!remove) continue;
    for (const DiagnosticFile& f : g.files) {
      if (ctx.Done()) {
        out.error = ctx.Err();
        return out;
      }
      if (Error err = fsops::PlainPath(f.path)) {
        out.error = err;
        return out;
      }
      struct stat now_st {};
      if (::lstat(f.path.c_str(), &now_st) != 0) {
        if (errno == ENOENT) continue;
        out.error = SysError("lstat", f.path, errno);
        return out;
      }
      if (!SameContent(f.info, now_st)) {
        out.error = Errorf("diagnostic changed during cleanup: %s", f.path);
        return out;
      }
      if (::unlink(f.path.c_str()) != 0) {
        if (errno == ENOENT) continue;
        out.error = SysError("remove", f.path, errno);
        return out;
      }
      done.files_removed++;
      done.bytes_removed += now_st.st_size;
    }
    // The row goes last. If a file error returns earlier, the row is still there for a later prune
    // to find the service's logs through.
    if (!g.service_id.empty() && drop_service_row) {
      if (Error err = drop_service_row(g.service_id)) {
        out.error = err;
        return out;
      }
    }
    total -= g.bytes;
    done.groups_removed++;
  }
  return out;
}

PruneOutcome PruneProjectDiagnostics(handle::Runtime& rt, const Context& ctx,
                                     std::string_view project_id, WallTime now) {
  PruneOutcome out;
  const std::string journal = rt.operations().OperationPath(project_id);
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0) return out;  // recovery decides first
  // ENOENT alone proves there is no journal; any other failure stops here rather than pruning over
  // a possible pending recovery.
  if (errno != ENOENT) {
    out.error = SysError("lstat", journal, errno);
    return out;
  }
  auto row = rt.state().GetProject(ctx, project_id);
  if (!row.ok()) {
    if (!Is(handle::MapStoreError(row.error()), handle::ErrNotFound())) out.error = row.error();
    return out;
  }
  auto project = PublicProject(rt, *row);
  if (!project.ok()) {
    out.error = project.error();
    return out;
  }
  auto groups = CollectRunGroups(ctx, project->runs_dir);
  if (!groups.ok()) {
    out.error = groups.error();
    return out;
  }
  auto services = rt.state().CompletedServices(ctx, project_id);
  if (!services.ok()) {
    out.error = services.error();
    return out;
  }
  for (const store::ServiceRecord& svc : *services) {
    // Files are deleted under this directory, so the row must name exactly the one derived from
    // project and id: projects/demo and svc1 give projects/demo/services/svc1. One mismatch ends
    // the call before anything is removed.
    if (!handle::IsIdentifier(svc.id) ||
        svc.relative_dir != filepath::Join(row->relative_dir, "services", svc.id)) {
      out.error = Errorf("service diagnostic path disagrees with project");
      return out;
    }
    auto group = CollectDiagnosticFiles(ctx, filepath::Join(project->root_dir, "services", svc.id),
                                        handle::ServiceInstanceLogPattern());
    if (!group.ok()) {
      out.error = group.error();
      return out;
    }
    // Start and stop times count as activity. Without them a service that wrote no logs would stay
    // at the epoch and could lose its row to the age limit at once.
    for (const Time& t : {svc.started_at, svc.stopped_at}) {
      if (!t.IsZero()) {
        group->modified =
            std::max(group->modified, WallTime(std::chrono::duration_cast<WallTime::duration>(
                                          t.time_point().time_since_epoch())));
      }
    }
    group->service_id = svc.id;
    groups->push_back(std::move(*group));
  }
  return PruneDiagnosticGroups(
      ctx, std::move(*groups), rt.config().retention, now,
      [&](const std::string& id) { return rt.state().DeleteCompletedService(ctx, id); });
}

PruneOutcome PruneAllProjectDiagnostics(handle::Runtime& rt, const Context& ctx, WallTime now) {
  PruneOutcome total;
  auto rows = rt.state().ListProjects(ctx);
  if (!rows.ok()) {
    total.error = rows.error();
    return total;
  }
  for (const store::ProjectRecord& row : *rows) {
    auto release = rt.locks().Lock(ctx, row.id, /*exclusive=*/true);
    if (!release.ok()) {
      total.error = release.error();
      return total;
    }
    PruneOutcome one = PruneProjectDiagnostics(rt, ctx, row.id, now);
    (*release)();
    // Added before the error check, so the totals include what a failing project removed before it
    // stopped.
    total.cleanup.files_removed += one.cleanup.files_removed;
    total.cleanup.bytes_removed += one.cleanup.bytes_removed;
    total.cleanup.groups_removed += one.cleanup.groups_removed;
    if (one.error) {
      total.error = one.error;
      return total;
    }
  }
  return total;
}

PruneOutcome PruneDiagnostics(handle::Runtime& rt, const Context& ctx) {
  auto work = rt.BeginWork(ctx);
  if (!work.ok()) return PruneOutcome{.error = work.error()};
  PruneOutcome out = PruneAllProjectDiagnostics(rt, work->ctx, std::chrono::system_clock::now());
  work->done();
  return out;
}

void PruneAfterProjectWork(handle::Runtime& rt, const Context& ctx, std::string_view project_id) {
  if (ctx.Done()) return;
  // One deadline covers both the wait for the lock and the prune. If the lock is not obtained, the
  // prune is skipped without a log entry.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  auto release = rt.locks().Lock(bounded, project_id, /*exclusive=*/true);
  if (release.ok()) {
    PruneOutcome out =
        PruneProjectDiagnostics(rt, bounded, project_id, std::chrono::system_clock::now());
    (*release)();
    // Cancellation and running out of time stay quiet, since the prune is bounded on purpose. The
    // lock is already released when a warning is written.
    if (out.error && !Is(out.error, ErrCanceled()) && !Is(out.error, ErrDeadlineExceeded())) {
      rt.logger().Warn("prune project diagnostics",
                       {{"project", std::string(project_id)}, {"error", out.error.Message()}});
    }
  }
  cancel();
}

}  // namespace pluvo::runtime::records
