/*
 * Runs one agent turn as a loop of model requests and tool calls, with the session history saved
 * at every change. Run loads the plan admitted for the run, checks it against the request,
 * resolves the model, stores the prompt, and then alternates between streaming a reply and
 * executing the calls in it. RunInputs feeds in messages sent while the run is going, HistorySaver
 * ties each stored snapshot to a checkpoint, and ModelTransport confines model traffic to one
 * route. The order of saving, publishing and requesting matters throughout: history is written
 * before the step that depends on it.
 */
#include "services/server/internal/service/agentapp/engine/weave/engine.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentapp/engine/weave/messages.h"
#include "services/server/internal/service/agentapp/engine/weave/model_client.h"
#include "services/server/internal/service/agentapp/engine/weave/tools.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::agentapp::engine::weave {

namespace {

namespace pluginapi = modelplugins::pluginapi;
using pluvo::agent::EngineBinding;
using pluvo::agent::Event;
using pluvo::agent::MessageEvent;
using pluvo::agent::RunRequest;
using pluvo::agent::RunResult;

// The model client's only way out: the admitted route, re-authorised, with the selected
// model, through the account's request function.
class ModelTransport final : public httpclient::Transport {
 public:
  ModelTransport(BackendConfig config, CoordinatorRunPlan plan, std::string model)
      : config_(std::move(config)), plan_(std::move(plan)), model_(std::move(model)) {}

  // Checks the request in full before anything is sent, then relays the answer to the sink. The
  // timeout argument is not used; ctx is what gets passed on.
  Error RoundTrip(const Context& ctx, const httpclient::Request& request, std::chrono::milliseconds,
                  httpclient::ResponseSink& sink) override {
    Result<URL> url = ParseURL(request.url);
    // The match has to be exact because the call below sends a fixed method and path: a different
    // path or a query would otherwise be dropped silently.
    if (request.method != "POST" || !url.ok() || url->scheme != "https" ||
        url->host != kModelHost || url->path != "/v1/responses" || !url->raw_query.empty() ||
        url->force_query) {
      return Error("model request outside admitted route");
    }
    // An error from authorize converts to true, so true means refused. It is asked for each
    // request, as a login can end in the middle of a run.
    if (!plan_.authorize || plan_.authorize(ctx)) return Error("Web model authorization expired");
    // The body must be in memory because it is parsed whole below. A body of exactly
    // kMaxModelRequestBytes still passes.
    if (request.body_source || request.body.size() > kMaxModelRequestBytes) {
      return Error("model request too large");
    }
    // Parsing with exceptions off turns malformed text into a value that is not an object, so it
    // ends in the same error as a changed model.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string() ||
        body["model"].get<std::string>() != model_) {
      return Error("model selection changed");
    }
    if (!config_.open_model_request) return Error("Weave dependencies are incomplete");
    // Records whether the answer was streamed. Without it, a streamed head would be delivered a
    // second time after the call returns.
    bool headed = false;
    // Both callbacks refer to locals of this call, so they must not be invoked once
    // open_model_request has returned.
    httpclient::StreamHandler answer{
        .on_head =
            [&](const httpclient::Response& head) {
              headed = true;
              return sink.OnHead(head);
            },
        .on_chunk = [&](std::string_view chunk) { return sink.OnBody(chunk); }};
    Result<httpclient::Response> response = config_.open_model_request(
        ctx, "POST", "/v1/responses", request.body, request.headers, answer);
    if (!response.ok()) return response.error();
    // Nothing was streamed, so the returned response is replayed into the sink, head first and
    // then any body.
    if (!headed) {
      PLUVO_TRY(sink.OnHead(*response));
      if (!response->body.empty()) PLUVO_TRY(sink.OnBody(response->body));
    }
    return Error();
  }

 private:
  BackendConfig config_;
  CoordinatorRunPlan plan_;
  std::string model_;
};

// One accepted steering input in two forms: the original, published as an event, and the model
// message that goes into the history.
struct PreparedInput {
  pluvo::agent::RunInput input;
  Json message;
};

// The steering input of one run: a forwarder thread takes deliveries into pending, the run
// takes the whole list at once.
class RunInputs {
 public:
  RunInputs(const Context& run_ctx, const RunRequest& request, std::string session_dir,
            pluginapi::AgentModel model)
      : session_dir_(std::move(session_dir)), model_(std::move(model)) {
    // A child context lets Close stop the forwarder without cancelling the run. It is stored
    // before the thread starts because Forward reads ctx_ straight away.
    auto [ctx, cancel] = WithCancel(run_ctx);
    ctx_ = ctx;
    cancel_ = cancel;
    // Without a source no thread is started: Take returns nothing and FinishIfEmpty succeeds at
    // once.
    if (!request.inputs) return;
    Result<std::thread> forwarder =
        StartThread<std::thread>([this, source = request.inputs] { Forward(*source); });
    if (!forwarder.ok()) {
      // The run goes on without steering: inputs sent to it wait unanswered until it ends.
      Log().Warn("agent run input forwarder could not start", {{"error", forwarder.error()}});
      return;
    }
    thread_ = std::move(*forwarder);
  }
  // Joining here keeps the forwarder, which holds a raw this, from outliving the members it uses.
  ~RunInputs() { Close(); }

  // Empties the queue in arrival order under one lock, so an input is handed to the run once.
  std::vector<PreparedInput> Take() {
    std::lock_guard lock(mu_);
    std::vector<PreparedInput> out(std::make_move_iterator(pending_.begin()),
                                   std::make_move_iterator(pending_.end()));
    pending_.clear();
    return out;
  }
  bool HasPending() {
    std::lock_guard lock(mu_);
    return !pending_.empty();
  }
  // True when nothing is pending; then no further input is taken.
  bool FinishIfEmpty() {
    // Looking and closing share one lock. If they were separate, an input could be confirmed as
    // accepted just after the last look and never be answered.
    std::lock_guard lock(mu_);
    if (!pending_.empty()) return false;
    closed_ = true;
    return true;
  }
  // The lock is released before the join, because Forward needs mu_ to refuse a late delivery and
  // would otherwise deadlock. Cancelling comes first so that a waiting Receive can end. A second
  // call finds nothing left to join.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Handles deliveries one at a time until the context ends or the source returns an error.
  void Forward(pluvo::agent::RunInputSource& source) {
    while (!ctx_.Done()) {
      Result<std::shared_ptr<pluvo::agent::RunInputDelivery>> next = source.Receive(ctx_);
      if (!next.ok()) break;
      std::shared_ptr<pluvo::agent::RunInputDelivery> delivery = *next;
      Json message = UserTextMessage(delivery->input.text);
      // Attachments are prepared outside the lock so that the run's Take and HasPending do not
      // wait for them. A failure rejects this delivery alone and the loop goes on.
      if (Error err =
              AppendAttachments(ctx_, message, delivery->input.attachments, session_dir_, model_)) {
        delivery->Confirm(false, err);
        continue;
      }
      std::lock_guard lock(mu_);
      // Checked after the attachments, since the run may have finished or been cancelled while
      // they were being prepared.
      if (closed_ || ctx_.Done()) {
        delivery->Confirm(false, pluvo::agent::ErrRunTerminal());
      } else if (pending_.size() >= kMaxPendingInputs) {
        delivery->Confirm(false, pluvo::agent::ErrActiveRun());
      } else if (delivery->Begin()) {
        // Queued before it is confirmed, so a sender told yes has its input in the list. When
        // Begin returns false, nothing is queued or confirmed here.
        pending_.push_back({delivery->input, std::move(message)});
        delivery->Confirm(true, Error());
      }
    }
  }

  std::string session_dir_;
  pluginapi::AgentModel model_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;
  std::deque<PreparedInput> pending_;  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::thread thread_;
};

// Saves the snapshot and checkpoints its digest, then drops the run's snapshots the new
// checkpoint supersedes.
class HistorySaver {
 public:
  // Members initialise in declaration order, and snapshots_ comes last because it moves from store
  // and session_dir, which earlier members copy, and reads the finished binding_.
  HistorySaver(const Context& ctx, std::shared_ptr<HistoryStore> store, std::string session_dir,
               EngineBinding binding, const RunRequest& request, const CoordinatorRunPlan& plan,
               const pluginapi::AgentSelection& selection)
      : ctx_(ctx),
        store_(store),
        session_dir_(session_dir),
        binding_(std::move(binding)),
        request_(request),
        metadata_{.provider = selection.model_provider,
                  .model = selection.model,
                  .product_resources = plan.request.resources},
        snapshots_(ctx, std::move(store), std::move(session_dir), request.session_id.String(),
                   binding_.session_id, plan.request.history_bootstrap_digest) {}

  // The snapshot is written first and the checkpoint naming its digest second. If either step
  // fails, the previous checkpoint still stands and Checkpointed is not told to supersede its
  // snapshot.
  Error Save(const HistorySnapshot& snapshot) {
    if (ctx_.Done()) return ctx_.Err();
    PLUVO_ASSIGN_OR_RETURN(WrittenHistory written,
                           WriteHistory(ctx_, StoreOrFiles(store_), session_dir_, snapshot));
    snapshots_.Written(written);
    metadata_.digest = written.digest;
    pluvo::agent::EngineCheckpoint checkpoint{
        .binding = binding_,
        .turn_id = request_.run_id.String(),
        .metadata = json::Raw(EncodeCheckpointMetadata(metadata_))};
    // control is used without a null check; Run has already refused requests that lack it.
    PLUVO_TRY(request_.control->Checkpoint(ctx_, checkpoint));
    snapshots_.Checkpointed(written.digest);
    return Error();
  }

 private:
  Context ctx_;
  std::shared_ptr<HistoryStore> store_;
  std::string session_dir_;
  EngineBinding binding_;
  // A reference, so the request has to outlive the saver. In Run both live until the function
  // returns.
  const RunRequest& request_;
  CheckpointMetadata metadata_;
  RunSnapshots snapshots_;
};

// Compares five fields between two unrelated types. A new field that identifies a binding has to
// be added here, or a change in it goes unnoticed.
bool SameBinding(const agentcontracts::AgentEngineBindingState& plan, const EngineBinding& run) {
  return plan.engine_id == run.engine_id && plan.session_id == run.session_id &&
         plan.configuration_id == run.configuration_id && plan.runtime_route == run.runtime_route &&
         plan.instruction_digest == run.instruction_digest;
}

// Confirms that the plan found under the run id describes this very request: owner, session, run,
// project, capabilities and binding. It runs before the plan's context is bound or its
// authorization asked.
Error CheckPlan(const RunRequest& request, const CoordinatorRunPlan& plan) {
  const agentcontracts::AgentRunRequest& p = plan.request;
  if (p.owner_account_id.empty() || p.project_id.empty() ||
      p.session_id != request.session_id.String()) {
    return Error("Weave run identity mismatch");
  }
  if (p.run_id != request.run_id.String()) return Error("Weave run identity mismatch");
  if (p.project_id != request.project_id.String()) return pluvo::agent::ErrProjectMismatch();
  if (plan.capabilities.capabilities != request.capabilities) {
    return Error("Weave capability set mismatch");
  }
  // The binding must be on both sides or on neither. A plan with one and a request without it
  // gives "changed"; the reverse gives "unexpected".
  if (p.engine_binding) {
    if (!request.binding || !SameBinding(*p.engine_binding, *request.binding)) {
      return Error("Weave engine binding changed");
    }
  } else if (request.binding) {
    return Error("unexpected Weave binding");
  }
  return ValidateCapabilityMCPEnvironment(
      plan.capabilities.capabilities, plan.capabilities.mcp_servers, plan.capabilities.environment);
}

// The model of the accepted connection: the plan's route through the online account's enabled
// Responses connection, as the run request names it.
template <typename Connections>
Result<const pluginapi::AgentModel*> AcceptedModel(const Connections& connections,
                                                   const pluginapi::AgentSelection& selection,
                                                   const CoordinatorRunPlan& plan,
                                                   const RunRequest& request) {
  auto found = connections.find(selection.model_provider);
  auto provider = request.options.values.find("provider");
  // The lookup result is tested first because the later terms dereference found. The four
  // connection conditions repeat those of Usable in the catalog, and the rest tie selection, plan
  // and request to one route, model and provider.
  if (found == connections.end() || !found->second.enabled ||
      found->second.runtime_route != "quorvel" || found->second.api != "openai-responses" ||
      !found->second.native_provider.empty() ||
      selection.runtime_route != plan.request.runtime_route ||
      selection.model != request.options.model || provider == request.options.values.end() ||
      provider->second != selection.model_provider) {
    return Error("Weave 模型与已受理的官方连接不匹配");
  }
  // The result points into the caller's connections, so that map must stay alive and unchanged
  // while the model is in use.
  for (const pluginapi::AgentModel& m : found->second.models) {
    if (m.id == selection.model) return &m;
  }
  return Error("所选模型不可用");
}

// The reasoning effort asked for, in the model API's words; none when nothing was asked.
Result<std::string> ReasoningEffort(const RunRequest& request, const pluginapi::AgentModel& model) {
  std::string reasoning = strings::TrimSpaceCopy(request.options.reasoning);
  // Returns before the model is looked at, so a model without reasoning support runs normally when
  // no effort was requested.
  if (reasoning.empty()) return reasoning;
  // This also refuses "off" for such a model, since the check comes before the value is
  // interpreted.
  if (!model.reasoning) return Error("所选模型不支持推理参数");
  // The menu offers "off" but the request carries "none": " off " is trimmed, becomes "none" and
  // passes the list below.
  if (reasoning == "off") reasoning = "none";
  static const std::vector<std::string> kAccepted = {"none",   "minimal", "low",
                                                     "medium", "high",    "xhigh"};
  if (std::find(kAccepted.begin(), kAccepted.end(), reasoning) == kAccepted.end()) {
    return Error("推理强度无效");
  }
  return reasoning;
}

// The inputs the run took, each as a completed user message.
Error PublishInputs(const Context& ctx, const std::vector<PreparedInput>& taken,
                    pluvo::agent::EventSink& sink) {
  // Publishes in the order taken and stops at the first failure. Run calls it after saving, so an
  // input shown as completed is already in the history.
  for (const PreparedInput& input : taken) {
    Event event{.kind = pluvo::agent::kEventMessageCompleted,
                .message = MessageEvent{.item_id = input.input.id,
                                        .role = "user",
                                        .phase = "commentary",
                                        .content = input.input.text}};
    PLUVO_TRY(sink.Publish(ctx, std::move(event)));
  }
  return Error();
}

// Holds only the config and the plan registry; everything belonging to a single run lives in the
// locals of Run.
class WritingEngine final : public pluvo::agent::Engine {
 public:
  WritingEngine(BackendConfig config, std::shared_ptr<CoordinatorRunPlanRegistry> plans)
      : config_(std::move(config)), plans_(std::move(plans)) {}

  // Up to the first save, failures return as plain errors. Later ones go through fail, which
  // attaches the partial result.
  Result<RunResult> Run(const Context& ctx, RunRequest request,
                        pluvo::agent::EventSink& sink) override {
    if (!request.control) return Error("Weave run dependencies are incomplete");
    PLUVO_ASSIGN_OR_RETURN(CoordinatorRunPlan plan, plans_->Load(request.run_id.String()));
    auto [cancellable, cancel] = WithCancel(ctx);
    // Until the run context is bound the registry still owns the files' release.
    if (Error err = plans_->BindRunContext(cancellable, request.run_id.String())) {
      cancel();
      return err;
    }
    // Declared this early so that each later return cancels the run and releases its files. Locals
    // are destroyed in reverse order, so this happens after the input thread has been joined and
    // the connection lease released.
    OnExit finish([cancel, release = plan.release_files] {
      cancel();
      if (release) release();
    });
    PLUVO_TRY(CheckPlan(request, plan));
    if (!plan.bind_context || !plan.authorize) return Error("Weave Web authorization unavailable");
    // Built on top of cancellable, so cancelling that context also ends work done under run_ctx.
    // The owner account and the session and run ids are put in before the plan binds its own
    // context.
    Context run_ctx = plan.bind_context(domain::WithAccountAgentRun(
        domain::WithAccount(cancellable, plan.request.owner_account_id),
        {.session_id = request.session_id.String(), .run_id = request.run_id.String()}));
    if (plan.authorize(run_ctx)) return Error("登录状态已失效，请重新登录");
    if (!config_.connections) return Error("Weave dependencies are incomplete");
    // Kept for the whole run, because model below points into it.
    PLUVO_ASSIGN_OR_RETURN(auto connections, config_.connections(run_ctx));
    PLUVO_ASSIGN_OR_RETURN(pluginapi::AgentSelection selection,
                           pluginapi::ResolveAgentSelection(plan.request.model.value, connections));
    PLUVO_ASSIGN_OR_RETURN(const pluginapi::AgentModel* model,
                           AcceptedModel(connections, selection, plan, request));
    std::function<void()> release_connection;
    if (config_.acquire_connection) {
      PLUVO_ASSIGN_OR_RETURN(release_connection,
                             config_.acquire_connection(selection.model_provider));
    }
    // The lease covers the whole loop, tool execution included, and ends on whichever return is
    // taken.
    OnExit release_lease(release_connection);
    // The comparison is exact, with no trimming here, since WeaveRunOptions has already trimmed
    // the text.
    std::string permission =
        request.options.permission.empty() ? "ask" : request.options.permission;
    if (permission != "ask" && permission != "read-only" && permission != "full-access") {
      return Error("Weave Web 权限无效");
    }
    const std::string session_dir = workspacepaths::AccountAgentSessionDir(
        plan.request.workspace_dir, plan.request.owner_account_id, request.session_id.String());
    PLUVO_ASSIGN_OR_RETURN(auto opened, InitialHistory(run_ctx, StoreOrFiles(config_.history),
                                                       session_dir, request, plan));
    auto& [binding, snapshot] = opened;
    // Done before the new message is appended, so it works on what earlier turns left and not on
    // this prompt.
    RepairInterruptedHistory(snapshot);
    // The system message stays outside the snapshot: it is put in front of each request and is not
    // part of the saved history.
    auto [system_message, user_message] = PromptMessages(request.prompt.segments);
    // A bad attachment ends the run here, before this prompt has been saved.
    PLUVO_TRY(AppendAttachments(run_ctx, user_message, request.attachments, session_dir, *model));
    snapshot.messages.push_back(std::move(user_message));
    HistorySaver saver(run_ctx, config_.history, session_dir, binding, request, plan, selection);
    PLUVO_TRY(saver.Save(snapshot));
    // In the session's history now: every later step and turn sends it.
    if (request.control) {
      if (Error err = request.control->PromptTaken(run_ctx)) {
        Log().Warn("noting that the run's message was taken failed",
                   {{"run_id", request.run_id.String()}, {"error", err.Message()}});
      }
    }

    RunResult result{.binding = binding};
    // Keeps the error's message and kind and adds the result as payload, so the caller still gets
    // the binding. It captures by reference and therefore reports the result as it stands when the
    // failure happens.
    auto fail = [&](Error err) -> Result<RunResult> {
      return WithPayload(err.Message(), result, {err}, err.Kind());
    };
    Result<std::unique_ptr<RunTools>> tools = OpenRunTools(run_ctx, plan);
    if (!tools.ok()) return fail(tools.error());
    // Opened after the prompt is saved, so steering inputs land behind it in the history.
    RunInputs inputs(run_ctx, request, session_dir, *model);

    Result<std::string> reasoning = ReasoningEffort(request, *model);
    if (!reasoning.ok()) return fail(reasoning.error());
    // A model whose token limit is zero or negative is passed as 0. The transport gets its own
    // clone of the plan and the selected model id, against which it checks each request body.
    ModelClient client({.model = selection.model,
                        .max_output_tokens = model->max_tokens > 0 ? model->max_tokens : 0,
                        .reasoning_effort = *reasoning},
                       std::make_shared<ModelTransport>(config_, plan.Clone(), selection.model));
    const TimeSource& time = config_.time ? *config_.time : RealTime();

    // The step number goes with the run id into both StreamResponse and CompleteResponse, so the
    // two must be given the same one. With a limit of 3, steps 0, 1 and 2 make requests and step 3
    // fails.
    for (int step = 0;; ++step) {
      if (step >= kMaxModelSteps) return fail(Error(std::string(kStepLimitMessage)));
      // Inputs are taken only here, after the previous step's tool results are all in, so a user
      // message cannot land between a call and its output.
      std::vector<PreparedInput> taken = inputs.Take();
      if (!taken.empty()) {
        for (PreparedInput& input : taken) snapshot.messages.push_back(input.message);
        if (Error err = saver.Save(snapshot)) return fail(err);
        if (Error err = PublishInputs(run_ctx, taken, sink)) return fail(err);
      }
      // Saved as true before the request goes out, so a run cut off while waiting leaves a
      // snapshot that says so. The flag is cleared in the same save that adds the reply.
      snapshot.pending_model = true;
      if (Error err = saver.Save(snapshot)) return fail(err);
      std::vector<Json> messages;
      messages.reserve(snapshot.messages.size() + 1);
      messages.push_back(system_message);
      messages.insert(messages.end(), snapshot.messages.begin(), snapshot.messages.end());
      Result<Json> reply = StreamResponse(run_ctx, client, messages, (*tools)->definitions,
                                          request.run_id.String(), step, sink, time);
      // When the run was cancelled, the context's error is reported instead of whatever failure
      // the cancellation caused in the stream.
      if (!reply.ok()) return fail(run_ctx.Done() ? run_ctx.Err() : reply.error());
      // Validated before it is appended, so a reply with unacceptable calls does not enter the
      // saved history.
      if (Error err = ValidateToolCalls(snapshot, *reply, **tools)) return fail(err);
      snapshot.pending_model = false;
      snapshot.messages.push_back(*reply);
      if (Error err = saver.Save(snapshot)) return fail(err);
      std::vector<ToolCall> calls = ReplyToolCalls(*reply);
      // The order of the two terms matters: FinishIfEmpty closes the inputs for good, so it must
      // not run while tool calls keep the run going.
      const bool finish = calls.empty() && inputs.FinishIfEmpty();
      if (Error err = CompleteResponse(run_ctx, *reply, request.run_id.String(), step, finish, sink,
                                       result)) {
        return fail(err);
      }
      if (!calls.empty()) {
        // Text that came along with tool calls is not the final answer.
        result.final_message.reset();
        for (const ToolCall& call : calls) {
          // Asked again before each call, because earlier tools in the same reply may have run
          // long enough for the login to end.
          if (plan.authorize(run_ctx)) return fail(Error("登录状态已失效，请重新登录"));
          // The callback lets the tool step see that steering input is waiting, without taking it
          // from the queue.
          Result<std::string> output = ExecuteTool(
              run_ctx, permission, **tools, call, sink, [&] { return inputs.HasPending(); },
              request);
          if (!output.ok()) return fail(output.error());
          // Saved after every result: if the second of three calls fails, the output of the first
          // is already in the history.
          snapshot.messages.push_back(ToolResultMessage(call.call_id, call.name, *output));
          if (Error err = saver.Save(snapshot)) return fail(err);
        }
        continue;
      }
      if (finish) return result;
      // Reached when the reply had no calls but an input was pending. If one arrives during step
      // 0, finish is false, this reply is not the final one, and step 1 takes the input and
      // answers it.
      result.final_message.reset();
    }
  }

 private:
  BackendConfig config_;
  std::shared_ptr<CoordinatorRunPlanRegistry> plans_;
};

}  // namespace

// Gives code outside this file the otherwise hidden transport, with the same checks a run applies.
std::shared_ptr<httpclient::Transport> NewModelTransport(BackendConfig config,
                                                         CoordinatorRunPlan plan,
                                                         std::string model) {
  return std::make_shared<ModelTransport>(std::move(config), std::move(plan), std::move(model));
}

// plans must not be null, since Run calls it unchecked; the backend's new_engine verifies that
// before coming here.
std::shared_ptr<pluvo::agent::Engine> NewWritingEngine(
    BackendConfig config, std::shared_ptr<CoordinatorRunPlanRegistry> plans) {
  return std::make_shared<WritingEngine>(std::move(config), std::move(plans));
}

}  // namespace pluvo::service::agentapp::engine::weave
