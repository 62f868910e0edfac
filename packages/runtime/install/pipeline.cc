/*
 * Installs a project from a repository: it fetches the source into a staging directory, moves it
 * into a new project tree, prepares the toolchain, runs the install commands and commits a project
 * row. Pipeline::Run does the checks and the fetching, takes the project's lock and opens a
 * journal; Pipeline::Armed then does the work the journal covers. The commit of the row is the
 * dividing line: recovery rolls back what failed before it and finishes what came after it. The
 * free functions are the checks and steps the pipeline is built from, and the public entry points
 * differ only in the observers they pass.
 */
#include "packages/runtime/install/pipeline.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/time_text.h"
#include "packages/runtime/detect/repository.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/install/commands.h"
#include "packages/runtime/records/sources.h"
#include "packages/runtime/source/prepare.h"
#include "packages/runtime/store/store.h"

namespace pluvo::runtime::install {
namespace {

// The content of receipt.json in the project tree. The keys come from kJsonFields, not from the
// member names: installed_at is written as installedAt.
struct Receipt {
  std::string ecosystem;
  std::string id;
  Time installed_at;
  std::string repository;
  std::string revision;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("ecosystem", &Receipt::ecosystem), json::Field("id", &Receipt::id),
      json::Field("installedAt", &Receipt::installed_at),
      json::Field("repository", &Receipt::repository), json::Field("revision", &Receipt::revision));
};

// Does nothing without a reporter, so callers need not check for one. Stages without a measurable
// amount leave both counters at 0.
void Report(const InstallationReporter& progress, std::string phase, std::string message,
            int64_t completed = 0, int64_t total = 0) {
  if (!progress) return;
  progress({.phase = std::move(phase),
            .message = std::move(message),
            .completed = completed,
            .total = total});
}

// Holds the writer by reference, so the writer has to outlive the returned function. Callers keep
// both in one scope and flush the writer once the call that used it returns.
engines::Output LineOutput(records::InstallationLineWriter& writer) {
  return [&writer](std::string_view line) { writer.Write(line); };
}

// An engine without configured addresses gives an empty list, not an error.
std::vector<std::string> EngineURLs(const std::map<std::string, std::vector<std::string>>& urls,
                                    const std::string& engine) {
  auto it = urls.find(engine);
  return it == urls.end() ? std::vector<std::string>{} : it->second;
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
Error RemoveStaging(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec) return SysError("remove", path, ec.value());
  return Error();
}

// tmp/installs/source-<random digits>, created empty.
Result<std::string> CreateStaging(const std::string& installs) {
  // mkdir both tests and claims the name in one step, so two installs cannot end up with the same
  // directory. Only a name already taken is tried again; any other error, such as a missing
  // parent, is returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    PLUVO_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(8));
    uint64_t number = 0;
    // Folds the 8 bytes into one number, first byte highest: bytes ending in 01 02 after zeros
    // give 258. Reading them as unsigned char keeps bytes from 0x80 up from being sign-extended
    // over the higher bits.
    for (unsigned char c : bytes) number = number << 8 | c;
    const std::string path = filepath::Join(installs, "source-" + std::to_string(number));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return SysError("mkdir", path, errno);
  }
  return Error("no free staging directory name");
}

// Needed for commands given in the request only; detected commands already have the runner's type.
runner::Command ToRunnerCommand(const records::Command& c) {
  return {.executable = c.executable,
          .args = c.args,
          .cwd = c.cwd,
          .env = c.env,
          .timeout = c.timeout.Value()};
}

// Carries the state of one install from Run to Armed and is meant for a single Run. The runtime,
// the observers and the hooks are held by reference and have to outlive it; the request is owned.
class Pipeline {
 public:
  Pipeline(handle::Runtime& rt, const InstallationReporter& progress,
           const records::InstallationLogReporter& log, RepositoryRequest request,
           const internal::PipelineHooks& hooks)
      : rt_(rt), progress_(progress), log_(log), req_(std::move(request)), hooks_(hooks) {}

  // Everything before BeginInstall works in staging and leaves an installed project's tree alone.
  // The exit guards unwind in reverse order: the project lock is released first, then staging is
  // removed, and the admitted work ends last.
  Result<records::Project> Run(const Context& caller) {
    // The steps below use the context of the admitted work, not the caller's.
    PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt_.BeginWork(caller));
    OnExit done{work.done};
    const Context& ctx = work.ctx;
    Report(progress_, "validating", "正在校验安装请求");
    PLUVO_TRY(ValidateRepositoryRequest(req_));

    Result<std::string> staging =
        CreateStaging(filepath::Join(rt_.workspace().temporary(), "installs"));
    if (!staging.ok()) return Errorf("create project staging directory: %w", staging.error());
    // Runs on every way out, success included. The flag is read at that moment, so a simulated
    // crash leaves staging on disk. A failed removal does not change the install's result.
    OnExit remove_staging{[this, path = *staging] {
      if (!crashed_) RemoveStaging(path).Ignore();
    }};
    const std::string project_parent = filepath::Join(*staging, "project");
    if (::mkdir(project_parent.c_str(), 0700) != 0) {
      return Errorf("create project staging directory: %w",
                    SysError("mkdir", project_parent, errno));
    }
    // Only the parent exists at this point; PrepareRepositorySource fills the directory itself.
    staged_source_ = filepath::Join(project_parent, "source");

    // Addresses from the catalog replace the request's repository; that one is used only when the
    // catalog names none.
    std::vector<std::string> addresses = records::CatalogRepositoryURLs(req_.sources);
    if (addresses.empty()) addresses = {req_.repository};
    engine_urls_ = records::CatalogEngineDownloadBaseURLs(req_.sources);

    // Stays empty when no address needs git, so no git engine is resolved for such an install and
    // the fetch gets a null runner.
    std::optional<gittool::Runner> git;
    bool needs_git = false;
    for (const std::string& address : addresses)
      needs_git = needs_git || source::RequiresGit(address);
    if (needs_git) {
      Report(progress_, "git", "正在准备 Git");
      records::InstallationLineWriter out("Git", "output", log_);
      Result<gittool::Runner> resolved = rt_.git().Resolve(
          ctx, EngineURLs(engine_urls_, "micromamba"), EngineURLs(engine_urls_, "git"),
          !req_.sources.disable_builtin_fallback, LineOutput(out));
      // Flushed before the result is checked, so that output still held in the writer is reported
      // when the preparation failed too.
      out.Flush();
      if (!resolved.ok()) return Errorf("准备 Git 失败: %w", resolved.error());
      git.emplace(std::move(*resolved));
    }

    Report(progress_, "source", "正在准备仓库源码");
    Result<FetchedSource> fetched = PrepareRepositorySource(
        ctx, addresses, req_.ref, staged_source_, {rt_.workspace().root(), rt_.workspace().cache()},
        git ? &*git : nullptr, progress_);
    if (!fetched.ok()) return Errorf("prepare repository source: %w", fetched.error());
    fetched_ = std::move(*fetched);

    Report(progress_, "detecting", "正在检测项目生态和依赖");
    Result<detect::Detection> detected = detect::Repository(staged_source_, req_.tools);
    if (!detected.ok()) {
      // Callers can match ErrEnvironmentNotDetected; the detector's own error is included as text
      // only.
      return Errorf("%w: %v", handle::ErrEnvironmentNotDetected(), detected.error());
    }
    detection_ = std::move(*detected);
    commands_ = detection_.install_commands;
    // A list in the request replaces the detected commands as a whole. A list that is present but
    // empty means that no command runs.
    if (req_.install) {
      commands_.clear();
      for (const records::Command& c : *req_.install) commands_.push_back(ToRunnerCommand(c));
    }

    // Decided only after the fetch, because the default id contains the fetched revision. The
    // check that follows covers such a derived id, which the request validation could not see.
    id_ = req_.id.empty() ? DefaultProjectID(req_.repository, fetched_.revision) : req_.id;
    if (!handle::IsIdentifier(id_)) return Errorf("invalid project id %q", id_);

    // Held until Run returns, recovery included, so the row lookup, the journal and the commit
    // form one unit towards other holders of this id's lock.
    PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                           rt_.locks().Lock(ctx, id_, /*exclusive=*/true));
    OnExit unlock{release};

    PLUVO_ASSIGN_OR_RETURN(previous_, ReplaceableProjectRow(rt_, ctx, id_, req_.replace_existing));
    // When replacing, the installed tree has to be an existing directory before a journal is
    // opened. The missing directory gets its own message, apart from other stat failures.
    if (previous_) {
      Result<std::string> old_tree = rt_.workspace().Resolve(previous_->relative_dir);
      if (!old_tree.ok())
        return Errorf("resolve installed project directory: %w", old_tree.error());
      struct stat st {};
      if (::stat(old_tree->c_str(), &st) != 0) {
        if (errno == ENOENT) return Errorf("installed project directory %q is missing", *old_tree);
        return Errorf("inspect installed project directory: %w",
                      SysError("stat", *old_tree, errno));
      }
      if (!S_ISDIR(st.st_mode)) return Errorf("project path %q is not a directory", *old_tree);
    }

    // The operation chooses the path of the new tree, but Armed creates the directory. Once this
    // call has succeeded, a way out has to go through recovery.
    PLUVO_ASSIGN_OR_RETURN(handle::Operations::Begun begun,
                           rt_.operations().BeginInstall(id_, previous_));
    journal_ = std::move(begun.journal);
    tree_ = std::move(begun.tree);

    // From here a way out that has not committed rolls the new tree back; after the commit
    // the same recovery finishes forward.
    Result<records::Project> project = Armed(ctx);
    // Skips recovery, so the journal and the tree stay as a process stopped at that point would
    // leave them.
    if (crashed_) return project;
    return RecoverInstall(rt_, id_, std::move(project));
  }

 private:
  // Does the work between journal and commit. It returns on the first failure without cleaning up,
  // since Run recovers afterwards. The order matters: source and toolchain have to be in place
  // before the install commands, the old project's services stop before the data overlay, and the
  // tree is finished and synced before the row that points at it.
  Result<records::Project> Armed(const Context& ctx) {
    // Plain mkdir, not MkdirAll: a directory that already exists is an error, so an install does
    // not write into an old tree.
    if (::mkdir(tree_.c_str(), 0700) != 0) return SysError("mkdir", tree_, errno);
    const std::string source_dir = filepath::Join(tree_, "source");
    // The source is moved, not copied. Staging then holds just the emptied parent, which the guard
    // in Run removes.
    if (Error err = fsops::Rename(staged_source_, source_dir)) {
      return Errorf("place source in stable project directory: %w", err);
    }
    for (const char* name : {"environment", "runs", "generated", "services"}) {
      if (Error err = MkdirAll(filepath::Join(tree_, name), 0700)) {
        return Errorf("create stable project directory: %w", err);
      }
    }
    // The data and cache directories are looked up by project id, not by the new tree's path.
    const std::string data_dir = rt_.workspace().DataDir(id_);
    if (Error err = MkdirAll(data_dir, 0700))
      return Errorf("create project data directory: %w", err);
    const std::string cache_dir = rt_.workspace().ProjectCacheDir(id_);
    PLUVO_TRY(MkdirAll(cache_dir, 0700));
    PLUVO_TRY(records::PrepareCatalogDataDirectories(data_dir, req_.data_directories));
    // Applied before the toolchain and the install commands, so that both work with the overlaid
    // source. The data overlay comes later, once the commands have succeeded.
    if (Error err = handle::ApplyCatalogOverlayTarget(req_.catalog_dir, req_.catalog_overlay,
                                                      "source", source_dir)) {
      return Errorf("apply catalog source overlay: %w", err);
    }

    // An empty choice means mise; the resolved name is also what the project specification
    // records.
    const std::string environment = req_.environment.empty() ? "mise" : req_.environment;
    {
      records::InstallationLineWriter out("mise", "output", log_);
      Error err = PrepareProjectToolchain(
          rt_, ctx, environment, tree_, filepath::Join(tree_, "environment"), detection_.tools,
          LineOutput(out), ToolchainInstallationReporter(progress_), req_.sources);
      // As with git, the held output goes out before the error is looked at.
      out.Flush();
      if (err) return Errorf("prepare project toolchain: %w", MapToolchainError(err));
    }

    const std::string logs_dir = filepath::Join(tree_, "runs", "install", "logs");
    PLUVO_TRY(MkdirAll(logs_dir, 0700));
    const InstallCommandBinding binding{
        .mise_base_urls = EngineURLs(engine_urls_, "mise"),
        .disable_official_fallback = req_.sources.disable_builtin_fallback,
        .project_dir = tree_,
        .cache_dir = cache_dir,
        .data_dir = data_dir,
    };
    // Called with the sources of the attempt being made, so the same command is prepared anew for
    // a fallback attempt. It captures locals by reference and is used only during the call below.
    CommandPreparer prepare = [&](const runner::Command& command, const Environment& sources) {
      return PrepareInstallCommand(ctx, rt_, command, environment, detection_.tools, sources,
                                   binding);
    };
    // An absent value, not an empty map, is what says that a failed command gets no second
    // attempt.
    std::optional<Environment> fallback;
    if (req_.sources.fallback) fallback = req_.sources.fallback->environment;
    PLUVO_TRY(RunProjectInstallCommands(ctx, commands_, logs_dir, progress_, log_,
                                        req_.sources.primary.environment, fallback, prepare,
                                        rt_.config().retention.max_log_file_bytes));

    // Comes before the old services are stopped, so a supervisor that cannot be obtained fails the
    // install while they are still running.
    PLUVO_TRY(PrepareProjectSupervisorStep(rt_, ctx, req_.adapter, engine_urls_,
                                           req_.sources.disable_builtin_fallback, progress_, log_));
    // Left as late as possible: the slow steps that may fail are done, but the data overlay has
    // not yet been written under the running services.
    if (previous_) PLUVO_TRY(rt_.StopProjectServices(ctx, id_));
    // Unlike the source overlay, this one is handed the journal, as it changes the data directory
    // and not the new tree.
    if (Error err = rt_.operations().ApplyOverlay(ctx, journal_, req_.catalog_dir,
                                                  req_.catalog_overlay, data_dir)) {
      return Errorf("apply catalog data overlay: %w", err);
    }

    Report(progress_, "registering", "正在注册项目");
    // Records the engine addresses and the fallback policy of this install together with the
    // project.
    records::ProjectSpec spec{
        .environment = environment,
        .tools = detection_.tools,
        .adapter = req_.adapter,
        .catalog_id = strings::TrimSpaceCopy(req_.catalog_id),
        .catalog_version = strings::TrimSpaceCopy(req_.catalog_version),
        .source_kind = "managed",
        .engine_download_base_urls = engine_urls_,
        .disable_official_fallback = req_.sources.disable_builtin_fallback,
    };
    Result<std::string> spec_json = json::MarshalChecked(spec);
    if (!spec_json.ok()) return Errorf("encode project specification: %w", spec_json.error());

    // Taken once, so the receipt and the project row carry the same time.
    const Time installed_at = Time::Now();
    // Names the address that worked, which may be a fallback and not the repository in the
    // request.
    Receipt receipt{.ecosystem = detection_.kind,
                    .id = id_,
                    .installed_at = installed_at,
                    .repository = fetched_.address,
                    .revision = fetched_.revision};
    Result<std::string> receipt_json = json::MarshalIndent(receipt);
    if (!receipt_json.ok()) return Errorf("write project receipt: %w", receipt_json.error());
    if (Error err =
            fsops::WriteFile(filepath::Join(tree_, "receipt.json"), *receipt_json + "\n", 0600)) {
      return Errorf("write project receipt: %w", err);
    }

    // The row stores a path relative to the workspace root, and Run resolves it from there on a
    // later replacement. A result of ".." or one starting with "../" lies outside the root;
    // testing for the slash as well keeps a name like "..data" acceptable.
    Result<std::string> relative = filepath::Rel(rt_.workspace().root(), tree_);
    if (!relative.ok() || *relative == ".." || strings::HasPrefix(*relative, "../")) {
      return Error("resolve stable project directory below Runtime workspace");
    }
    // The tree is synced first, then the directory that holds its entry, both ahead of the commit,
    // so the row does not become durable before the directory it points at.
    PLUVO_TRY(fsops::SyncDir(tree_));
    PLUVO_TRY(fsops::SyncDir(rt_.workspace().projects()));

    const store::ProjectRecord committed{
        .id = id_,
        .repository = fetched_.address,
        .revision = fetched_.revision,
        .ecosystem = detection_.kind,
        .state = "ready",
        .relative_dir = *relative,
        .data_relative_dir = rt_.workspace().DataRelative(id_),
        .spec_json = *spec_json,
        .installed_at = installed_at,
    };
    // This is the commit. A replacement swaps the existing row, and a first install creates one,
    // with store errors mapped for the caller.
    if (previous_) {
      PLUVO_TRY(rt_.state().ReplaceProject(ctx, committed));
    } else if (Error err = rt_.state().CreateProject(ctx, committed)) {
      return handle::MapStoreError(err);
    }
    // Lets a test stop the install right after the commit. Setting crashed_ switches off both the
    // recovery and the removal of staging in Run.
    if (hooks_.crash_after_commit && hooks_.crash_after_commit()) {
      crashed_ = true;
      return Error("stopped after the commit");
    }
    // Finishes forward now that the row is committed. Run calls Recover for the same id once more
    // on the way out, so it has to accept an id with nothing left to do.
    PLUVO_TRY(rt_.operations().Recover(id_));
    PLUVO_ASSIGN_OR_RETURN(records::Project project, records::PublicProject(rt_, committed));
    Report(progress_, "complete", "安装完成", 1, 1);
    return project;
  }

  handle::Runtime& rt_;
  const InstallationReporter& progress_;
  const records::InstallationLogReporter& log_;
  RepositoryRequest req_;
  const internal::PipelineHooks& hooks_;

  std::string staged_source_;
  std::map<std::string, std::vector<std::string>> engine_urls_;
  FetchedSource fetched_;
  detect::Detection detection_;
  std::vector<runner::Command> commands_;
  std::string id_;
  // Empty for a first install. It decides whether services are stopped and whether the commit
  // replaces or creates the row.
  std::optional<store::ProjectRecord> previous_;
  handle::ProjectOperation journal_;
  std::string tree_;
  bool crashed_ = false;
};

}  // namespace

// Needs nothing but the request, so Run can reject a bad one before creating any directory. An
// empty id passes, because one is derived after the fetch.
Error ValidateRepositoryRequest(const RepositoryRequest& r) {
  if (strings::TrimSpace(r.repository).empty()) return Error("repository is required");
  if (!r.id.empty() && !handle::IsIdentifier(r.id)) return Errorf("invalid project id %q", r.id);
  PLUVO_TRY(ValidateCatalogReference(r.catalog_id, r.catalog_version));
  PLUVO_TRY(ValidateProjectSetup(r.environment, r.tools, r.install));
  return records::ValidateAdapter(r.adapter);
}

Error ValidateProjectSetup(std::string_view environment,
                           const std::map<std::string, std::string>& tools,
                           const std::optional<std::vector<records::Command>>& install) {
  // Empty is accepted here and becomes "mise" in the pipeline.
  if (!environment.empty() && environment != "mise" && environment != "native") {
    return Errorf("environment %q: %w", environment, handle::ErrUnsupported());
  }
  for (const auto& [name, version] : tools) {
    // A name or version made of blanks counts as empty.
    if (strings::TrimSpace(name).empty() || strings::TrimSpace(version).empty()) {
      return Error("tool names and versions cannot be empty");
    }
  }
  if (install) {
    for (size_t i = 0; i < install->size(); ++i) {
      if (Error err = records::ValidateCommand((*install)[i])) {
        // The index counts from 0, so install[0] is the first command, whereas messages from
        // running commands count from 1.
        return Errorf("install[%d]: %w", i, err);
      }
    }
  }
  return Error();
}

Error ValidateCatalogReference(const std::string& catalog_id, const std::string& catalog_version) {
  if (!catalog_id.empty() && !handle::IsIdentifier(catalog_id)) {
    return Errorf("invalid catalog id %q", catalog_id);
  }
  // The rule goes one way only: an id without a version is fine, a version without an id is not.
  if (catalog_id.empty() && !catalog_version.empty()) {
    return Error("catalog version requires catalog id");
  }
  return Error();
}

// Three outcomes: no value when the id is free, the row when it may be replaced, and an error
// otherwise. A row found without permission to replace gives ErrAlreadyExists. Callers need the
// project's lock for the answer to stay true.
Result<std::optional<store::ProjectRecord>> ReplaceableProjectRow(handle::Runtime& rt,
                                                                  const Context& ctx,
                                                                  const std::string& id,
                                                                  bool replace_existing) {
  Result<store::ProjectRecord> row = rt.state().GetProject(ctx, id);
  if (row.ok()) {
    if (!replace_existing) return Errorf("project %q: %w", id, handle::ErrAlreadyExists());
    return std::optional<store::ProjectRecord>(std::move(*row));
  }
  // Only this error means that the id is free. Any other store failure goes back to the caller, so
  // that an unreadable store does not pass for an empty one.
  if (Is(row.error(), store::ErrRecordNotFound())) return std::optional<store::ProjectRecord>();
  return row.error();
}

// Runs recovery whatever the outcome and merges the two results. If recovery succeeds, the
// install's result stands; if only recovery fails, its error replaces the project; if both fail,
// they are joined with the install's error first.
Result<records::Project> RecoverInstall(handle::Runtime& rt, const std::string& id,
                                        Result<records::Project> project) {
  Error recovered = rt.operations().Recover(id);
  if (!recovered) return project;
  if (project.ok()) return recovered;
  return Join(project.error(), recovered);
}

// Lowercases the text, turns each run of other characters into one dash and trims dashes, dots and
// underscores from both ends: "My App!!v2_" becomes "my-app-v2". Text without any letter or digit
// it knows gives an empty string, which callers have to handle.
std::string Slug(std::string_view text) {
  const std::string lower = strings::ToLower(text);
  std::string out;
  for (char c : lower) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (kept) {
      // Looking at the last character written is what collapses a run. A dash kept from the input
      // counts too, so "a-!b" gives "a-b".
      out.push_back(c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  return std::string(strings::Trim(out, "-._"));
}

// Builds the id from the last path element and the first 12 characters of the revision:
// "team/My_App.git/" at "0123456789abcdef" gives "my_app-0123456789ab". The same repository at
// another revision therefore usually gets another id.
std::string DefaultProjectID(std::string_view repository, std::string_view revision) {
  // Slashes go first, since a suffix of ".git/" would not match ".git".
  std::string_view trimmed = strings::TrimRight(repository, "/");
  trimmed = strings::TrimSuffix(trimmed, ".git");
  const size_t slash = trimmed.rfind('/');
  std::string base = Slug(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (base.empty()) base = "repository";
  // With the dash and 12 characters of revision the id stays within 113 bytes. Slug leaves ASCII
  // only, so the cut cannot split a character.
  if (base.size() > 100) base.resize(100);
  return base + "-" + Slug(revision.substr(0, std::min<size_t>(12, revision.size())));
}

// Copies the reporter, so the returned function does not depend on the argument's lifetime. The
// stage "engine" keeps its name and any other becomes "environment".
StageReporter ToolchainInstallationReporter(const InstallationReporter& progress) {
  return [progress](const toolchain::PreparationProgress& p) {
    Report(progress, p.stage == "engine" ? "engine" : "environment", p.message);
  };
}

// Prepares the toolchain with the primary source's environment and, if that fails, once more with
// the fallback's. Both attempts use the same mise addresses and the same policy on the official
// download.
Error PrepareProjectToolchain(handle::Runtime& rt, const Context& ctx, std::string_view environment,
                              const std::string& project_dir, std::string_view environment_dir,
                              const toolchain::Tools& tools, const engines::Output& output,
                              const StageReporter& reporter,
                              const handle::CatalogInstallationSettings& sources) {
  const std::vector<std::string> mise =
      EngineURLs(records::CatalogEngineDownloadBaseURLs(sources), "mise");
  const bool allow = !sources.disable_builtin_fallback;
  Error first = rt.toolchain().PrepareWithProgressPolicy(
      ctx, environment, project_dir, environment_dir, tools, sources.primary.environment, mise,
      allow, output, reporter);
  // Returns on success, without a fallback to try, or once the context has ended, as a retry would
  // then be pointless.
  if (!first || !sources.fallback || ctx.Done()) return first;
  // A retry changes only the download environment, not the mise addresses, so it is not attempted
  // for an unavailable dependency.
  if (Is(first, toolchain::ErrDependencyUnavailable())) return first;
  const std::string retry = "使用首选下载源准备运行环境失败，正在使用备用下载源重试";
  // The output takes text with its line end, the reporter a bare message. Either may be absent.
  if (output) output(retry + "\n");
  if (reporter) reporter({.stage = "tools", .message = retry});
  Error second = rt.toolchain().PrepareWithProgressPolicy(
      ctx, environment, project_dir, environment_dir, tools, sources.fallback->environment, mise,
      allow, output, reporter);
  // A successful retry drops the first error; otherwise both are reported, each under the name of
  // its source.
  if (!second) return Error();
  return Join(Errorf("primary source: %w", first), Errorf("fallback source: %w", second));
}

// Resolves the process-compose engine ahead of use and discards the path, as only its availability
// matters here. An adapter without services needs no supervisor and succeeds at once.
Error PrepareProjectSupervisor(handle::Runtime& rt, const Context& ctx,
                               const records::Adapter& adapter,
                               const std::map<std::string, std::vector<std::string>>& engine_urls,
                               bool disable_official_fallback, const engines::Output& output) {
  if (adapter.services.empty()) return Error();
  Result<std::string> path = rt.engines().ResolveWithBaseURLsAndOutputPolicy(
      ctx, engines::ProcessCompose(), rt.config().process_compose_binary,
      EngineURLs(engine_urls, "process-compose"), !disable_official_fallback, output);
  if (!path.ok()) {
    // The sentinel is what callers can match; the cause is added as text.
    return Errorf("prepare process-compose engine: %w: %v",
                  handle::ErrRuntimeDependencyUnavailable(), path.error());
  }
  return Error();
}

Error PrepareProjectSupervisorStep(
    handle::Runtime& rt, const Context& ctx, const records::Adapter& adapter,
    const std::map<std::string, std::vector<std::string>>& engine_urls,
    bool disable_official_fallback, const InstallationReporter& progress,
    const records::InstallationLogReporter& log) {
  // Checked here as well as in the function it calls, so that a project without services reports
  // no supervisor stage.
  if (adapter.services.empty()) return Error();
  Report(progress, "supervisor", "正在准备服务管理器");
  records::InstallationLineWriter out("process-compose", "output", log);
  Error err = PrepareProjectSupervisor(rt, ctx, adapter, engine_urls, disable_official_fallback,
                                       LineOutput(out));
  out.Flush();
  return err;
}

namespace internal {

// The entry that accepts hooks. Each call gets its own Pipeline, which lives until Run has
// returned.
Result<records::Project> InstallRepository(handle::Runtime& rt, const Context& ctx,
                                           const InstallationReporter& progress,
                                           const records::InstallationLogReporter& log,
                                           RepositoryRequest request, const PipelineHooks& hooks) {
  Pipeline pipeline(rt, progress, log, std::move(request), hooks);
  return pipeline.Run(ctx);
}

}  // namespace internal

Result<records::Project> InstallRepositoryWithObservers(handle::Runtime& rt, const Context& ctx,
                                                        const InstallationReporter& progress,
                                                        const records::InstallationLogReporter& log,
                                                        RepositoryRequest request) {
  // The empty hooks are a temporary that lives until this call returns, which covers the
  // pipeline's reference to it.
  return internal::InstallRepository(rt, ctx, progress, log, std::move(request), {});
}

Result<records::Project> InstallRepository(handle::Runtime& rt, const Context& ctx,
                                           RepositoryRequest request) {
  return InstallRepositoryWithObservers(rt, ctx, nullptr, nullptr, std::move(request));
}

Result<records::Project> InstallRepositoryWithProgress(handle::Runtime& rt, const Context& ctx,
                                                       const InstallationReporter& progress,
                                                       RepositoryRequest request) {
  return InstallRepositoryWithObservers(rt, ctx, progress, nullptr, std::move(request));
}

}  // namespace pluvo::runtime::install
