#include "packages/runtime/catalog/removal.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/catalog/installation.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::catalog {
namespace {

// Whether the tree is there; it must be free of links either way.
Result<bool> TreePresent(const std::string& path) {
  PLUVO_TRY(fsops::PlainPath(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("lstat", path, errno);
}

class Removal {
 public:
  Removal(handle::Runtime& rt, const install::InstallationReporter& progress,
          const records::InstallationLogReporter& log)
      : rt_(rt), progress_(progress), log_(log) {}

  Error Run(const Context& ctx, std::string_view id, bool delete_data) {
    PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt_.BeginWork(ctx));
    OnExit done{work.done};
    if (!handle::IsIdentifier(id)) return Errorf("invalid project id %q", id);
    PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                           rt_.locks().Lock(work.ctx, id, /*exclusive=*/true));
    OnExit unlock{release};
    PLUVO_TRY(rt_.operations().Recover(id));

    Report("removal-validating", "正在检查项目状态");
    Result<store::ProjectRecord> row = rt_.state().GetProject(work.ctx, id);
    if (!row.ok()) return handle::MapStoreError(row.error());

    Report("removal-stopping", "正在停止相关服务");
    PLUVO_ASSIGN_OR_RETURN(std::vector<store::ServiceRecord> services,
                           rt_.state().ActiveServices(work.ctx));
    for (const store::ServiceRecord& service : services) {
      if (service.project_id != id) continue;
      Error err = rt_.supervisor().Stop(work.ctx, service.id);
      if (err && !Is(err, processcompose::ErrServiceInstanceNotRunning())) {
        return Errorf("stop service instance %q: %w", service.id, err);
      }
      Log("已停止服务 " + service.id);
    }

    Report("removal-staging", "正在释放项目程序目录");
    const workspace::Workspace& ws = rt_.workspace();
    PLUVO_ASSIGN_OR_RETURN(std::string tree, ws.Resolve(row->relative_dir));
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, handle::RandomID());
    const std::string staged_name = "projects/." + std::string(id) + "-remove-" + suffix;
    handle::ProjectOperation journal{.id = std::string(id),
                                     .kind = "remove",
                                     .previous = row->relative_dir,
                                     .staged = staged_name,
                                     .cache_staged = staged_name,
                                     .delete_data = delete_data};
    const std::string cache_projects = filepath::Join(ws.cache(), "projects");
    const std::string cache_tree = filepath::Join(cache_projects, id);
    PLUVO_ASSIGN_OR_RETURN(journal.had_project, TreePresent(tree));
    PLUVO_ASSIGN_OR_RETURN(journal.had_cache, TreePresent(cache_tree));
    PLUVO_TRY(rt_.operations().Save(journal));

    // From here every way out finishes the journal: backward while the row stays, forward
    // once it is gone.
    Error body = Commit(work.ctx, journal, tree, cache_tree, cache_projects);
    Error recovered = rt_.operations().Recover(id);
    if (body) return Join(body, recovered);
    if (recovered) return recovered;
    Log("程序文件和项目专用运行环境已清理");
    Report("removal-complete", "项目卸载完成");
    return Error();
  }

 private:
  Error Commit(const Context& ctx, const handle::ProjectOperation& journal, const std::string& tree,
               const std::string& cache_tree, const std::string& cache_projects) {
    PLUVO_ASSIGN_OR_RETURN(std::string staged,
                           rt_.operations().ProjectOperationPath(journal.staged));
    const std::string staged_cache = filepath::Join(rt_.workspace().cache(), journal.cache_staged);
    if (journal.had_project) {
      if (::rename(tree.c_str(), staged.c_str()) != 0) return SysError("rename", tree, errno);
      PLUVO_TRY(fsops::SyncDir(rt_.workspace().projects()));
    }
    if (journal.had_cache) {
      if (::rename(cache_tree.c_str(), staged_cache.c_str()) != 0) {
        return SysError("rename", cache_tree, errno);
      }
      PLUVO_TRY(fsops::SyncDir(cache_projects));
    }
    Log("项目程序目录已移至待清理区");
    Report("removal-unregistering", "正在移除项目注册");
    if (Error err = rt_.state().DeleteProject(ctx, journal.id)) return handle::MapStoreError(err);
    Report("removal-cleaning", "正在清理程序文件和运行环境");
    return Error();  // the recovery after the commit deletes the staged trees
  }

  void Report(std::string phase, std::string message) {
    if (progress_) progress_({.phase = std::move(phase), .message = std::move(message)});
  }
  void Log(std::string message) {
    if (log_) log_({.source = "Runtime", .stream = "system", .message = std::move(message)});
  }

  handle::Runtime& rt_;
  const install::InstallationReporter& progress_;
  const records::InstallationLogReporter& log_;
};

}  // namespace

Error RemoveProjectWithObservers(handle::Runtime& rt, const Context& ctx, std::string_view id,
                                 bool delete_data, const install::InstallationReporter& progress,
                                 const records::InstallationLogReporter& log) {
  return Removal(rt, progress, log).Run(ctx, id, delete_data);
}

Error RemoveProject(handle::Runtime& rt, const Context& ctx, std::string_view id,
                    RemoveProjectOptions options) {
  return RemoveProjectWithObservers(rt, ctx, id, options.delete_data, nullptr, nullptr);
}

Result<records::Installation> StartProjectRemoval(handle::Runtime& rt,
                                                  install::ProjectOperations& ops,
                                                  const Catalog& catalog, std::string_view id,
                                                  RemoveProjectOptions options) {
  if (!handle::IsIdentifier(id)) return Errorf("invalid project id %q", id);
  PLUVO_ASSIGN_OR_RETURN(records::Project project,
                         records::GetProject(rt, Context::Background(), id));
  const bool external = project.source_kind == "external";
  std::vector<records::InstallationStep> steps =
      CatalogStepTitles(catalog, project.catalog_id, records::RemovalPlan(external));
  records::InstallationProgress initial{
      .phase = "removal-validating",
      .message = external ? "正在检查本地源码关联" : "正在检查卸载条件"};
  records::InstallationProgress final_progress{.phase = "removal-complete",
                                               .message = external ? "解除关联完成" : "卸载完成",
                                               .completed = 1,
                                               .total = 1};
  return ops.StartProjectOperation(
      std::string(id), external ? "detach" : "uninstall", std::move(steps), std::move(initial),
      std::move(final_progress),
      [&rt, id = std::string(id), delete_data = options.delete_data](
          const Context& ctx, const install::InstallationReporter& progress,
          const records::InstallationLogReporter& log) -> Result<std::optional<records::Project>> {
        PLUVO_TRY(RemoveProjectWithObservers(rt, ctx, id, delete_data, progress, log));
        return std::optional<records::Project>();
      });
}

}  // namespace pluvo::runtime::catalog
