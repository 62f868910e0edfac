/*
 * Attaches a directory the user already has as a runtime project, either directly or from a
 * catalog entry. Both ways end in one Attach object, which checks the request and paths, takes the
 * project's lock, opens an install journal and then builds the project's tree, with the state
 * gathered in its fields along the way. The catalog route first turns the entry into a request and
 * hands the attach to the project operations as a callback. The steps have a fixed order: whatever
 * can fail on bad input comes before the journal, and the row is written after the tree is
 * complete.
 */
#include "packages/runtime/catalog/external.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/time_text.h"
#include "packages/runtime/catalog/installation.h"
#include "packages/runtime/detect/repository.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/operations.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/install/commands.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/records/sources.h"

namespace pluvo::runtime::catalog {
namespace {

// Stored as receipt.json in the project's tree. Its data directory is the one in use, so it is
// filled in even when the request named none; the specification in the row leaves its external
// data empty in that case.
struct ExternalReceipt {
  Time attached_at;
  std::string data_dir;
  std::string id;
  std::string source_dir;
  std::string source_kind;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("attachedAt", &ExternalReceipt::attached_at),
      json::Field("dataDir", &ExternalReceipt::data_dir), json::Field("id", &ExternalReceipt::id),
      json::Field("sourceDir", &ExternalReceipt::source_dir),
      json::Field("sourceKind", &ExternalReceipt::source_kind));
};

// An empty reporter is allowed, and AttachExternalProject passes one. The counts stay at zero for
// phases that have no measure; the final one reports 1 of 1.
void Report(const install::InstallationReporter& progress, std::string phase, std::string message,
            int64_t completed = 0, int64_t total = 0) {
  if (progress) {
    progress({.phase = std::move(phase),
              .message = std::move(message),
              .completed = completed,
              .total = total});
  }
}

// Falls back to the text as given when the path cannot be resolved, for example because it does
// not exist yet, so that PathWithin still has something to compare. The buffer from realpath is
// allocated with malloc and has to be freed here.
std::string Resolved(std::string_view path) {
  const std::string text(path);
  char* real = ::realpath(text.c_str(), nullptr);
  if (real == nullptr) return text;
  std::string out(real);
  ::free(real);
  return out;
}

std::vector<std::string> EngineURLs(const std::map<std::string, std::vector<std::string>>& urls,
                                    const std::string& engine) {
  auto it = urls.find(engine);
  return it == urls.end() ? std::vector<std::string>{} : it->second;
}

// One attempt at attaching. The first four fields are references to the caller's arguments, so the
// object must not outlive them, and the remaining state is filled once, so each attempt needs a
// new object.
class Attach {
 public:
  Attach(handle::Runtime& rt, const install::InstallationReporter& progress,
         const records::InstallationLogReporter& log, const ExternalProjectRequest& req)
      : rt_(rt), progress_(progress), log_(log), req_(req) {}

  Result<records::Project> Run(const Context& ctx) {
    Report(progress_, "validating", "正在校验外部项目");
    PLUVO_TRY(ValidateExternalProjectRequest(req_));
    // From here on the resolved path is used in place of the request's text. It goes into the row,
    // and a later attach compares against it.
    Result<std::string> source = ExistingExternalDirectory(req_.source_dir);
    if (!source.ok()) return Errorf("source directory: %w", source.error());
    source_ = *source;
    // A blank data directory leaves external_data_ empty, which Armed takes to mean the runtime's
    // own data directory.
    if (!strings::TrimSpace(req_.data_dir).empty()) {
      Result<std::string> data = ExistingExternalDirectory(req_.data_dir);
      if (!data.ok()) return Errorf("data directory: %w", data.error());
      external_data_ = *data;
    }
    const workspace::Workspace& ws = rt_.workspace();
    // Neither directory may be the workspace root, the cache or anything below them, where the
    // runtime creates and replaces its own files. With a root of /w, /w/projects/a is refused and
    // /work is accepted. The paths have their links resolved already, so a link into the workspace
    // is caught too.
    for (const auto& [label, dir] :
         {std::pair<std::string, std::string>{"source", source_}, {"data", external_data_}}) {
      if (dir.empty()) continue;
      if (PathWithin(dir, ws.root()) || PathWithin(dir, ws.cache())) {
        return Errorf("external %s directory must be outside Runtime-owned directories", label);
      }
    }
    environment_ = req_.environment.empty() ? "native" : req_.environment;
    tools_ = req_.tools;
    // A list in the request is used as it stands, even when it is empty. When it is absent,
    // "native" runs no commands and "mise" takes the detected ones below.
    if (req_.install) {
      for (const records::Command& c : *req_.install) {
        commands_.push_back({.executable = c.executable,
                             .args = c.args,
                             .cwd = c.cwd,
                             .env = c.env,
                             .timeout = c.timeout.Value()});
      }
    }
    ecosystem_ = "external";
    // Detection receives the requested tools and its answer replaces them, so the toolchain step
    // and the stored specification both use the detected set. Other environments skip it and keep
    // the ecosystem "external".
    if (environment_ == "mise") {
      Report(progress_, "detecting", "正在检测外部项目生态和依赖");
      Result<detect::Detection> detected = detect::Repository(source_, tools_);
      if (!detected.ok()) {
        // The sentinel is wrapped so that callers can match it with Is; the detector's own error
        // is added as text.
        return Errorf("%w: %v", handle::ErrEnvironmentNotDetected(), detected.error());
      }
      tools_ = detected->tools;
      if (!req_.install) commands_ = detected->install_commands;
      ecosystem_ = detected->kind;
    }

    id_ = std::string(strings::TrimSpace(req_.id));
    // The lock is taken before the existing row is read, so that two attaches of one id cannot
    // both decide on the same old row. It is released when Run returns, after the recovery below
    // has finished.
    PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                           rt_.locks().Lock(ctx, id_, /*exclusive=*/true));
    OnExit unlock{release};
    PLUVO_ASSIGN_OR_RETURN(previous_,
                           install::ReplaceableProjectRow(rt_, ctx, id_, req_.replace_existing));
    if (previous_) {
      PLUVO_ASSIGN_OR_RETURN(records::Project existing, records::PublicProject(rt_, *previous_));
      // Permission to replace is not enough: the row must also be an external project of this same
      // directory. Otherwise an id that happens to match would take over a different project.
      if (existing.source_kind != "external" || existing.source_dir != source_) {
        return Errorf("project %q does not reference the selected external source: %w", id_,
                      handle::ErrAlreadyExists());
      }
    }

    // From this call on there is a journal to settle, so every later failure has to pass through
    // RecoverInstall. Armed is evaluated as its argument, so it has finished, with a project or an
    // error, before the recovery starts.
    PLUVO_ASSIGN_OR_RETURN(handle::Operations::Begun begun,
                           rt_.operations().BeginInstall(id_, previous_));
    journal_ = std::move(begun.journal);
    tree_ = std::move(begun.tree);
    // Until the row is written the recovery rolls the new tree back, after it forward.
    return install::RecoverInstall(rt_, id_, Armed(ctx));
  }

 private:
  // Its early returns do no clean-up of their own and rely on the recovery in Run. Calling it
  // without an open journal would leave half-built trees behind.
  Result<records::Project> Armed(const Context& ctx) {
    const workspace::Workspace& ws = rt_.workspace();
    // A plain mkdir is used for the tree so that one that already exists is an error instead of
    // being reused.
    if (::mkdir(tree_.c_str(), 0700) != 0) return SysError("mkdir", tree_, errno);
    for (const char* name : {"environment", "runs", "generated", "services"}) {
      if (Error err = MkdirAll(filepath::Join(tree_, name), 0700)) {
        return Errorf("create project control directory: %w", err);
      }
    }
    // The runtime's own data directory is made even when the user's is in use, because the row
    // names it in data_relative_dir either way.
    const std::string own_data = ws.DataDir(id_);
    PLUVO_TRY(MkdirAll(own_data, 0700));
    const std::string cache_dir = ws.ProjectCacheDir(id_);
    PLUVO_TRY(MkdirAll(cache_dir, 0700));
    const std::string data_dir = external_data_.empty() ? own_data : external_data_;
    PLUVO_TRY(records::PrepareCatalogDataDirectories(data_dir, req_.data_directories));
    // Checked before the toolchain and the commands, so a refused overlay does not cost a long
    // installation first.
    PLUVO_TRY(handle::RejectExternalCatalogSourceOverlay(req_.catalog_dir, req_.catalog_overlay));

    const auto engine_urls = records::CatalogEngineDownloadBaseURLs(req_.sources);
    {
      records::InstallationLineWriter out("mise", "output", log_);
      Error err = install::PrepareProjectToolchain(
          rt_, ctx, environment_, tree_, filepath::Join(tree_, "environment"), tools_,
          [&out](std::string_view line) { out.Write(line); },
          install::ToolchainInstallationReporter(progress_), req_.sources);
      // The flush comes before the error is looked at, so that output still held by the writer
      // reaches the log when the preparation failed.
      out.Flush();
      if (err) {
        return Errorf("prepare external project toolchain: %w", install::MapToolchainError(err));
      }
    }
    const std::string logs_dir = filepath::Join(tree_, "runs", "install", "logs");
    PLUVO_TRY(MkdirAll(logs_dir, 0700));
    // The commands get the new tree as project directory and the user's directory separately as
    // external source, so the two must not be swapped.
    const install::InstallCommandBinding binding{
        .mise_base_urls = EngineURLs(engine_urls, "mise"),
        .disable_official_fallback = req_.sources.disable_builtin_fallback,
        .project_dir = tree_,
        .external_source_dir = source_,
        .cache_dir = cache_dir,
        .data_dir = data_dir,
    };
    // Captures locals by reference, so it must not be kept beyond this function. The source
    // environment is a parameter because it can be the primary or the fallback one, which is not
    // settled here.
    install::CommandPreparer prepare = [&](const runner::Command& command,
                                           const install::Environment& sources) {
      return install::PrepareExternalInstallCommand(ctx, rt_, command, environment_, tools_,
                                                    sources, binding);
    };
    std::optional<install::Environment> fallback;
    if (req_.sources.fallback) fallback = req_.sources.fallback->environment;
    PLUVO_TRY(install::RunProjectInstallCommands(
        ctx, commands_, logs_dir, progress_, log_, req_.sources.primary.environment, fallback,
        prepare, rt_.config().retention.max_log_file_bytes));
    PLUVO_TRY(install::PrepareProjectSupervisorStep(rt_, ctx, req_.adapter, engine_urls,
                                                    req_.sources.disable_builtin_fallback,
                                                    progress_, log_));
    // Running services of the old project are stopped late, once the toolchain, commands and
    // supervisor are ready, so a failure in those steps leaves them running. It still has to come
    // before the overlay, which changes the data directory they may be using.
    if (previous_) PLUVO_TRY(rt_.StopProjectServices(ctx, id_));
    if (Error err = rt_.operations().ApplyOverlay(ctx, journal_, req_.catalog_dir,
                                                  req_.catalog_overlay, data_dir)) {
      return Errorf("apply catalog data overlay: %w", err);
    }

    // Records the choices as resolved, such as detected tools and the "native" default, not as
    // requested. The catalog id and version let a later listing link the project to its entry and
    // notice a version change.
    records::ProjectSpec spec{
        .environment = environment_,
        .tools = tools_,
        .adapter = req_.adapter,
        .catalog_id = req_.catalog_id,
        .catalog_version = req_.catalog_version,
        .source_kind = "external",
        .external_source = source_,
        .external_data = external_data_,
        .engine_download_base_urls = engine_urls,
        .disable_official_fallback = req_.sources.disable_builtin_fallback,
    };
    Result<std::string> spec_json = json::MarshalChecked(spec);
    if (!spec_json.ok()) {
      return Errorf("encode external project specification: %w", spec_json.error());
    }
    // Taken once so that the receipt and the row carry the same time.
    const Time attached_at = Time::Now();
    ExternalReceipt receipt{.attached_at = attached_at,
                            .data_dir = data_dir,
                            .id = id_,
                            .source_dir = source_,
                            .source_kind = "external"};
    Result<std::string> receipt_json = json::MarshalIndent(receipt);
    if (!receipt_json.ok()) {
      return Errorf("write external project receipt: %w", receipt_json.error());
    }
    if (Error err =
            fsops::WriteFile(filepath::Join(tree_, "receipt.json"), *receipt_json + "\n", 0600)) {
      return Errorf("write external project receipt: %w", err);
    }
    Report(progress_, "registering", "正在注册外部项目");
    // The tree and the projects directory are synced before the row is written. In the other
    // order, a crash could leave a "ready" row whose tree had not reached the disk.
    PLUVO_TRY(fsops::SyncDir(tree_));
    PLUVO_TRY(fsops::SyncDir(ws.projects()));
    // The row stores the tree relative to the workspace root: root /w and tree /w/projects/a give
    // "projects/a".
    PLUVO_ASSIGN_OR_RETURN(std::string relative, filepath::Rel(ws.root(), tree_));
    // Nothing is cloned, so the repository field holds the source path and the revision is a fixed
    // word.
    const store::ProjectRecord committed{
        .id = id_,
        .repository = source_,
        .revision = "external",
        .ecosystem = ecosystem_,
        .state = "ready",
        .relative_dir = relative,
        .data_relative_dir = ws.DataRelative(id_),
        .spec_json = *spec_json,
        .installed_at = attached_at,
    };
    // Whether to replace or create follows from the row read under the lock, which is still held.
    Error written = previous_ ? rt_.state().ReplaceProject(ctx, committed)
                              : rt_.state().CreateProject(ctx, committed);
    if (written) return handle::MapStoreError(written);
    // The row now exists, so this recovery completes the switch to the new tree. It runs before
    // the project is read and before completion is reported.
    PLUVO_TRY(rt_.operations().Recover(id_));
    PLUVO_ASSIGN_OR_RETURN(records::Project project, records::PublicProject(rt_, committed));
    Report(progress_, "complete", "外部项目已准备完成", 1, 1);
    return project;
  }

  handle::Runtime& rt_;
  const install::InstallationReporter& progress_;
  const records::InstallationLogReporter& log_;
  const ExternalProjectRequest& req_;

  std::string source_;
  std::string external_data_;
  std::string environment_;
  std::map<std::string, std::string> tools_;
  std::vector<runner::Command> commands_;
  std::string ecosystem_;
  std::string id_;
  // Empty for a first attach. Run sets it under the lock, and Armed uses it to decide whether
  // services are stopped and which store call is made.
  std::optional<store::ProjectRecord> previous_;
  handle::ProjectOperation journal_;
  std::string tree_;
};

}  // namespace

// The id depends on the path text, so callers should pass a resolved directory: two spellings of
// one directory would otherwise give two projects. The same entry and directory give the same id
// again, which is how a repeated installation is recognised as an update.
std::string ExternalCatalogProjectID(std::string_view entry_id, std::string_view dir) {
  return "external-" + std::string(entry_id) + "-" + handle::OverlayHash(dir).substr(0, 12);
}

// The id is tested without its surrounding spaces, so " tool " passes, and Run trims it again
// before use. Whether the directories exist is not checked here; Run does that.
Error ValidateExternalProjectRequest(const ExternalProjectRequest& r) {
  if (!handle::IsIdentifier(strings::TrimSpace(r.id))) return Errorf("invalid project id %q", r.id);
  if (strings::TrimSpace(r.source_dir).empty()) return Error("sourceDir is required");
  PLUVO_TRY(install::ValidateProjectSetup(r.environment, r.tools, r.install));
  PLUVO_TRY(install::ValidateCatalogReference(r.catalog_id, r.catalog_version));
  return records::ValidateAdapter(r.adapter);
}

// Surrounding spaces are dropped first. "tool" and "~/tool" are refused because they do not start
// with a slash, and a missing path fails in realpath with the system's reason. The directory check
// is made on the resolved path, so a link to a directory is accepted and its target returned.
Result<std::string> ExistingExternalDirectory(std::string_view path) {
  const std::string text(strings::TrimSpace(path));
  if (!text.starts_with('/')) return Error("path must be absolute");
  char* real = ::realpath(text.c_str(), nullptr);
  if (real == nullptr) return SysError("realpath", text, errno);
  const std::string resolved(real);
  ::free(real);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return SysError("stat", resolved, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%q is not a directory", resolved);
  return resolved;
}

// Works on the relative path from root to path. For root /w, /w/a gives "a" and is inside, while
// /w2 gives "../w2" and is outside, which a plain prefix test would get wrong.
bool PathWithin(std::string_view path, std::string_view root) {
  Result<std::string> rel = filepath::Rel(Resolved(root), Resolved(path));
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  // Looks for ".." as a whole component, so a directory below root named "..data" still counts as
  // inside.
  return *rel != ".." && !rel->starts_with("../");
}

Result<records::Project> AttachExternalProjectWithProgress(
    handle::Runtime& rt, const Context& ctx, const install::InstallationReporter& progress,
    const records::InstallationLogReporter& log, const ExternalProjectRequest& request) {
  return Attach(rt, progress, log, request).Run(ctx);
}

Result<records::Project> AttachExternalProject(handle::Runtime& rt, const Context& ctx,
                                               const ExternalProjectRequest& request) {
  // The attach runs under the context of the admitted work, not the caller's, and the work is
  // marked done on every return after this point.
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  return AttachExternalProjectWithProgress(rt, work.ctx, nullptr, nullptr, request);
}

// Checks the entry, the directory and the settings before anything is started, so mistakes in them
// come back from this call and not from a failed operation.
Result<records::Installation> StartExternalCatalogInstallation(handle::Runtime& rt,
                                                               install::ProjectOperations& ops,
                                                               const Catalog& catalog,
                                                               std::string_view entry_id,
                                                               std::string_view source_dir) {
  PLUVO_ASSIGN_OR_RETURN(Definition def, catalog.Find(entry_id));
  Result<std::string> dir = ExistingExternalDirectory(source_dir);
  if (!dir.ok()) return Errorf("source directory: %w", dir.error());
  PLUVO_ASSIGN_OR_RETURN(records::Adapter adapter, CatalogAdapter(def));
  PLUVO_ASSIGN_OR_RETURN(handle::CatalogInstallationSettings sources,
                         ResolveCatalogInstallationSettings(rt, def));
  // The id is derived from the resolved directory. No data directory is set, so the project uses
  // the runtime's own, and replacement is allowed so that a second run can update the project.
  ExternalProjectRequest request{.id = ExternalCatalogProjectID(def.id, *dir),
                                 .source_dir = *dir,
                                 .adapter = std::move(adapter),
                                 .environment = def.environment,
                                 .tools = def.tools,
                                 .install = def.install,
                                 .catalog_id = def.id,
                                 .catalog_version = def.version,
                                 .replace_existing = true,
                                 .data_directories = def.data_directories,
                                 .catalog_dir = def.source,
                                 .catalog_overlay = def.id + "/overlay",
                                 .sources = std::move(sources)};
  PLUVO_TRY(ValidateExternalProjectRequest(request));
  // This lookup picks the step titles and the word "update" or "attach". Attach reads the row
  // again under the lock and decides there what is replaced. A missing project is the normal first
  // case; other errors end the call.
  Result<records::Project> existing = records::GetProject(rt, Context::Background(), request.id);
  if (!existing.ok() && !Is(existing.error(), handle::ErrNotFound())) return existing.error();
  const bool update = existing.ok();
  std::vector<records::InstallationStep> steps =
      CatalogStepTitles(catalog, def.id,
                        records::InstallationPlan({
                            .external = true,
                            .update = update,
                            .toolchain = def.environment != "native" && !def.tools.empty(),
                            .commands = def.install && !def.install->empty(),
                            .services = !request.adapter.services.empty(),
                        }));
  // Copied before the call because the request is moved into the callback there. Arguments are
  // evaluated in no fixed order, so reading request.id among them could find a string already
  // moved from.
  std::string id = request.id;
  // The callback owns the request but refers to the runtime, which must outlive the operation.
  // "hold" is not read in the body; it keeps the entry's snapshot for as long as the callback
  // exists, while the attach still uses the catalog directory for the overlay.
  return ops.StartProjectInstallation(
      std::move(id), update ? "update" : "attach", std::move(steps),
      [&rt, request = std::move(request), hold = def.snapshot](
          const Context& ctx, const install::InstallationReporter& progress,
          const records::InstallationLogReporter& log) {
        return AttachExternalProjectWithProgress(rt, ctx, progress, log, request);
      });
}

}  // namespace pluvo::runtime::catalog
