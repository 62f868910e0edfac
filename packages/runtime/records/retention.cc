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

namespace pluvo::runtime::records {
namespace {

WallTime ModifiedAt(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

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
  std::sort(finished.begin(), finished.end(), [](const auto* a, const auto* b) {
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->id > b->id;
  });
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
    if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
    if (!S_ISREG(st.st_mode)) continue;
    group.files.push_back({path, st});
    group.bytes += st.st_size;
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
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  int64_t total = 0;
  for (const DiagnosticGroup& g : groups) total += g.bytes;
  PruneOutcome out;
  DiagnosticsCleanup& done = out.cleanup;
  for (size_t i = groups.size(); i-- > 0;) {
    const DiagnosticGroup& g = groups[i];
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

}  // namespace pluvo::runtime::records
