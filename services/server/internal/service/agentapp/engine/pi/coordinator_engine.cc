/*
 * Runs one agent turn in a pi process, following a plan stored under the run's id, and can start a
 * pi ahead of a session's likely first run. Run loads the plan, checks it against the request,
 * resolves the process configuration, connection, tools, environment and history, builds a library
 * engine from them and hands it the request. Everything acquired on the way is registered with
 * Cleanups, so each early return undoes what was done so far. Run and the early start share
 * FillLibraryConfig. Checkpoints and the final result are stamped with the plan's runtime route on
 * their way back.
 */
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "packages/agentpi/engine.h"
#include "packages/agentpi/warm_processes.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/pi/attachments.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::agentapp::engine::pi {

using namespace pluvo::strings;  // NOLINT: trimming and prefix helpers throughout
namespace {

using pluvo::agent::Capability;
using pluvo::agent::EngineBinding;
using pluvo::agent::RunRequest;
using pluvo::agent::RunResult;

// Leads the mismatches that ValidateCoordinatorPiRunPlan words itself. An error from normalising a
// capability list comes back without it.
constexpr std::string_view kPlanCheck = "validating Coordinator Pi Run plan: ";

// The undo steps of one run, run last registered first however Run returns.
class Cleanups {
 public:
  // The steps run inside a destructor, where an escaping exception would end the process, so a
  // registered step must not throw.
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  // An empty function is skipped, so optional steps such as a plan's release_files can be added
  // unchecked; calling an empty std::function would throw.
  void Add(std::function<void()> step) {
    if (step) steps_.push_back(std::move(step));
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Accepts ASCII letters, digits and underscores with no leading digit: "A1" passes, while "", "1A"
// and "A-B" do not. Since "=" is refused, a merged entry splits back into the same name and value.
bool ValidEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The run's capture writer, "capture.ts" beside the engine's extension; "" when the bundle
// has none, and the run is then captured without summary or trace.
std::string CaptureWriterBeside(const std::string& extension_path) {
  const std::string writer = filepath::Join(filepath::Dir(extension_path), "capture.ts");
  struct stat st {};
  // A directory or other special file with that name counts as no writer.
  return ::stat(writer.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? writer : "";
}

// A blank directory becomes "." and is therefore not absolute, which is how the callers' IsAbs
// checks turn away an unset path.
std::string CleanedDir(std::string_view dir) {
  std::string trimmed = TrimSpaceCopy(dir);
  return filepath::Clean(trimmed);
}

// The plan's and the request's lists both pass through here before they are compared, so they are
// matched in the catalogue's form and not as they were written.
Result<std::vector<Capability>> ComparableCapabilities(const std::vector<Capability>& in) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<Capability> normal, pluvo::agent::NewCapabilityCatalog(in));
  return normal;
}

// Lists the working directory first, then the temporary one. An empty tmp cleans to "." and is
// left out as relative, and equal paths are listed once.
std::vector<std::string> WritableRoots(const agentcontracts::AgentRunRequest& request,
                                       const std::string& tmp) {
  std::vector<std::string> out;
  for (const std::string& raw : {request.working_dir, tmp}) {
    std::string root = CleanedDir(raw);
    if (!filepath::IsAbs(root)) continue;
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  return out;
}

std::vector<agentpi::MCPServer> LibraryServers(const std::vector<CapabilityMCPServer>& servers) {
  std::vector<agentpi::MCPServer> out;
  for (const CapabilityMCPServer& s : servers) {
    agentpi::MCPServer m;
    m.name = s.name;
    m.url = s.url;
    m.bearer_token_env_var = s.bearer_token_env_var;
    m.env_http_headers = s.env_http_headers;
    // The library counts timeouts in whole nanoseconds, so 2 seconds becomes 2000000000.
    m.startup_timeout_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.startup_timeout).count();
    m.tool_timeout_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.tool_timeout).count();
    m.required = s.required;
    m.user_interaction_tools = s.user_interaction_tools;
    out.push_back(std::move(m));
  }
  return out;
}

// Values of variables whose names mark them as credentials, for redaction in captures.
std::vector<std::string> SecretValues(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // Splits at the first "=", so a value that holds further "=" signs is kept whole. Entries
    // without "=" or with an empty value have nothing to redact and are passed over.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) continue;
    std::string name = ToUpperASCII(entry.substr(0, eq));
    // A mark counts anywhere in the upper-cased name, so "api_key" matches and so does "AUTHOR".
    // The break keeps a name with two marks, such as AUTH_TOKEN, from adding its value twice.
    for (std::string_view mark : {"TOKEN", "SECRET", "KEY", "PASSWORD", "AUTH"}) {
      if (Contains(name, mark)) {
        out.push_back(entry.substr(eq + 1));
        break;
      }
    }
  }
  return out;
}

// Stands between the engine and the caller's run control. Checkpoints get the plan's route and,
// where the run has them, its resources and history snapshot in the metadata; closing an
// interaction passes straight through. The wrapped control must not be null, since both methods
// call it unchecked.
class RoutedRunControl : public pluvo::agent::RunControl {
 public:
  RoutedRunControl(std::shared_ptr<pluvo::agent::RunControl> control, std::string route,
                   std::vector<agentcontracts::AgentResource> resources, std::string history_path,
                   std::string history_digest)
      : control_(std::move(control)),
        route_(std::move(route)),
        resources_(std::move(resources)),
        history_path_(std::move(history_path)),
        history_digest_(std::move(history_digest)) {}

  Error Checkpoint(const Context& ctx, const pluvo::agent::EngineCheckpoint& in) override {
    pluvo::agent::EngineCheckpoint checkpoint = in.Clone();
    // Replaces whatever route the engine put in the binding. The change is made on a clone, so the
    // engine's own checkpoint stays as it was.
    checkpoint.binding.runtime_route = route_;
    // With neither resources nor history to add, the metadata is passed on unparsed, so text that
    // is not valid JSON does not fail such a checkpoint.
    if (!resources_.empty() || !history_path_.empty()) {
      nlohmann::json meta = nlohmann::json::object();
      // Empty metadata starts as an empty object. A parse error fails the checkpoint here, before
      // the wrapped control sees it.
      if (!checkpoint.metadata.empty()) {
        try {
          meta = nlohmann::json::parse(checkpoint.metadata.text());
        } catch (const std::exception& e) {
          return Errorf("reading run diagnostics: %s", e.what());
        }
        // The entries below are added by key, which the JSON library refuses on an array or a
        // plain value by throwing.
        if (!meta.is_object()) return Error("reading run diagnostics: metadata is not an object");
      }
      if (!resources_.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const agentcontracts::AgentResource& r : resources_) {
          // These three are written even when empty; the optional fields below appear only when
          // they are set, so a missing key means empty or zero.
          nlohmann::json item = {{"id", r.id}, {"kind", r.kind}, {"name", r.name}};
          if (!r.path.empty()) item["path"] = r.path;
          if (!r.mime_type.empty()) item["mimeType"] = r.mime_type;
          if (r.size_bytes != 0) item["sizeBytes"] = r.size_bytes;
          if (!r.sha256.empty()) item["sha256"] = r.sha256;
          if (!r.document_id.empty()) item["documentId"] = r.document_id;
          if (!r.section_id.empty()) item["sectionId"] = r.section_id;
          if (r.version != 0) item["version"] = r.version;
          list.push_back(std::move(item));
        }
        // Takes the place of an entry of the same name that the engine may have written.
        meta["productResources"] = std::move(list);
      }
      if (!history_path_.empty()) {
        meta["historyBootstrap"] = {{"path", history_path_}, {"sha256", history_digest_}};
      }
      // dump throws on a string that is not valid UTF-8, which a resource name or path can be, so
      // the failure is turned into an error here.
      try {
        checkpoint.metadata = json::Raw(meta.dump());
      } catch (const std::exception& e) {
        return Errorf("encoding run diagnostics: %s", e.what());
      }
    }
    return control_->Checkpoint(ctx, checkpoint);
  }

  Error CloseInteraction(const Context& ctx, const pluvo::agent::InteractionID& id,
                         std::string_view reason) override {
    return control_->CloseInteraction(ctx, id, reason);
  }

 private:
  std::shared_ptr<pluvo::agent::RunControl> control_;
  std::string route_;
  std::vector<agentcontracts::AgentResource> resources_;
  std::string history_path_;
  std::string history_digest_;
};

// Adapts a startup recorder to the observer callback of the library. The callback shares ownership
// of the recorder, which thus lives as long as a context still carries the observer.
class RecorderObserver {
 public:
  static agentpi::StartupObserver For(std::shared_ptr<StartupRecorder> recorder) {
    return [recorder](const agentpi::StartupTiming& t) {
      recorder->Record(t.phase,
                       std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                           t.started_at.time_point()),
                       t.duration, t.state);
    };
  }
};

// Reads without a size limit. An empty file sets the fail bit on the output stream and not on the
// input, so it comes back as "" and not as an error.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysError("open", path, errno);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return SysError("read", path, errno);
  return out.str();
}

// Points the environment's temporary directory variables at the run's own, made first.
Error WithTemporaryDir(const std::string& tmp, std::vector<std::string>* env) {
  // A run without its own directory keeps the temporary variables it already has.
  if (tmp.empty()) return Error();
  // Mode 0700 keeps other users of the machine out of the run's temporary files.
  if (Error err = MkdirAll(tmp, 0700)) {
    return Errorf("creating Agent temporary directory: %w", err);
  }
  // All three names are set because programs differ in which one they read. The merge replaces
  // existing entries, so an inherited TMPDIR does not survive beside the new one.
  PLUVO_ASSIGN_OR_RETURN(
      *env, MergePiEngineEnvironment(*env, {{"TMPDIR", tmp}, {"TMP", tmp}, {"TEMP", tmp}}));
  return Error();
}

agentpi::Workspace RunWorkspace(const agentcontracts::AgentRunRequest& request,
                                const PiEngineProcessConfig& process, const std::string& tmp) {
  agentpi::Workspace workspace;
  workspace.working_directory = CleanedDir(request.working_dir);
  // The run may write to its working directory and its temporary directory; skill paths are added
  // for reading alone.
  workspace.writable_roots = WritableRoots(request, tmp);
  workspace.readable_roots = process.skill_paths;
  workspace.network_access = process.network_access;
  return workspace;
}

// What the library engine takes from the process configuration, the environment and the
// workspace, alike for a run and for a pi started ahead of one.
void FillLibraryConfig(const PiEngineProcessConfig& process, std::vector<std::string> env,
                       const agentpi::Workspace& workspace, const std::string& run_project,
                       const std::string& tmp, agentpi::Config* library) {
  library->model_failure = process.model_failure;
  library->executable = process.executable;
  library->arguments = process.arguments;
  library->extension_path = process.extension_path;
  library->agent_directory = process.agent_directory;
  library->session_directory = process.session_directory;
  library->environment = std::move(env);
  library->skill_paths = process.skill_paths;
  library->stderr_fd = process.stderr_fd;
  library->default_model = process.model;
  library->default_provider = process.provider;
  library->model_idle_timeout = process.model_idle_timeout;
  library->owner_marker = process.owner_marker;
  // Set here as a fixed default for each engine, not taken from the process configuration.
  library->default_permission = std::string(agentpi::kPermissionAsk);
  // The resolver outlives this call, so it holds copies of the workspace and the project name and
  // not references to the arguments. A request for another project gets an error instead of this
  // run's directories.
  library->workspace_resolver = std::make_shared<agentpi::WorkspaceResolverFunc>(
      [workspace, run_project](
          const Context&, const pluvo::agent::ProjectID& project) -> Result<agentpi::Workspace> {
        if (project.String() != run_project) {
          return Error("resolving Pi workspace: project scope mismatch");
        }
        return workspace;
      });
  library->attachment_resolver = PiVisualAttachmentResolver(tmp);
}

// The entries whose names are not among names.
std::vector<std::string> WithoutVariables(const std::vector<std::string>& env,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // An entry without "=" is compared as a whole, because substr with npos returns all of it.
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(entry);
  }
  return out;
}

// The coordinator's project of a request: "global" for the account-wide agent.
std::string CoordinatorProject(const agentcontracts::AgentRunRequest& request) {
  // ValidateCoordinatorPiRunPlan maps a blank project to "global" in the same way; the two must
  // agree, as both are held against the project id of a library request.
  std::string project = TrimSpaceCopy(request.project_id);
  return project.empty() ? "global" : project;
}

// The pi a local session's first run would start, for the kept processes to hold.
Result<agentpi::WarmProcess> StartLikelyRunPi(const Context& ctx, const PiStartAheadConfig& cfg,
                                              const pluvo::agent::Session& session,
                                              const LikelyRun& run) {
  const agentcontracts::AgentRunRequest& pr = run.request;
  // An account's run reaches the model through a bridge address of that run only.
  if (!pr.owner_account_id.empty()) return Error("an account's run keeps no Pi");
  // From here on the steps follow those of Run: process configuration, executable check,
  // environment, temporary directory, then the shared library settings. The difference is that no
  // plan exists yet, so nothing from one is merged in.
  PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig process, cfg.process_config(ctx, pr));
  process.executable = TrimSpaceCopy(process.executable);
  if (process.executable.empty()) return Error("resolving Pi process config: executable is empty");
  // The run's own variables (its tokens and ids) come with the run that takes this pi.
  std::vector<std::string> env = WithoutVariables(process.environment, run.run_environment_names);
  const std::string tmp = PiEngineTemporaryDir(pr);
  // Comes after the run's variables are removed, so the temporary directory stays set even if one
  // of its names is on that list.
  PLUVO_TRY(WithTemporaryDir(tmp, &env));
  agentpi::Config library;
  // Names the capture writer but no directory, whereas LibraryConfig also has the directory of a
  // run's own capture to give.
  if (cfg.captures && cfg.captures()) {
    library.debug_capture = agentpi::DebugCaptureConfig{
        .writer_extension = CaptureWriterBeside(process.extension_path)};
  }
  FillLibraryConfig(process, std::move(env), RunWorkspace(pr, process, tmp), CoordinatorProject(pr),
                    tmp, &library);
  // Tells the library which variables were left out above, under the same field that LibraryConfig
  // fills for a real run.
  library.run_environment_names = run.run_environment_names;
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<agentpi::Engine> engine,
                         agentpi::Engine::New(std::move(library)));
  // The engine is destroyed when this function returns, so the process handed back has to stand
  // without it.
  return engine->StartProcessAhead(ctx,
                                   {.session_id = session.id,
                                    .project_id = pluvo::agent::ProjectID(CoordinatorProject(pr)),
                                    .prompt = run.prompt,
                                    .options = run.options,
                                    .binding = session.engine_binding});
}

}  // namespace

// Returns false when the kept processes, the process configuration or the likely run is not
// provided; otherwise the answer is that of StartAhead.
bool StartPiAhead(const PiStartAheadConfig& config, const pluvo::agent::Session& session,
                  LikelyRunFunc likely) {
  if (!config.warm || !config.process_config || !likely) return false;
  // The name is built from the session id and its engine binding, so a session with a changed
  // binding may ask for a different pi.
  const std::string pi_session = agentpi::PiSessionName(session.id, session.engine_binding);
  // The start holds no reference to the kept processes, whose thread runs it.
  PiStartAheadConfig start{.process_config = config.process_config, .captures = config.captures};
  // The session is copied into the closure, since the caller's reference may be gone when it runs.
  // The likely run is worked out inside the closure, so its errors end the start and do not reach
  // the caller of StartPiAhead.
  return config.warm->StartAhead(pi_session,
                                 [start = std::move(start), session, likely = std::move(likely)](
                                     const Context& ctx) -> Result<agentpi::WarmProcess> {
                                   PLUVO_ASSIGN_OR_RETURN(LikelyRun run, likely(ctx));
                                   return StartLikelyRunPi(ctx, start, session, run);
                                 });
}

// Refuses a configuration without the two parts that Run calls unchecked. The debug capture,
// connection, tools and kept processes stay optional, and Run tests for each of the first three
// before using it.
Result<std::shared_ptr<CoordinatorPiEngine>> NewCoordinatorPiEngine(
    CoordinatorPiEngineConfig config) {
  if (!config.run_plans) return Error("creating Coordinator Pi engine: Run plan registry is nil");
  if (!config.process_config) {
    return Error("creating Coordinator Pi engine: process config provider is nil");
  }
  // A factory given by the caller is kept; otherwise the library's engine is built and its sole
  // ownership turned into the shared pointer that Run expects.
  if (!config.new_engine) {
    config.new_engine = [](agentpi::Config c) -> Result<std::shared_ptr<pluvo::agent::Engine>> {
      PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<agentpi::Engine> e,
                             agentpi::Engine::New(std::move(c)));
      return std::shared_ptr<pluvo::agent::Engine>(std::move(e));
    };
  }
  return std::make_shared<CoordinatorPiEngine>(std::move(config));
}

// Keeps the order of base and replaces values in place, then adds the names base lacked. With base
// A=1, B=2, A=3 and overlay A=9, C=4 the result is A=9, B=2, C=4. Duplicates of a name the overlay
// does not mention are kept.
Result<std::vector<std::string>> MergePiEngineEnvironment(
    const std::vector<std::string>& base, const std::map<std::string, std::string>& overlay) {
  if (overlay.empty()) return base;
  // The whole overlay is checked before anything is built. Errors give at most the variable's name
  // and leave out its value, which may be a credential.
  for (const auto& [name, value] : overlay) {
    if (!ValidEnvName(name)) return Error("invalid environment variable name");
    // The environment is handed to a process as C strings, where a NUL byte would cut the value
    // short.
    if (value.find('\0') != std::string::npos) {
      return Errorf("environment variable %s contains a NUL byte", name);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out.push_back(entry);
      continue;
    }
    std::string name = entry.substr(0, eq);
    auto it = overlay.find(name);
    if (it == overlay.end()) {
      // An entry the overlay does not name is copied unchanged. For a named one, the insert into
      // seen succeeds on the first occurrence alone, so later duplicates are dropped and cannot
      // bring the old value back.
      out.push_back(entry);
    } else if (seen.insert(name).second) {
      out.push_back(name + "=" + it->second);
    }
  }
  // The overlay is a sorted map, so the added names come out in alphabetical order and the result
  // is the same for the same input.
  for (const auto& [name, value] : overlay) {
    if (!seen.count(name)) out.push_back(name + "=" + value);
  }
  return out;
}

// Run loads the plan by run id alone, so this check is what ties the rest of the plan to the
// request: session, engine binding, project, working directory and capabilities. The first
// mismatch ends it.
Error ValidateCoordinatorPiRunPlan(const RunRequest& request, const CoordinatorRunPlan& plan) {
  auto fail = [](std::string_view what) {
    return Error(std::string(kPlanCheck) + std::string(what));
  };
  const agentcontracts::AgentRunRequest& p = plan.request;
  if (TrimSpace(request.session_id.String()).empty() ||
      TrimSpace(request.run_id.String()).empty()) {
    return fail("session and run ids are required");
  }
  // The blank test above trims, but this comparison does not, so ids that differ in surrounding
  // spaces are a mismatch.
  if (p.session_id != request.session_id.String() || p.run_id != request.run_id.String()) {
    return fail("identity mismatch");
  }
  // Either both sides have a binding, equal in all the fields compared below, or neither has one.
  // A binding that appeared or vanished after the plan was made is refused.
  if (p.engine_binding) {
    if (!request.binding) return fail("engine binding changed");
    const auto& a = *p.engine_binding;
    const EngineBinding& b = *request.binding;
    if (a.configuration_id != b.configuration_id || a.engine_id != b.engine_id ||
        a.session_id != b.session_id || a.runtime_route != b.runtime_route ||
        a.instruction_digest != b.instruction_digest) {
      return fail("engine binding changed");
    }
  } else if (request.binding) {
    return fail("unexpected engine binding");
  }
  std::string project = TrimSpaceCopy(p.project_id);
  if (project.empty()) project = "global";
  if (project != request.project_id.String()) return fail("project scope mismatch");
  if (!filepath::IsAbs(CleanedDir(p.working_dir))) {
    return fail("working directory must be absolute");
  }
  // Compares the lists as they were planned. Run has to call this before OpenRunTools, which adds
  // capabilities to the request and not to the plan's list.
  PLUVO_ASSIGN_OR_RETURN(std::vector<Capability> planned,
                         ComparableCapabilities(plan.capabilities.capabilities));
  PLUVO_ASSIGN_OR_RETURN(std::vector<Capability> requested,
                         ComparableCapabilities(request.capabilities));
  if (planned != requested) return fail("capability set mismatch");
  return Error();
}

// Picks a "tmp" directory inside the session's own directory, so a later run of the same session
// gets the same path. Nothing is created here; WithTemporaryDir does that.
std::string PiEngineTemporaryDir(const agentcontracts::AgentRunRequest& request) {
  // An account's session lies under the workspace directory, a local one under the project
  // directory.
  if (!request.owner_account_id.empty()) {
    return filepath::Join(workspacepaths::AccountAgentSessionDir(
                              request.workspace_dir, request.owner_account_id, request.session_id),
                          "tmp");
  }
  // Without a session id or an absolute project directory there is no fixed place to build on. The
  // empty result makes WithTemporaryDir leave the environment alone and WritableRoots list the
  // working directory alone.
  if (TrimSpace(request.session_id).empty() || !filepath::IsAbs(request.project_dir)) return "";
  if (!TrimSpace(request.project_id).empty() && request.project_id != "global") {
    return filepath::Join(
        workspacepaths::ProjectAgentSessionDir(request.project_dir, request.session_id), "tmp");
  }
  // A blank project id and "global" both end here, with the project directory serving as the
  // workspace root.
  workspacepaths::WorkspacePaths paths{.root = filepath::Clean(request.project_dir)};
  return filepath::Join(paths.GlobalAgentSessionDir(request.session_id), "tmp");
}

// The control must not be null; Run wraps one only when the request carries it.
std::shared_ptr<pluvo::agent::RunControl> NewRoutedRunControl(
    std::shared_ptr<pluvo::agent::RunControl> control, std::string route,
    std::vector<agentcontracts::AgentResource> resources, std::string history_path,
    std::string history_digest) {
  return std::make_shared<RoutedRunControl>(std::move(control), std::move(route),
                                            std::move(resources), std::move(history_path),
                                            std::move(history_digest));
}

namespace {

// The contexts of a run: setup for what the engine does before the run, run for the run.
struct RunContexts {
  // Built on the caller's context, so the cancel step that Run registers does not reach it.
  Context setup;
  // Built on the cancellable context that was bound to the run plan, and handed to the engine.
  Context run;
};

// An account's run acts as its account, bound as its plan says, once the plan authorises it.
Error BindAccountRun(const CoordinatorRunPlan& plan, const domain::AccountAgentRun& identity,
                     RunContexts& ctx) {
  const agentcontracts::AgentRunRequest& pr = plan.request;
  // The account goes in first, so bind_context already sees it. The run identity follows
  // bind_context, so the context that authorize checks carries this run's ids.
  ctx.setup = domain::WithAccount(ctx.setup, pr.owner_account_id);
  if (plan.bind_context) ctx.setup = plan.bind_context(ctx.setup);
  ctx.setup = domain::WithAccountAgentRun(ctx.setup, identity);
  // A plan without an authorisation function is refused; the check is not skipped.
  if (!plan.authorize) return Error("run authorization unavailable");
  PLUVO_TRY(plan.authorize(ctx.setup));
  // Sets the owner again, so setup goes on under the plan's account whatever context bind_context
  // returned.
  ctx.setup = domain::WithAccount(ctx.setup, pr.owner_account_id);
  // The run context gets the account alone and nothing that bind_context added; its run identity
  // was attached when Run created it.
  ctx.run = domain::WithAccount(ctx.run, pr.owner_account_id);
  return Error();
}

// Starts the run's startup capture, whose recorder then observes both contexts; the capture
// directory, or "" without one.
std::string StartDebugCapture(const CoordinatorPiEngineConfig& cfg, const RunRequest& request,
                              const agentcontracts::AgentRunRequest& pr, const std::string& project,
                              DiagnosticsInfo& info, Cleanups& cleanups, RunContexts& ctx) {
  // Written out here and not taken from kPiRuntimeVersion, so the two have to change together.
  info["piVersion"] = json::Value(nlohmann::ordered_json("1.1.0"));
  info["reasoning"] = json::Value(nlohmann::ordered_json(pr.reasoning.value));
  info["permission"] = json::Value(nlohmann::ordered_json(pr.permission.value));
  info["promptDigest"] = json::Value(nlohmann::ordered_json(request.prompt.digest));
  // Comes after the fixed entries, so a configured entry with the same key replaces them. Run
  // later adds the provider and model to the same info.
  for (const auto& [k, v] : cfg.debug_info) info[k] = json::Value(nlohmann::ordered_json(v));
  auto started = std::chrono::system_clock::now();
  Result<StartupCapture> capture = cfg.debug->StartStartup(project, pr.session_id, pr.run_id, info);
  // A capture that cannot start does not stop the run. The empty directory makes Run skip the
  // prompt capture and LibraryConfig set no capture at all.
  if (!capture.ok() || capture->capture_dir.empty()) return "";
  cleanups.Add(capture->finish);
  if (capture->recorder) {
    // The capture's own start-up is recorded by hand, because no observer was in place while it
    // ran.
    capture->recorder->Record("capture_initialize", started,
                              std::chrono::system_clock::now() - started, "complete");
    agentpi::StartupObserver observer = RecorderObserver::For(capture->recorder);
    ctx.setup = agentpi::WithStartupObserver(ctx.setup, observer);
    ctx.run = agentpi::WithStartupObserver(ctx.run, observer);
  }
  return capture->capture_dir;
}

Result<PiEngineProcessConfig> ResolveProcessConfig(const CoordinatorPiEngineConfig& cfg,
                                                   const Context& setup,
                                                   const agentcontracts::AgentRunRequest& pr) {
  auto end = agentpi::BeginStartupPhase(setup, "process_configuration");
  Result<PiEngineProcessConfig> resolved = cfg.process_config(setup, pr);
  // The phase is closed with the outcome before the error is returned, so a failed start shows up
  // in the timing as well.
  end(resolved.ok() ? Error() : resolved.error());
  if (!resolved.ok()) return Errorf("resolving Pi process config: %w", resolved.error());
  return resolved;
}

// The run's own tools join the plan's MCP servers and the request's capabilities.
Error OpenRunTools(const CoordinatorPiEngineConfig& cfg, const Context& setup,
                   CoordinatorRunPlan& plan, RunRequest& request, Cleanups& cleanups) {
  auto end = agentpi::BeginStartupPhase(setup, "tool_prepare");
  Result<CoordinatorPiEngineConfig::OpenedTools> tools = cfg.open_tools(setup, plan.request);
  end(tools.ok() ? Error() : tools.error());
  if (!tools.ok()) return tools.error();
  // Registered as soon as the tools are open, so they are closed again whichever later step of Run
  // fails.
  cleanups.Add(tools->close);
  plan.capabilities.mcp_servers.insert(plan.capabilities.mcp_servers.end(),
                                       tools->resolution.mcp_servers.begin(),
                                       tools->resolution.mcp_servers.end());
  // Works on a fresh clone before adding to the list. The tools' servers go into the plan, which
  // LibraryConfig reads, and their capabilities into the request, which the engine receives.
  request = request.Clone();
  request.capabilities.insert(request.capabilities.end(), tools->resolution.capabilities.begin(),
                              tools->resolution.capabilities.end());
  return Error();
}

// The process environment with the capabilities' variables, and the run's temporary
// directory (made here) where it has one.
Result<std::vector<std::string>> RunEnvironment(const PiEngineProcessConfig& process,
                                                const CoordinatorRunPlan& plan,
                                                const std::string& tmp) {
  // The plan's capability variables replace process variables of the same name. The temporary
  // directory is set after them, so neither source can override it.
  Result<std::vector<std::string>> env =
      MergePiEngineEnvironment(process.environment, plan.capabilities.environment);
  if (!env.ok()) return Errorf("resolving Pi process environment: %w", env.error());
  PLUVO_TRY(WithTemporaryDir(tmp, &*env));
  return env;
}

// The prepared history must still be the snapshot the plan names.
Error VerifyHistorySnapshot(const Context& setup, const agentcontracts::AgentRunRequest& pr) {
  // Hashes the whole file and compares the digest as hex text, so a single changed byte stops the
  // run before an engine is built from it. Both failures also close the phase with their error.
  auto end = agentpi::BeginStartupPhase(setup, "history_snapshot_verify");
  Result<std::string> bytes = ReadWhole(pr.history_bootstrap_path);
  Error err;
  if (!bytes.ok()) {
    err = Errorf("reading prepared history: %w", bytes.error());
  } else if (crypto::Sha256Hex(*bytes) != pr.history_bootstrap_digest) {
    err = Error("prepared history snapshot changed");
  }
  end(err);
  return err;
}

// What the engine library runs the process with.
agentpi::Config LibraryConfig(const CoordinatorPiEngineConfig& cfg,
                              const PiEngineProcessConfig& process, const CoordinatorRunPlan& plan,
                              const RunRequest& request, std::vector<std::string> env,
                              const std::string& capture_dir, const std::string& tmp,
                              bool account_run) {
  const agentcontracts::AgentRunRequest& pr = plan.request;
  agentpi::Config library;
  // Without a capture directory the library's capture settings stay unset, even if the bundle has
  // a writer.
  if (!capture_dir.empty()) {
    library.debug_capture = agentpi::DebugCaptureConfig{
        .directory = capture_dir, .writer_extension = CaptureWriterBeside(process.extension_path)};
  }
  FillLibraryConfig(process, std::move(env), RunWorkspace(pr, process, tmp),
                    request.project_id.String(), tmp, &library);
  // The plan's servers, including those that OpenRunTools added, come before the ones from the
  // process configuration.
  library.mcp_servers = LibraryServers(plan.capabilities.mcp_servers);
  library.mcp_servers.insert(library.mcp_servers.end(), process.mcp_servers.begin(),
                             process.mcp_servers.end());
  // An account's run gets no tools, in line with Run, which does not open any for it.
  library.disable_tools = account_run;
  library.allow_missing_session_history = pr.allow_missing_history;
  // An account's run reaches the model through a bridge address of that run, so its pi
  // could never take another run: only local runs keep theirs.
  if (!account_run) library.warm = cfg.warm;
  // Records the names and not the values, so that variables belonging to this run can be told
  // apart from the process's own.
  for (const auto& [name, value] : plan.capabilities.environment) {
    library.run_environment_names.push_back(name);
  }
  return library;
}

}  // namespace

// The order of the steps matters. The plan is checked before anything is acquired, the startup
// capture begins before the phases it is to time, and tools are opened before the library
// configuration and the routed request are made from the plan and the request. An error before the
// engine runs returns at once and leaves the undoing to Cleanups.
Result<RunResult> CoordinatorPiEngine::Run(const Context& caller, RunRequest request_in,
                                           pluvo::agent::EventSink& sink) {
  if (caller.Done()) return caller.Err();
  RunRequest request = request_in.Clone();
  const CoordinatorPiEngineConfig& cfg = configuration_;
  PLUVO_ASSIGN_OR_RETURN(CoordinatorRunPlan plan, cfg.run_plans->Load(request.run_id.String()));
  // Declared before the engine, so the engine reference is dropped first. The steps then run in
  // reverse: close the tools, release the connection, finish the capture, cancel the run context,
  // release the plan's files.
  Cleanups cleanups;
  cleanups.Add(plan.release_files);
  auto [run_ctx_base, cancel] = WithCancel(caller);
  Context run_ctx = run_ctx_base;
  // Cancels the run context on every way out, success included, so work still tied to it does not
  // outlive the run.
  cleanups.Add([cancel = cancel]() mutable { cancel(); });
  PLUVO_TRY(cfg.run_plans->BindRunContext(run_ctx, request.run_id.String()));
  PLUVO_TRY(ValidateCoordinatorPiRunPlan(request, plan));
  const agentcontracts::AgentRunRequest& pr = plan.request;

  const domain::AccountAgentRun identity{pr.session_id, pr.run_id};
  RunContexts ctx{.setup = domain::WithAccountAgentRun(caller, identity),
                  .run = domain::WithAccountAgentRun(run_ctx, identity)};
  const bool account_run = !pr.owner_account_id.empty();
  if (account_run) PLUVO_TRY(BindAccountRun(plan, identity, ctx));

  // The capture store gets an empty project for the account-wide agent, where the request says
  // "global".
  const std::string project_for_capture =
      request.project_id.String() == "global" ? "" : request.project_id.String();
  std::string capture_dir;
  DiagnosticsInfo info;
  // Runs made for an account are not captured, so for them the directory stays empty and the
  // capture steps below are skipped.
  if (cfg.debug && !account_run) {
    capture_dir = StartDebugCapture(cfg, request, pr, project_for_capture, info, cleanups, ctx);
  }

  PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig process, ResolveProcessConfig(cfg, ctx.setup, pr));
  // The connection is chosen by provider, which is known only after the process configuration is
  // resolved. It is held until Run returns.
  if (cfg.acquire_connection) {
    auto end = agentpi::BeginStartupPhase(ctx.setup, "connection_acquire");
    Result<std::function<void()>> release = cfg.acquire_connection(process.provider);
    end(release.ok() ? Error() : release.error());
    if (!release.ok()) return release.error();
    cleanups.Add(*release);
  }
  if (cfg.open_tools && !account_run) {
    PLUVO_TRY(OpenRunTools(cfg, ctx.setup, plan, request, cleanups));
  }
  // A blank path is refused here, before the temporary directory is created and the engine is
  // built.
  process.executable = TrimSpaceCopy(process.executable);
  if (process.executable.empty()) return Error("resolving Pi process config: executable is empty");
  const std::string tmp = PiEngineTemporaryDir(pr);
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> env, RunEnvironment(process, plan, tmp));

  if (!pr.history_bootstrap_path.empty()) PLUVO_TRY(VerifyHistorySnapshot(ctx.setup, pr));
  if (!capture_dir.empty()) {
    auto end = agentpi::BeginStartupPhase(ctx.setup, "capture_prepare");
    // The provider and model were not yet known when the capture was started, so they are added
    // now.
    info["provider"] = json::Value(nlohmann::ordered_json(process.provider));
    info["model"] = json::Value(nlohmann::ordered_json(process.model));
    // A failure to store the prompt is noted in the phase and does not stop the run. The values to
    // redact are taken from env here because env is moved into the library configuration below.
    end(cfg.debug->AttachPrompt(project_for_capture, pr.session_id, pr.run_id,
                                request.prompt.segments, request.prompt.digest,
                                request.prompt.total_bytes, info, SecretValues(env)));
  }

  auto end_create = agentpi::BeginStartupPhase(ctx.setup, "engine_create");
  Result<std::shared_ptr<pluvo::agent::Engine>> engine = cfg.new_engine(
      LibraryConfig(cfg, process, plan, request, std::move(env), capture_dir, tmp, account_run));
  end_create(engine.ok() ? Error() : engine.error());
  if (!engine.ok()) return Errorf("creating Pi Agent engine: %w", engine.error());

  RunRequest routed = request.Clone();
  // A request may come without a control; it then stays unset, as the wrapper would call through a
  // null pointer.
  if (routed.control) {
    routed.control =
        NewRoutedRunControl(routed.control, TrimSpaceCopy(pr.runtime_route), pr.resources,
                            pr.history_bootstrap_path, pr.history_bootstrap_digest);
  }
  Result<RunResult> result = (*engine)->Run(ctx.run, std::move(routed), sink);
  // Gives the result the same route that RoutedRunControl puts on checkpoints. The plan check of a
  // later run compares the binding's route, so the two must agree.
  if (result.ok() && result->binding)
    result->binding->runtime_route = TrimSpaceCopy(pr.runtime_route);
  return result;
}

}  // namespace pluvo::service::agentapp::engine::pi
