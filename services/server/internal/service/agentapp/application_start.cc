// Run start: an accepted message becomes a prepared run plan and a started coordinator run;
// the prompt plan of the run and the session preparation it starts from.
#include <algorithm>
#include <atomic>

#include "packages/agent/capability.h"
#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;
using agentcontracts::AgentMessageRequest;
using agentcontracts::AgentRunRequest;

namespace {

// Each segment without its content, so that no sensitive text reaches the log.
log::Value SnapshotLogValue(const ag::PromptSnapshot& snapshot) {
  log::Attrs segments;
  for (size_t i = 0; i < snapshot.segments.size(); ++i) {
    const ag::PromptSegmentSnapshot& s = snapshot.segments[i];
    segments.push_back({std::to_string(i), log::Value::Group({{"id", s.id.String()},
                                                              {"role", s.role.String()},
                                                              {"source", s.source},
                                                              {"precedence", s.precedence.String()},
                                                              {"bytes", s.bytes},
                                                              {"digest", s.digest},
                                                              {"sensitive", s.sensitive},
                                                              {"truncated", s.truncated}})});
  }
  return log::Value::Group(std::move(segments));
}

// 16 random bytes: a web run's bridge token guards its tool calls.
constexpr size_t kBridgeTokenBytes = 16;

Result<std::optional<agentcontracts::AgentDocumentTarget>> NormalizeTarget(
    const std::optional<agentcontracts::AgentDocumentTarget>& target) {
  if (!target) return std::optional<agentcontracts::AgentDocumentTarget>();
  agentcontracts::AgentDocumentTarget t = *target;
  t.document_id = strings::TrimSpaceCopy(t.document_id);
  t.section_id = strings::TrimSpaceCopy(t.section_id);
  if (t.document_id.empty()) return Error("Agent 节点目标缺少 documentId");
  if (t.version < 0) return Error("Agent 节点目标 version 无效");
  if (!t.section_id.empty() && t.version == 0) return Error("Agent 节点目标缺少 version");
  if (t.write_mode != "edit_source") return Error("Agent 节点目标 writeMode 无效");
  return std::optional<agentcontracts::AgentDocumentTarget>(std::move(t));
}

std::optional<agentcontracts::AgentEngineBindingState> BindingState(
    const std::optional<ag::EngineBinding>& binding) {
  if (!binding) return std::nullopt;
  return agentcontracts::AgentEngineBindingState{.configuration_id = binding->configuration_id,
                                                 .engine_id = binding->engine_id,
                                                 .session_id = binding->session_id,
                                                 .instruction_digest = binding->instruction_digest,
                                                 .runtime_route = binding->runtime_route};
}

// Runs at most once, from whichever holder gets there first.
class ReleaseOnce {
 public:
  void Add(std::function<void()> fn) {
    if (fn) fns_.push_back(std::move(fn));
  }
  void Run() {
    if (done_.exchange(true)) return;
    for (auto& fn : fns_) fn();
  }

 private:
  std::vector<std::function<void()>> fns_;
  std::atomic<bool> done_{false};
};

// The model route the message chose, through the resolver.
Result<modelplugins::pluginapi::AgentSelection> ResolveModelRoute(
    const Context& ctx, const AgentApplicationConfig& config, const AgentMessageRequest& request) {
  if (!config.resolve_model_route) {
    return Error("Agent 模型注册不可用 / Agent model registry is unavailable");
  }
  Result<modelplugins::pluginapi::AgentSelection> selection =
      config.resolve_model_route(ctx, request.model.value);
  if (!selection.ok()) {
    // A blank choice reaches the resolver so that a default route can stand in; without one
    // the user is told that nothing was chosen, not that their choice is unavailable.
    if (strings::TrimSpace(request.model.value).empty()) return engine::ErrAgentModelNotChosen();
    // The resolver's text is the user's to read as it is: it says what to choose or mend.
    return selection.error();
  }
  return selection;
}

// What a run is given besides its prompt: the uploads and the workspace references, each as
// a resource, and the uploads and referenced images as attachments. Their release functions
// join release.
struct RunResources {
  std::vector<agentcontracts::AgentResource> resources;
  std::vector<agentcontracts::AgentAttachment> attachments;
};

Error AddUploads(const Context& ctx, const AgentApplicationConfig& config,
                 const std::string& project_id, const std::string& session_id,
                 const AgentMessageRequest& request, ReleaseOnce& release, RunResources& out) {
  if (request.attachments.empty()) return Error();
  if (!config.resolve_attachments) return Error("Agent 附件服务不可用");
  Result<std::vector<agentcontracts::AgentAttachment>> resolved =
      config.resolve_attachments(ctx, project_id, session_id, request.attachments);
  if (!resolved.ok()) return Errorf("读取 Agent 附件失败: %w", resolved.error());
  for (agentcontracts::AgentAttachment& a : *resolved) {
    release.Add(a.release);
    out.resources.push_back({.id = "upload/" + a.id,
                             .kind = "upload",
                             .name = a.name,
                             .path = a.file_path,
                             .mime_type = a.mime_type,
                             .size_bytes = a.size_bytes,
                             .sha256 = a.sha256});
    out.attachments.push_back(std::move(a));
  }
  return Error();
}

Error AddReferences(const Context& ctx, const AgentApplicationConfig& config,
                    const std::string& project_id, const AgentMessageRequest& request,
                    ReleaseOnce& release, RunResources& out) {
  if (request.references.empty()) return Error();
  if (!config.resolve_references) return Error("workspace reference resolver is unavailable");
  Result<std::vector<agentcontracts::AgentResource>> resolved =
      config.resolve_references(ctx, project_id, request.references);
  if (!resolved.ok()) return Errorf("resolving workspace references: %w", resolved.error());
  for (agentcontracts::AgentResource& r : *resolved) {
    release.Add(r.release);
    if (r.mime_type.starts_with("image/")) {
      std::string id = r.id;
      std::replace(id.begin(), id.end(), '/', '-');
      out.attachments.push_back({.id = std::move(id),
                                 .name = r.name,
                                 .mime_type = r.mime_type,
                                 .size_bytes = r.size_bytes,
                                 .kind = "image",
                                 .sha256 = r.sha256,
                                 .referenced = true,
                                 .file_path = r.path});
    }
    out.resources.push_back(std::move(r));
  }
  return Error();
}

// The run's id: the given one, else a new one.
Result<std::string> RunIDFor(std::string_view given_run_id,
                             const std::function<Result<std::string>(std::string_view)>& new_id) {
  std::string run_id = strings::TrimSpaceCopy(given_run_id);
  if (run_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(run_id, new_id("run"));
  }
  if (run_id.empty()) return Error("generating Agent run id: generated id is empty");
  return run_id;
}

// A web run needs a signed-in account, takes no prompt-pack entries and only the known
// permission modes, and gets a bridge token of its own.
Error ApplyWebRunRules(const domain::AccountVerifier* verifier, const AgentMessageRequest& request,
                       AgentRunRequest& run) {
  const std::string_view permission = request.permission.value;
  if (!verifier || !request.prompt_pack_entries.empty() ||
      !(permission.empty() || permission == "ask" || permission == "read-only" ||
        permission == "full-access")) {
    return ag::ErrInvalidArgument();
  }
  // A failing random source fails the start: a guessable token would let anyone act as
  // the run at the bridge.
  Result<std::string> token = crypto::RandomHex(kBridgeTokenBytes);
  if (!token.ok()) return Errorf("generating Agent bridge token: %w", token.error());
  run.bridge_token = "capability-" + *token;
  return Error();
}

// The run request's fields that come from the message and the application's settings.
AgentRunRequest RunRequestFor(const Context& ctx, const AgentApplicationConfig& config,
                              const AgentMessageRequest& request) {
  return AgentRunRequest{.owner_account_id = domain::AccountID(ctx),
                         .message_id = request.message_id,
                         .prompt = request.prompt,
                         .anchor_text = request.anchor_text,
                         .document = request.document,
                         .documents = request.documents,
                         .references = request.references,
                         .prompt_pack_entries = request.prompt_pack_entries,
                         .selection_text = request.selection_text,
                         .workspace_dir = config.workspace_dir,
                         .bridge_url = config.bridge_url,
                         .bridge_token = config.bridge_token,
                         .document_mcp_config_path = config.document_mcp_config_path,
                         .model = request.model,
                         .reasoning = request.reasoning,
                         .permission = request.permission};
}

// The history the engine's session starts the run from.
Error AddRunHistory(const Context& ctx, const engine::SessionPreparation& preparation,
                    AgentRunRequest& run) {
  PLUVO_ASSIGN_OR_RETURN(engine::RunHistory history, preparation.prepare_run(ctx));
  run.history_bootstrap = history.bootstrap;
  run.history_bootstrap_path = history.path;
  run.history_bootstrap_digest = history.digest;
  run.allow_missing_history = history.allow_missing;
  return Error();
}

// The move of a session to another engine, as its preparation proposed it for the session's
// current revision and binding, with the new instructions and route.
Result<ag::SessionEngineRebind> RebindFor(const ag::Session& session,
                                          const engine::SessionPreparation& preparation,
                                          const ag::PromptPlan& plan,
                                          const std::string& runtime_route) {
  if (!preparation.rebind || preparation.source_revision != session.revision ||
      preparation.rebind->previous != *session.engine_binding) {
    return ag::ErrRevisionConflict();
  }
  ag::EngineBinding next = preparation.rebind->next;
  next.instruction_digest = plan.digest;
  next.runtime_route = runtime_route;
  return ag::SessionEngineRebind{.previous = *session.engine_binding, .next = next};
}

// Registers the run's plan, which then owns the run's files.
Error RegisterRunPlan(const Context& ctx, engine::CoordinatorRunPlanRegistry& plans,
                      const std::shared_ptr<ReleaseOnce>& release, const AgentRunRequest& run,
                      const engine::CapabilityResolution& capabilities,
                      const AgentMessageRequest& request) {
  engine::CoordinatorRunPlan registered{
      .release_files = [release] { release->Run(); },
      .request = run,
      .capabilities = capabilities,
      .display_prompt = UserMessageDisplayText(request),
      .display_metadata = DisplayMetadataPresent(request.display_metadata)
                              ? request.display_metadata
                              : std::nullopt};
  if (const domain::AccountVerifier* verifier = domain::AccountVerifierFrom(ctx)) {
    registered.authorize = *verifier;
  }
  // The run outlives this request; its model and tool calls still act as the browser's
  // sign-in.
  if (const domain::AccountRunBinder* binder = domain::AccountRunBinderFrom(ctx)) {
    registered.bind_context = *binder;
  }
  return plans.Register(registered);
}

// The run's capabilities, checked as a catalog whose MCP servers have the environment they
// need; the resolution carries the catalog.
Result<engine::CapabilityResolution> ResolveRunCapabilities(const Context& ctx,
                                                            engine::CapabilityResolver& resolver,
                                                            const AgentRunRequest& run) {
  Result<engine::CapabilityResolution> resolved = resolver.ResolveCapabilities(ctx, run);
  if (!resolved.ok()) return Errorf("resolving Agent capabilities: %w", resolved.error());
  engine::CapabilityResolution capabilities = resolved->Clone();
  Result<std::vector<ag::Capability>> catalog = ag::NewCapabilityCatalog(capabilities.capabilities);
  if (!catalog.ok()) return Errorf("validating Agent capabilities: %w", catalog.error());
  if (Error err = engine::ValidateCapabilityMCPEnvironment(*catalog, capabilities.mcp_servers,
                                                           capabilities.environment)) {
    return Errorf("validating Agent capability environment: %w", err);
  }
  capabilities.capabilities = *catalog;
  return capabilities;
}

// A run billed to the online account pins its billing source once, on its own thread
// before the engine sends any model request, so a source chosen later in the run does not
// take over; a run that cannot pin one fails with the account's reason. Nothing for other
// runs.
std::function<Error(const Context&)> BillingPin(const Context& ctx,
                                                const AgentApplicationConfig& config,
                                                const AgentRunRequest& run) {
  if (!config.capture_billing || strings::TrimSpace(run.runtime_route) != kAccountRuntimeRoute) {
    return nullptr;
  }
  const domain::AccountRunBinder* binder = domain::AccountRunBinderFrom(ctx);
  return [capture = config.capture_billing, account = run.owner_account_id,
          bind = binder ? *binder : domain::AccountRunBinder(), session_id = run.session_id,
          run_id = run.run_id](const Context& run_ctx) -> Error {
    Context billed = account.empty() ? run_ctx : domain::WithAccount(run_ctx, account);
    if (bind) billed = bind(billed);
    billed = domain::WithAccountAgentRun(billed, {.session_id = session_id, .run_id = run_id});
    return capture(billed, run_id);
  };
}

}  // namespace

Result<ag::Run> AgentApplication::StartLocked(const Context& ctx, std::string_view given_run_id,
                                              AgentMessageRequest request) {
  PLUVO_TRY(RequireProjectWrite(internal::CleanProject(request.project_id)));
  PLUVO_TRY(Available(ctx));
  const std::string session_id = strings::TrimSpaceCopy(request.session_id);
  if (session_id.empty()) return Error("submitting Agent message: session id is empty");
  const std::string project_id = internal::CleanProject(request.project_id);
  const ag::ProjectID coordinator_project = internal::CoordinatorProject(project_id);

  Result<ag::Session> loaded = coordinator_->GetSession(ctx, ag::SessionID(session_id));
  if (!loaded.ok()) return Errorf("loading Agent session: %w", loaded.error());
  const ag::Session session = *loaded;
  PLUVO_TRY(session.AssertProject(coordinator_project));

  const engine::Backend backend = BackendFor(session);
  // Nothing can run without the engine's runtime: said before the model, which could not help.
  if (backend.unavailable) return backend.unavailable;
  std::shared_ptr<engine::SessionPreparer> preparer = PreparerFor(session);
  PLUVO_ASSIGN_OR_RETURN(engine::SessionPreparation preparation, preparer->Prepare(ctx, session));
  const bool rebound = session.engine_binding && session.engine_binding->engine_id != backend.id;

  PLUVO_ASSIGN_OR_RETURN(modelplugins::pluginapi::AgentSelection selection,
                         ResolveModelRoute(ctx, config_, request));
  const std::optional<agentcontracts::AgentEngineBindingState> binding =
      BindingState(session.engine_binding);
  if (!rebound) PLUVO_TRY(engine::ValidateAgentRuntimeRoute(binding, selection.runtime_route));

  PLUVO_ASSIGN_OR_RETURN(std::optional<agentcontracts::AgentDocumentTarget> target,
                         NormalizeTarget(request.target));
  if (target && request.document &&
      strings::TrimSpace(request.document->id) != target->document_id) {
    return Error("Agent 节点目标与当前文档不一致");
  }

  // Until the plan owns them, the files go when the start returns.
  auto release = std::make_shared<ReleaseOnce>();
  bool plan_owns_files = false;
  OnExit release_on_return([&] {
    if (!plan_owns_files) release->Run();
  });

  RunResources given;
  PLUVO_TRY(AddUploads(ctx, config_, project_id, session_id, request, *release, given));
  PLUVO_TRY(AddReferences(ctx, config_, project_id, request, *release, given));
  request.resolved_attachments = given.attachments;
  if (!agentcontracts::HasAgentMessageWork(request)) return Error("缺少 prompt");

  std::string tag = strings::TrimSpaceCopy(request.agent_tag);
  if (tag.empty()) tag = std::string(kDefaultAgentTag);
  PLUVO_ASSIGN_OR_RETURN(
      std::string run_id,
      RunIDFor(given_run_id, [this](std::string_view prefix) { return NewID(prefix); }));

  PLUVO_ASSIGN_OR_RETURN(std::string project_dir, ProjectDir(project_id));
  PLUVO_ASSIGN_OR_RETURN(std::string working_dir,
                         WorkingDir(ctx, project_id, session_id, project_dir));

  AgentRunRequest run = RunRequestFor(ctx, config_, request);
  run.resources = given.resources;
  run.session_id = session_id;
  run.run_id = run_id;
  run.engine_binding = binding;
  run.runtime_route = selection.runtime_route;
  run.project_id = project_id;
  run.agent_tag = tag;
  run.attachments = given.attachments;
  run.target = target;
  run.project_dir = project_dir;
  run.working_dir = working_dir;

  if (config_.web_mode) {
    PLUVO_TRY(ApplyWebRunRules(domain::AccountVerifierFrom(ctx), request, run));
  }

  if (preparation.prepare_run) PLUVO_TRY(AddRunHistory(ctx, preparation, run));

  PLUVO_ASSIGN_OR_RETURN(ag::PromptPlan plan, Prompt(ctx, run));

  std::optional<ag::SessionEngineRebind> rebind;
  if (rebound) {
    PLUVO_ASSIGN_OR_RETURN(rebind, RebindFor(session, preparation, plan, selection.runtime_route));
    run.engine_binding = BindingState(rebind->next);
  }

  PLUVO_ASSIGN_OR_RETURN(std::vector<ag::Attachment> normalized,
                         engine::NormalizeAttachments(given.attachments));
  PLUVO_ASSIGN_OR_RETURN(engine::CapabilityResolution capabilities,
                         ResolveRunCapabilities(ctx, *config_.capability_resolver, run));

  if (config_.run_plans) {
    PLUVO_TRY(RegisterRunPlan(ctx, *config_.run_plans, release, run, capabilities, request));
    plan_owns_files = true;
  }

  ag::EngineOptions options;
  if (backend.run_options) {
    options = backend.run_options(selection, request.reasoning.value, request.permission.value);
  }
  Result<ag::Run> started =
      coordinator_->StartRun(ctx, {.project_id = coordinator_project,
                                   .session_id = ag::SessionID(session_id),
                                   .run_id = ag::RunID(run_id),
                                   .prompt = plan,
                                   .attachments = normalized,
                                   .capabilities = capabilities.capabilities,
                                   .options = options,
                                   .expected_session_revision = session.revision,
                                   .engine_rebind = rebind,
                                   .before_engine = BillingPin(ctx, config_, run)});
  if (!started.ok()) {
    if (config_.run_plans) config_.run_plans->Delete(run_id);
    return started.error();
  }
  if (std::string chosen = strings::TrimSpaceCopy(request.model.value); !chosen.empty()) {
    std::lock_guard lock(last_model_mu_);
    last_started_model_ = std::move(chosen);
  }
  MaybeGenerateSessionTitle(session, request);
  return started;
}

Result<ag::PromptPlan> AgentApplication::Prompt(const Context& ctx, const AgentRunRequest& run) {
  Result<ag::PromptSegment> system = config_.load_system_prompt(ctx, run);
  if (!system.ok()) {
    return Errorf("building Agent prompt: loading system instruction: %w", system.error());
  }
  if (system->role.String() != "developer" || system->truncated) {
    return Error("building Agent prompt: expected one complete product system instruction");
  }
  Result<std::vector<ag::PromptSegment>> context = config_.build_context_segments(ctx, run);
  if (!context.ok()) {
    return Errorf("building Agent prompt: resolving turn context: %w", context.error());
  }
  std::vector<ag::PromptSegment> segments{*system};
  for (size_t i = 0; i < context->size(); ++i) {
    const ag::PromptSegment& segment = (*context)[i];
    if (segment.role.String() != "context") {
      return Errorf("building Agent prompt: context segment %d has role %q", i,
                    segment.role.String());
    }
    segments.push_back(segment);
  }
  if (!run.history_bootstrap.empty()) {
    segments.push_back({.id = ag::PromptSegmentID("history-continuation"),
                        .role = "context",
                        .source = "quorvel-pluvo/visible-history",
                        .precedence = "turn",
                        .content = run.history_bootstrap,
                        .sensitive = true});
  } else if (!run.engine_binding) {
    // The first turn of a continued session carries the source's visible history.
    PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSessionContinuation> continuation,
                           ReadContinuation(run.project_id, run.session_id));
    if (continuation) {
      PLUVO_ASSIGN_OR_RETURN(std::string record, json::MarshalChecked(*continuation));
      segments.push_back({.id = ag::PromptSegmentID("history-continuation"),
                          .role = "context",
                          .source = "quorvel-pluvo/visible-history",
                          .precedence = "turn",
                          .content = config_.backend.continuation.prompt_prefix + record,
                          .sensitive = true,
                          .truncated = continuation->truncated});
    }
  }
  std::string turn = strings::TrimSpaceCopy(run.prompt);
  if (turn.empty()) turn = "请处理本轮请求和附件。";
  segments.push_back({.id = ag::PromptSegmentID("user-turn"),
                      .role = "user",
                      .source = "quorvel-pluvo/workspace",
                      .precedence = "turn",
                      .content = std::move(turn),
                      .sensitive = true});
  Result<ag::PromptPlan> plan = ag::PromptComposer{}.Compose(std::move(segments));
  if (!plan.ok() && Is(plan.error(), ag::ErrPromptBudgetExceeded())) {
    // The skill index keeps to its share, so what is over is the rest of the turn.
    Log().Warn("agent prompt over its budget", {{"error", plan.error().Message()}});
    return MessageRefusedAsSent(
        "本轮提示词超过 256 KiB 的上限：请缩小项目的技能包范围、减少本轮引用的资源或缩短消息后"
        "重新发送 / This turn's prompt is over its 256 KiB limit: narrow the project's pack "
        "scope, reference fewer resources or shorten the message, then send it again");
  }
  if (!plan.ok()) return Errorf("building Agent prompt: %w", plan.error());
  Log().Debug("loaded complete Agent system instruction",
              {{"digest", system->content.empty() ? "" : crypto::Sha256Hex(system->content)},
               {"total_bytes", plan->total_bytes},
               {"segments", SnapshotLogValue(plan->Snapshot())},
               {"prompt_digest", plan->digest}});
  return plan;
}

void AgentApplication::StartSessionAhead(const Context& ctx, std::string_view project_id,
                                         std::string_view session_id) {
  // An account's runs reach the model through an address of the run itself.
  if (config_.web_mode || !coordinator_ || !config_.resolve_model_route ||
      !config_.load_system_prompt || !config_.capability_resolver) {
    return;
  }
  const std::string project = internal::CleanProject(project_id);
  Result<ag::Session> loaded =
      coordinator_->GetSession(ctx, ag::SessionID(strings::TrimSpaceCopy(session_id)));
  if (!loaded.ok() || loaded->AssertProject(internal::CoordinatorProject(project))) return;
  const ag::Session& session = *loaded;
  // Only the first turn is started ahead: a later one takes the pi its last turn kept.
  if (session.engine_binding || !session.active_run_id.empty() || !session.last_run_id.empty() ||
      session.archived_at) {
    return;
  }
  const engine::Backend backend = BackendFor(session);
  if (!backend.start_ahead || backend.unavailable || !backend.run_options) return;
  // Without a turn to take it from, the model is the one the picker offers first, looked up
  // on the start's thread: listing the models may take a while.
  std::string model = LastChosenModel(ctx, project);
  if (model.empty() && !config_.first_offered_model) return;
  Result<std::string> project_dir = ProjectDir(project);
  if (!project_dir.ok()) return;
  Result<std::string> working_dir = WorkingDir(ctx, project, session.id.String(), *project_dir);
  if (!working_dir.ok()) return;
  // The run id and token are stand-ins, only to resolve the names of the run's own
  // variables; never the bridge's own token, since the names are the same whatever the value.
  AgentRunRequest run{.session_id = session.id.String(),
                      .run_id = "run-ahead",
                      .project_id = project,
                      .agent_tag = std::string(kDefaultAgentTag),
                      .workspace_dir = config_.workspace_dir,
                      .project_dir = *project_dir,
                      .working_dir = *working_dir,
                      .bridge_url = config_.bridge_url,
                      .bridge_token = "run-ahead",
                      .document_mcp_config_path = config_.document_mcp_config_path};
  // The rest is worked out on the start's own thread, with the last chosen model and the
  // default reasoning and permission.
  engine::LikelyRunFunc likely =
      [run = std::move(run), model = std::move(model), resolve_model = config_.resolve_model_route,
       first_offered = config_.first_offered_model, load_system_prompt = config_.load_system_prompt,
       capabilities = config_.capability_resolver,
       run_options = backend.run_options](const Context& c) mutable -> Result<engine::LikelyRun> {
    if (model.empty()) {
      PLUVO_ASSIGN_OR_RETURN(model, first_offered(c, run.project_id));
      if (model.empty()) return Error("no model is offered to start a session's pi ahead");
    }
    PLUVO_ASSIGN_OR_RETURN(modelplugins::pluginapi::AgentSelection selection,
                           resolve_model(c, model));
    run.runtime_route = selection.runtime_route;
    PLUVO_ASSIGN_OR_RETURN(ag::PromptSegment system, load_system_prompt(c, run));
    // Only the instructions reach the pi started ahead; the turn's text is the run's own.
    std::vector<ag::PromptSegment> segments{std::move(system)};
    segments.push_back({.id = ag::PromptSegmentID("user-turn"),
                        .role = "user",
                        .source = "quorvel-pluvo/workspace",
                        .precedence = "turn",
                        .content = "-"});
    PLUVO_ASSIGN_OR_RETURN(ag::PromptPlan plan, ag::PromptComposer{}.Compose(std::move(segments)));
    PLUVO_ASSIGN_OR_RETURN(engine::CapabilityResolution resolved,
                           capabilities->ResolveCapabilities(c, run));
    engine::LikelyRun likely{
        .request = run, .prompt = std::move(plan), .options = run_options(selection, "", "")};
    for (const auto& [name, value] : resolved.environment) {
      likely.run_environment_names.push_back(name);
    }
    // What belongs to a run never reaches the start.
    likely.request.run_id.clear();
    likely.request.bridge_token.clear();
    return likely;
  };
  backend.start_ahead(session, std::move(likely));
}

std::string AgentApplication::LastChosenModel(const Context& ctx, std::string_view project) const {
  Result<std::vector<ag::Session>> sessions = coordinator_->ListSessions(
      ctx, internal::CoordinatorProject(project), ag::SessionStatus(ag::kSessionActive));
  if (!sessions.ok()) return "";
  std::vector<const ag::Session*> ran;
  for (const ag::Session& s : *sessions) {
    if (s.engine_binding && !s.last_run_id.empty()) ran.push_back(&s);
  }
  std::sort(ran.begin(), ran.end(), [](const ag::Session* a, const ag::Session* b) {
    return b->updated_at < a->updated_at;
  });
  // The latest few only: an older choice is no better a guess than none.
  constexpr size_t kLooked = 4;
  for (size_t i = 0; i < ran.size() && i < kLooked; ++i) {
    Result<std::pair<std::string, std::string>> used = SessionCheckpointModel(ctx, *ran[i]);
    if (used.ok() && !used->first.empty() && !used->second.empty()) {
      return used->first + "/" + used->second;
    }
  }
  std::lock_guard lock(last_model_mu_);
  return last_started_model_;
}

std::pair<AgentSessionStatus, Error> AgentApplication::PrepareSession(const Context& ctx,
                                                                      std::string_view project_id,
                                                                      std::string_view session_id) {
  if (Error err = RequireProjectWrite(internal::CleanProject(project_id))) return {{}, err};
  Result<ag::Session> session = Session(ctx, project_id, session_id);
  if (!session.ok()) return {{}, session.error()};
  Result<engine::SessionPreparation> prepared = PreparerFor(*session)->Prepare(ctx, *session);
  if (!prepared.ok()) return {{}, prepared.error()};
  auto [status, err] = SessionStatus(ctx, project_id, session_id);
  if (!err && session->engine_binding) {
    const engine::Backend backend = BackendFor(*session);
    if (session->engine_binding->engine_id != backend.id) status.prepared_engine_id = backend.id;
  }
  return {status, err};
}

std::pair<chat::AgentChatStateResponse, Error> AgentApplication::DecorateHistory(
    const Context& ctx, const chat::AgentChatStateResponse& chat) {
  if (chat.session_id.empty()) return {chat, Error()};
  Result<ag::Session> session = Session(ctx, chat.project_id, chat.session_id);
  if (!session.ok()) return {chat, session.error()};
  Result<chat::AgentChatStateResponse> decorated =
      PreparerFor(*session)->DecorateHistory(ctx, *session, chat);
  if (!decorated.ok()) return {chat, decorated.error()};
  return {*std::move(decorated), Error()};
}

}  // namespace pluvo::service::agentapp
