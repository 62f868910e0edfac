/*
 * Translates the coordinator's run events into the AgentEvents shown to clients, and remembers
 * enough about running work to answer questions between events. Publish checks an event, fills a
 * base with the common fields and hands both to the projection for its kind, which sends its
 * results through Emit, EmitChecked or EmitJournaled. Open interactions, finished messages,
 * compaction marks and the latest model activity are kept in memory under mu_, which is released
 * before a publisher or handler is called. The end of a run clears what was kept for it. The query
 * methods at the bottom read the same state and return copies.
 */
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/agentapp/projection/chat_view.h"
#include "services/server/internal/service/agentapp/projection/final_response.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"
#include "services/server/internal/service/agentevents/normalize.h"

namespace pluvo::service::agentapp {
namespace {

namespace ag = pluvo::agent;
using agentcontracts::AgentEvent;

// Separates the parts of a map key. The end of a run and PendingInteractionIDs both rely on
// finding it again inside the key.
constexpr char kNul = '\0';
constexpr size_t kDiagnosticChars = 2000;

// The separator keeps pairs apart that would join to the same text: "ab" with "c" and "a" with
// "bc" give different keys.
std::string Key(std::string_view a, std::string_view b) {
  std::string key(a);
  key += kNul;
  key += b;
  return key;
}

// The first value that is not blank, untrimmed; the last one when all are blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  std::string_view last;
  for (std::string_view v : values) {
    if (!strings::TrimSpace(v).empty()) return std::string(v);
    last = v;
  }
  return std::string(last);
}

// Trimmed, and beyond limit code points cut to limit followed by "…".
std::string Bounded(std::string_view text, size_t limit) {
  const std::string_view t = strings::TrimSpace(text);
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a cut can fall
    // only in front of a new character.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the character after the last one allowed, so a text of exactly limit
    // characters is returned whole. With limit 2, "aéb" is cut at byte 3 and gives "aé…".
    if (chars == limit) return std::string(t.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(t);
}

// Clients know the global scope by an empty project ID. Scope and PendingInteraction keep the
// coordinator's own form, "global", so the two must not be mixed when state is looked up.
std::string UIProjectID(const ag::ProjectID& project) {
  return project.String() == "global" ? "" : project.String();
}

// A missing time and a zero time both become an empty text, so a client never sees a date that was
// not set.
std::string TimeText(const std::optional<Time>& t) {
  return t && !t->IsZero() ? FormatRFC3339Nano(*t) : "";
}

// A value that cannot be encoded leaves its field empty, and the event is still sent without it.
template <typename T>
std::optional<json::Raw> Encoded(const T& value) {
  Result<std::string> text = json::MarshalChecked(value);
  if (!text.ok()) return std::nullopt;
  return json::Raw(std::move(text).value());
}

// The text is passed on as JSON without being parsed here. An empty text is not valid JSON, so it
// is turned into an absent field.
std::optional<json::Raw> RawOrNone(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return json::Raw(text);
}

// Searches for words inside the lower-cased name, and the first group that matches wins, so the
// order of the tests is part of the result: "search_and_edit" is "read", because "search" is tried
// before "edit". "bash" must be the whole name.
std::string ToolKind(std::string_view name) {
  const std::string n = strings::ToLower(strings::TrimSpace(name));
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return n.find(w) != std::string::npos; });
  };
  if (n == "bash") return "execute";
  if (has({"read", "search", "find", "list"})) return "read";
  if (has({"edit", "write", "patch"})) return "edit";
  if (has({"delete", "remove"})) return "delete";
  if (has({"exec", "command", "terminal"})) return "execute";
  return "other";
}

// Maps the coordinator's words to those of the client, such as "running" to "in_progress" and
// "succeeded" to "completed". A status not listed here is shown as "pending".
std::string ToolStatus(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "pending") return "pending";
  if (status == "running") return "in_progress";
  if (status == "cancelled") return "cancelled";
  if (status == "succeeded") return "completed";
  return "pending";
}

// The last return serves every phase not named above and says that the response has ended. A new
// phase for a model that is still working therefore needs a line of its own here.
std::string ActivityMessage(const ag::ModelActivity& a) {
  const std::string& p = a.phase;
  if (p == "waiting") return "等待模型响应。";
  if (p == "thinking") return "模型正在输出思考。";
  if (p == "replying") return "模型正在回复。";
  if (p == "tool_arguments") return "正在生成工具参数，尚未执行工具。";
  if (p == "awaiting_tool") return "工具参数已生成，等待执行。";
  if (p == "retry_waiting") {
    return Sprintf("模型请求失败，正在进行第 %d 次重试（最多 %d 次）。", a.attempt, a.max_attempts);
  }
  if (p == "failed") return "本次模型请求失败，错误详情已记录。";
  if (p == "cancelled" || p == "interrupted") return "模型请求已中断。";
  return "本次模型响应已结束。";
}

struct PermissionOptionRow {
  std::string_view id, kind, name;
};
// The choices offered for an approval, in the order they are sent. "deny" and "cancel" share the
// kind "reject_once", so an answer has to be told apart by its id and not by its kind.
constexpr PermissionOptionRow kPermissionOptions[] = {
    {"allow_once", "allow_once", "仅允许本次"},
    {"allow_session", "allow_always", "本会话始终允许"},
    {"deny", "reject_once", "拒绝"},
    {"cancel", "reject_once", "取消本轮"},
};

// Builds the approval from the request's labels: "item_id" names the tool call and "approval_kind"
// its kind, with "other" when that is missing or blank. The title falls back from title to prompt
// to a fixed text. created_at comes from the event, and PendingPermissions later sorts by it.
agentcontracts::AgentPermissionRequest PermissionRequestOf(const ag::InteractionRequest& request,
                                                           const AgentEvent& base) {
  auto label = [&](const std::string& key) {
    auto it = request.labels.find(key);
    return it == request.labels.end() ? std::string() : it->second;
  };
  const std::string approval_kind = label("approval_kind");
  return agentcontracts::AgentPermissionRequest{
      .request_id = request.id.String(),
      .tool_call =
          agentcontracts::AgentToolCallSummary{
              .id = strings::TrimSpaceCopy(label("item_id")),
              .title = FirstNonBlank({request.title, request.prompt, "Agent 操作"}),
              .kind = strings::TrimSpace(approval_kind).empty() ? "other" : approval_kind,
              .status = "pending"},
      .options = PermissionOptions(request.labels),
      .created_at = base.created_at};
}

}  // namespace

// One shared instance, which EmitAccepted wraps together with the cause. Callers can thus
// recognize this failure by identity, whatever the journal's own message says.
const Error& ErrRunMessageNotKept() {
  static const Error kErr = Sentinel("the message that starts the run was not kept");
  return kErr;
}

// Gives the full set of options every time; labels can change only the name shown. With
// "action.deny" set to " Stop " the option deny is named "Stop", while a blank label leaves the
// built-in name. Ids and kinds stay fixed, because PermissionTarget compares against those ids.
std::vector<agentcontracts::AgentPermissionOption> PermissionOptions(
    const std::map<std::string, std::string>& labels) {
  std::vector<agentcontracts::AgentPermissionOption> options;
  for (const PermissionOptionRow& row : kPermissionOptions) {
    std::string name(row.name);
    if (auto it = labels.find("action." + std::string(row.id)); it != labels.end()) {
      if (std::string named = strings::TrimSpaceCopy(it->second); !named.empty()) {
        name = std::move(named);
      }
    }
    options.push_back(
        {.option_id = std::string(row.id), .kind = std::string(row.kind), .name = std::move(name)});
  }
  return options;
}

// publish is the one callback that Publish insists on. The others may be null: the checked and
// journaled routes then fall back to publish, and steps that need plans, documents or the terminal
// handler are left out.
CoordinatorEventProjector::CoordinatorEventProjector(
    PublishFunc publish, PublishCheckedFunc publish_checked,
    std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans,
    std::shared_ptr<AgentDocumentProposalApplier> documents,
    AgentRunTerminalHandler terminal_handler, PublishCheckedFunc publish_journaled)
    : publish_(std::move(publish)),
      publish_checked_(std::move(publish_checked)),
      plans_(std::move(plans)),
      documents_(std::move(documents)),
      terminal_handler_(std::move(terminal_handler)),
      publish_journaled_(std::move(publish_journaled)) {}

// May be called while events are being projected. ProjectCompletedMessage copies the handler under
// the same lock, so a call already under way keeps the one it took.
void CoordinatorEventProjector::SetInputHandler(RunInputHandler handler) {
  std::lock_guard lock(mu_);
  input_handler_ = std::move(handler);
}

// Forgets the state of all runs at once, including unanswered interactions. The input handler and
// the stored plans are left alone.
void CoordinatorEventProjector::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
  completed_.clear();
  compacting_.clear();
  model_activities_.clear();
}

// For events whose delivery cannot be reported back. Each of the three routes normalizes the event
// first, so its form does not depend on the route taken.
void CoordinatorEventProjector::Emit(AgentEvent event) const {
  publish_(agentevents::NormalizeAgentEventSemantics(std::move(event)));
}

// Used for the end of a run, where the caller must learn whether the event was taken. Without a
// checked publisher the event goes the plain way and success is reported.
Error CoordinatorEventProjector::EmitChecked(AgentEvent event) const {
  event = agentevents::NormalizeAgentEventSemantics(std::move(event));
  if (publish_checked_) return publish_checked_(event);
  publish_(std::move(event));
  return Error();
}

// Used for the two events that record the user's message at the start of a run. If the journal
// refuses one, its error goes back to the caller; without a journal, delivery is plain and counts
// as success.
Error CoordinatorEventProjector::EmitJournaled(AgentEvent event) const {
  event = agentevents::NormalizeAgentEventSemantics(std::move(event));
  if (publish_journaled_) return publish_journaled_(std::move(event));
  publish_(std::move(event));
  return Error();
}

// Entry point for each coordinator event. An error from here means that the event was refused or
// that a step which must not be lost has failed; the plain Emit route gives no errors.
Error CoordinatorEventProjector::Publish(const Context& ctx, ag::Event event) {
  if (!publish_) return Error("projecting Coordinator event: publisher is nil");
  if (ctx.Done()) return ctx.Err();
  // The branches below dereference event.message, event.tool and the other payloads without a test
  // of their own, so nothing may be dispatched before this check has passed.
  if (Error err = event.Validate()) return Errorf("projecting Coordinator event: %w", err);
  // The client's sequence is signed. A larger number would turn negative in the cast below and
  // upset the order of events.
  if (event.sequence > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error("projecting Coordinator event: sequence exceeds int64");
  }
  // Each projected event starts from these fields. Projections that send two events from one
  // source copy the base for the first and move it into the last.
  AgentEvent base{.id = event.id.String(),
                  .sequence = static_cast<int64_t>(event.sequence),
                  .session_id = event.session_id.String(),
                  .project_id = UIProjectID(event.project_id),
                  .created_at = TimeText(event.created_at),
                  .run_id = event.run_id.String()};
  // Holds the project ID in the coordinator's form, unlike base.project_id, so "global" stays
  // "global" in the keys of the stored state.
  const Scope scope{event.project_id.String(), event.session_id.String(), event.run_id.String()};
  const std::string_view kind = event.kind.String();

  if (kind == ag::kEventRunStarted) {
    {
      std::lock_guard lock(mu_);
      // A run begins without a compaction mark, even if one was left behind under the same scope.
      compacting_.erase(scope);
    }
    // Comes before the start event: if the user's message could not be kept, Publish returns here
    // and the run is never announced as started.
    PLUVO_TRY(EmitAccepted(event, base));
    AgentEvent e = base;
    e.type = std::string(agentcontracts::kTypeRunStarted);
    e.message = "Agent 运行已开始。";
    Emit(std::move(e));
    return Error();
  }
  if (kind == ag::kEventMessageDelta) return ProjectMessageDelta(*event.message, std::move(base));
  if (kind == ag::kEventMessageCompleted)
    return ProjectCompletedMessage(ctx, event, std::move(base));
  if (kind == ag::kEventToolStarted || kind == ag::kEventToolUpdated ||
      kind == ag::kEventToolCompleted) {
    ProjectTool(kind, *event.tool, std::move(base));
    return Error();
  }
  if (kind == ag::kEventModelActivity) {
    ProjectModelActivity(scope, *event.model_activity, std::move(base));
    return Error();
  }
  if (kind == ag::kEventContextCompaction) {
    ProjectContextCompaction(scope, event.context_compaction->active, std::move(base));
    return Error();
  }
  if (kind == ag::kEventDiagnostic) {
    AgentEvent e = base;
    e.type = std::string(agentcontracts::kTypeActivity);
    // Diagnostics can be of any length, so the text is cut to 2000 characters before it is shown
    // as commentary.
    e.message = "Pi：" + Bounded(event.diagnostic->message, kDiagnosticChars);
    e.phase = std::string(agentcontracts::kPhaseCommentary);
    Emit(std::move(e));
    return Error();
  }
  if (kind == ag::kEventInteractionRequested) {
    ProjectInteractionRequest(event, std::move(base));
    return Error();
  }
  if (kind == ag::kEventInteractionResolved) {
    ProjectInteractionResponse(event, std::move(base));
    return Error();
  }
  if (kind == ag::kEventInteractionClosed) {
    ProjectInteractionClosure(event, std::move(base));
    return Error();
  }
  // Whatever kind has not been handled above is taken as the end of a run, and ProjectRunEnd
  // reports success unless the kind says failed or cancelled. A new kind of event therefore needs
  // its own branch before this line.
  return ProjectRunEnd(event, std::move(base));
}

// Serves partial and finished thoughts alike. message and the runtime's thought carry the whole
// content when completed and just the new piece otherwise, so a client can show either without
// looking at the status.
void CoordinatorEventProjector::EmitThought(const ag::MessageEvent& m, bool completed,
                                            AgentEvent base) const {
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeRuntime);
  e.item_id = strings::TrimSpaceCopy(m.item_id);
  e.phase = std::string(agentcontracts::kPhaseCommentary);
  e.delta = m.delta;
  e.content = m.content;
  e.message = completed ? m.content : m.delta;
  const std::string status = completed ? "completed" : "in_progress";
  e.runtime =
      agentcontracts::AgentRuntimeEvent{.kind = std::string(agentcontracts::kRuntimeKindThought),
                                        .status = status,
                                        .thought = e.message};
  Emit(std::move(e));
}

// Sends each piece on as it comes, without checking for repeats; only completed messages are
// recorded in completed_.
Error CoordinatorEventProjector::ProjectMessageDelta(const ag::MessageEvent& m, AgentEvent base) {
  if (m.phase.String() == "thought") {
    EmitThought(m, false, std::move(base));
    return Error();
  }
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeMessageDelta);
  e.message = m.delta;
  e.delta = m.delta;
  e.item_id = strings::TrimSpaceCopy(m.item_id);
  // Just the final answer keeps its phase. Every other phase that gets here is shown as
  // commentary.
  e.phase = std::string(m.phase.String() == agentcontracts::kPhaseFinalAnswer
                            ? agentcontracts::kPhaseFinalAnswer
                            : agentcontracts::kPhaseCommentary);
  Emit(std::move(e));
  return Error();
}

// Splits completed messages three ways: the user's go to the input handler, thoughts are sent as
// runtime events, and the rest go to ProjectMessageCompleted.
Error CoordinatorEventProjector::ProjectCompletedMessage(const Context& ctx, const ag::Event& event,
                                                         AgentEvent base) {
  if (event.message->role.String() == "user") {
    // The handler is copied under the lock and called without it, so it may itself call into this
    // object without a deadlock.
    RunInputHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = input_handler_;
    }
    // Without a handler the user's input would be lost unnoticed, so this is reported as an error.
    if (!handler) return Error("run input projection unavailable");
    return handler(ctx, base, event.message->item_id);
  }
  const ag::MessageEvent& m = *event.message;
  if (m.phase.String() == "thought") {
    // A thought takes its place in the completed set like any other message.
    const std::string item = strings::TrimSpaceCopy(m.item_id);
    // Without an item ID a repeat cannot be recognized, so such a thought is sent each time it
    // arrives.
    if (!item.empty()) {
      std::lock_guard lock(mu_);
      // The key holds run, item and phase, so a thought and an answer that share an item ID do not
      // push each other out.
      if (!completed_.insert(Key(Key(base.run_id, item), m.phase.String())).second) {
        return Error();
      }
    }
    EmitThought(m, true, std::move(base));
    return Error();
  }
  return ProjectMessageCompleted(ctx, event, std::move(base));
}

// Start, update and completion of a tool give the same form of event, joined by the call ID in
// item_id and tool_call_id. An update and a completion share one runtime kind, so only the status
// shows that the tool has ended.
void CoordinatorEventProjector::ProjectTool(std::string_view kind, const ag::ToolEvent& t,
                                            AgentEvent base) const {
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeRuntime);
  e.item_id = strings::TrimSpaceCopy(t.call_id);
  e.phase = std::string(agentcontracts::kPhaseCommentary);
  e.message = FirstNonBlank({t.title, t.name, "Agent 工具调用"});
  std::string title = FirstNonBlank({t.title, t.name});
  // FirstNonBlank gives back its last value even when that is just spaces. The title is then
  // emptied, while message falls back to a fixed text: for a tool with neither title nor name,
  // title is "" and message is "Agent 工具调用".
  if (strings::TrimSpace(title).empty()) title.clear();
  e.runtime = agentcontracts::AgentRuntimeEvent{
      .kind =
          std::string(kind == ag::kEventToolStarted ? agentcontracts::kRuntimeKindToolCall
                                                    : agentcontracts::kRuntimeKindToolCallUpdate),
      .tool_call_id = e.item_id,
      .tool_kind = ToolKind(t.name),
      .title = std::move(title),
      .status = ToolStatus(t.status.String()),
      .raw_input = RawOrNone(t.input),
      .raw_output = RawOrNone(t.output)};
  Emit(std::move(e));
}

void CoordinatorEventProjector::ProjectModelActivity(const Scope& scope,
                                                     const ag::ModelActivity& activity,
                                                     AgentEvent base) {
  {
    std::lock_guard lock(mu_);
    // Stored for every report, including those not sent on, together with the time of arrival.
    // ModelActivity counts on from that time when it is asked.
    model_activities_[scope] = ObservedActivity{activity, Clock::now()};
  }
  // Reports between two phases only refresh the stored counters. Sending them as well would fill
  // the conversation with repeated lines.
  if (!activity.transition) return;
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeRuntime);
  e.phase = std::string(agentcontracts::kPhaseCommentary);
  // The event's own ID serves as the item ID, so each change of phase is an item by itself and
  // does not join a message.
  e.item_id = e.id;
  e.message = ActivityMessage(activity);
  e.runtime = agentcontracts::AgentRuntimeEvent{
      .model_activity = Encoded(activity),
      .kind = std::string(agentcontracts::kRuntimeKindModelActivity)};
  Emit(std::move(e));
}

void CoordinatorEventProjector::ProjectContextCompaction(const Scope& scope, bool active,
                                                         AgentEvent base) {
  {
    // The mark is changed before the event goes out, so a client that asks ContextCompacting on
    // receiving it gets the matching answer.
    std::lock_guard lock(mu_);
    if (active) {
      compacting_.insert(scope);
    } else {
      compacting_.erase(scope);
    }
  }
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeRuntime);
  e.message = active ? "正在压缩上下文。" : "上下文压缩已结束。";
  e.runtime = agentcontracts::AgentRuntimeEvent{
      .kind = std::string(agentcontracts::kRuntimeKindContextCompaction),
      .status = active ? "in_progress" : "ended"};
  Emit(std::move(e));
}

// Records at the start of a run that its message was taken, and then the message itself, both
// through the journal. The text comes from the run's stored plan; when there is no registry or no
// plan for the run, nothing is sent and the run still starts.
Error CoordinatorEventProjector::EmitAccepted(const ag::Event& event, const AgentEvent& base) {
  if (!plans_) return Error();
  Result<engine::CoordinatorRunPlan> plan = plans_->Load(event.run_id.String());
  if (!plan.ok()) return Error();
  AgentEvent accepted = base;
  // One source event gives two client events, so each needs an ID of its own: "e1" becomes
  // "e1-accepted" and "e1-user".
  accepted.id = base.id + "-accepted";
  accepted.type = std::string(agentcontracts::kTypeMessageAccepted);
  accepted.message = "本地 Agent 运行时已接收消息。";
  // The message is kept before the run is admitted: one the journal refused is not taken.
  if (Error err = EmitJournaled(std::move(accepted))) {
    return Errorf("%w: %w", ErrRunMessageNotKept(), err);
  }
  AgentEvent user = base;
  user.id = base.id + "-user";
  if (!plan->request.message_id.empty()) {
    // With a known message ID the event is named after the message and not after the run's event,
    // so the same message has the same event ID wherever this code projects it.
    user.id = "agent-user-" + plan->request.message_id;
    user.item_id = plan->request.message_id;
  }
  user.type = std::string(agentcontracts::kTypeUserMessage);
  user.message = plan->display_prompt;
  if (auto metadata = agentcontracts::CloneCoordinatorDisplayMetadata(plan->display_metadata)) {
    user.metadata = Encoded(*metadata);
  }
  if (Error err = EmitJournaled(std::move(user))) {
    return Errorf("%w: %w", ErrRunMessageNotKept(), err);
  }
  return Error();
}

// Sends a completed message once. For a final answer with a stored plan, the text is first parsed,
// a document proposal found in it may be applied, and the readable part takes the place of the raw
// content.
Error CoordinatorEventProjector::ProjectMessageCompleted(const Context& ctx, const ag::Event& event,
                                                         AgentEvent base) {
  const ag::MessageEvent& m = *event.message;
  const std::string item = strings::TrimSpaceCopy(m.item_id);
  if (!item.empty()) {
    std::lock_guard lock(mu_);
    // The key is recorded before the content is looked at, so a repeated event neither shows the
    // message twice nor applies its proposal twice.
    if (!completed_.insert(Key(Key(base.run_id, item), m.phase.String())).second) return Error();
  }
  const bool final_answer = m.phase.String() == agentcontracts::kPhaseFinalAnswer;
  std::string content = m.content;
  if (final_answer && plans_) {
    if (Result<engine::CoordinatorRunPlan> plan = plans_->Load(event.run_id.String()); plan.ok()) {
      projection::ParsedFinalResponse parsed =
          projection::ParseAgentFinalResponse(m.content, plan->request);
      const std::shared_ptr<AgentDocumentProposalApplier>& applier = documents_;
      const agentcontracts::AgentRunRequest& r = plan->request;
      // A proposal is applied here only for runs without an owner account. For a run that has one,
      // the proposal is left alone, but the parsed message is still used as the text.
      if (parsed.proposal && applier && r.owner_account_id.empty()) {
        // Events raised while the proposal is applied go back through Emit, so they are normalized
        // like the rest and reach clients before the completed message does.
        agentevents::AgentEventBus bus(agentevents::NormalizeAgentEventContext(
                                           r.session_id, r.project_id, r.run_id, r.agent_tag),
                                       [this](AgentEvent e) { Emit(std::move(e)); });
        // Rebuilds from the plan the request that started the run, so the applier sees the
        // documents, target and selection as they were at that time.
        agentcontracts::AgentMessageRequest request{.session_id = r.session_id,
                                                    .project_id = r.project_id,
                                                    .prompt = r.prompt,
                                                    .agent_tag = r.agent_tag,
                                                    .resolved_attachments = r.attachments,
                                                    .anchor_text = r.anchor_text,
                                                    .document = r.document,
                                                    .documents = r.documents,
                                                    .references = r.references,
                                                    .prompt_pack_entries = r.prompt_pack_entries,
                                                    .target = r.target,
                                                    .selection_text = r.selection_text,
                                                    .model = r.model,
                                                    .reasoning = r.reasoning,
                                                    .permission = r.permission};
        // If applying fails, the error goes back to the caller and no completed message is sent.
        PLUVO_TRY(applier->Apply(ctx, *parsed.proposal, r.agent_tag, r.run_id, bus, request));
      }
      // A reply may hold a proposal and no readable text. The raw content is then kept, so the
      // message is not empty.
      if (!strings::TrimSpace(parsed.message).empty()) content = std::move(parsed.message);
    }
  }
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeMessageCompleted);
  // Copied here and moved on the next line; the other way round, message would be empty.
  e.message = content;
  e.content = std::move(content);
  e.item_id = item;
  // What cut the text short shows in its metadata, as a stopped tool's does: a stop reason
  // belongs to the run's end alone.
  if (!m.cut_short.empty()) {
    e.metadata = Encoded(std::map<std::string, std::string>{{"status", m.cut_short}});
  }
  e.phase = std::string(final_answer ? agentcontracts::kPhaseFinalAnswer
                                     : agentcontracts::kPhaseCommentary);
  Emit(std::move(e));
  return Error();
}

// Sends the terminal event, tells the terminal handler and then clears the run's state. The order
// matters: state that is needed until the end has been delivered is dropped last, and only after
// delivery succeeded.
Error CoordinatorEventProjector::ProjectRunEnd(const ag::Event& event, AgentEvent base) {
  const ag::LifecycleEvent& life = *event.lifecycle;
  // The coordinator's kind names the status the run ended with.
  std::string_view run_status = ag::kRunSucceeded;
  std::string_view status = "completed";
  if (event.kind.String() == ag::kEventRunFailed) {
    run_status = ag::kRunFailed;
    status = "failed";
  } else if (event.kind.String() == ag::kEventRunCancelled) {
    run_status = ag::kRunCancelled;
    status = "cancelled";
  }
  // A stop by the user is told apart only when the lifecycle says the run was cancelled.
  std::string message = life.message;
  if (run_status == ag::kRunCancelled && life.status.String() != ag::kRunCancelled) {
    message.clear();
  }
  // The result is used without a test, so TerminalTextFor has to know each of the three statuses
  // that can be set above.
  std::optional<TerminalEventText> text = TerminalTextFor(run_status, message);
  AgentEvent e = base;
  e.type = std::string(text->type);
  e.message = std::move(text->message);
  e.phase = std::string(text->phase);
  e.stop_reason = std::string(text->stop_reason);
  // The error is held back and not returned at once: the run is over even if the event could not
  // be delivered, so its activity must still be cleared and the handler told.
  Error err = EmitChecked(e);
  const AgentRunTerminalHandler& handler = terminal_handler_;
  {
    std::lock_guard lock(mu_);
    // Matched by run ID alone, whatever project or session the mark was set under. After this, a
    // finished run no longer counts as compacting or active.
    std::erase_if(compacting_, [&](const Scope& s) { return s.run_id == base.run_id; });
    std::erase_if(model_activities_,
                  [&](const auto& kv) { return kv.first.run_id == base.run_id; });
  }
  // Called with mu_ free, so the handler can ask this object about the session. It is told of the
  // end even when publishing failed.
  if (handler) {
    handler(AgentRunTerminalEvent{.session_id = base.session_id,
                                  .project_id = base.project_id,
                                  .run_id = base.run_id,
                                  .status = std::string(status)});
  }
  // After a failed delivery the plan, the completed keys and the open interactions stay, so
  // publishing the same end again still finds them.
  if (err) return err;
  if (plans_) plans_->Delete(base.run_id);
  std::lock_guard lock(mu_);
  // The separator belongs to the prefix: without it, the end of "run-1" would also clear the keys
  // of "run-10".
  const std::string prefix = base.run_id + kNul;
  std::erase_if(completed_, [&](const std::string& k) { return k.starts_with(prefix); });
  // Questions still open when the run ends can no longer be answered, so they leave the list
  // without an event of their own.
  std::erase_if(pending_, [&](const auto& kv) {
    return kv.second.run_id == event.run_id.String() &&
           kv.second.session_id == event.session_id.String();
  });
  return Error();
}

// A request takes one of three forms. With actions of its own it becomes an interaction card; an
// approval without them becomes a runtime entry and a permission card; what is left becomes a
// plain line of activity. In each case the entry is stored before anything is sent, so a quick
// answer finds it.
void CoordinatorEventProjector::ProjectInteractionRequest(const ag::Event& event, AgentEvent base) {
  const ag::InteractionRequest request = *event.interaction->request;
  // Request IDs are looked up within their session, so the same ID in two sessions means two
  // entries.
  const std::string key = Key(event.session_id.String(), request.id.String());
  const std::string expires = TimeText(request.expires_at);
  PendingInteraction entry{.project_id = event.project_id.String(),
                           .session_id = event.session_id.String(),
                           .run_id = event.run_id.String(),
                           .kind = request.kind.String()};
  if (!request.actions.empty()) {
    entry.native = true;
    // Filled in for a request with its own actions too: PermissionTarget checks an answer against
    // these options, and the response takes the label from them. native keeps the entry out of
    // PendingPermissions.
    entry.permission = PermissionRequestOf(request, base);
    // Must run before the payload is built, because the payload copies entry.actions.
    for (const ag::InteractionAction& a : request.actions) {
      entry.actions.push_back({.id = a.id, .label = a.label, .requires_values = a.requires_values});
    }
    agentcontracts::AgentInteractionPayload payload{.kind = request.kind.String(),
                                                    .project_id = base.project_id,
                                                    .id = request.id.String(),
                                                    .session_id = event.session_id.String(),
                                                    .run_id = event.run_id.String(),
                                                    .title = request.title,
                                                    .prompt = request.prompt,
                                                    .actions = entry.actions,
                                                    .input_schema = json::Raw(request.input_schema),
                                                    .redact_values = request.redact_values,
                                                    .url = request.url};
    for (const ag::InteractionDetail& d : request.details) {
      payload.details.push_back({.label = d.label, .value = d.value, .format = d.format});
    }
    {
      std::lock_guard lock(mu_);
      pending_[key] = entry;
    }
    AgentEvent e = std::move(base);
    e.type = std::string(agentcontracts::kTypeAgentUI);
    e.message = request.title;
    e.card = Encoded(
        agentcontracts::AgentCardPayload{.kind = std::string(agentcontracts::kCardKindInteraction),
                                         .expires_at = expires,
                                         .interaction = std::move(payload)});
    Emit(std::move(e));
    return;
  }
  if (request.kind.String() == ag::kInteractionApproval) {
    entry.permission = PermissionRequestOf(request, base);
    {
      std::lock_guard lock(mu_);
      pending_[key] = entry;
    }
    // One approval is sent twice, as a runtime entry for the course of the run and as a card on
    // which the user can decide. Both carry the same permission data.
    AgentEvent runtime = base;
    runtime.type = std::string(agentcontracts::kTypeRuntime);
    runtime.message = "权限请求：" + FirstNonBlank({request.title, request.prompt, "Agent 操作"});
    runtime.phase = std::string(agentcontracts::kPhaseCommentary);
    runtime.runtime = agentcontracts::AgentRuntimeEvent{
        .kind = std::string(agentcontracts::kRuntimeKindPermissionRequest),
        .permission_request = Encoded(entry.permission)};
    Emit(std::move(runtime));
    AgentEvent card = std::move(base);
    card.type = std::string(agentcontracts::kTypeAgentUI);
    card.message = "需要确认工具权限";
    card.card = Encoded(
        agentcontracts::AgentCardPayload{.kind = std::string(agentcontracts::kCardKindPermission),
                                         .permission = entry.permission,
                                         .expires_at = expires});
    Emit(std::move(card));
    return;
  }
  {
    std::lock_guard lock(mu_);
    pending_[key] = entry;
  }
  // Without actions and without being an approval, the request gives a client nothing to press, so
  // only its text is shown. It still counts in PendingInteractionIDs.
  AgentEvent e = std::move(base);
  e.type = std::string(agentcontracts::kTypeActivity);
  e.message = FirstNonBlank({request.title, request.prompt, "Agent 需要你的输入"});
  e.phase = std::string(agentcontracts::kPhaseCommentary);
  Emit(std::move(e));
}

// Closes an interaction that was answered. It sends the resolution with the name of the chosen
// action and, for an approval, a second event in the permission form.
void CoordinatorEventProjector::ProjectInteractionResponse(const ag::Event& event,
                                                           AgentEvent base) {
  const ag::InteractionResponse& response = *event.interaction->response;
  const std::string id = response.interaction_id.String();
  std::optional<PendingInteraction> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(Key(event.session_id.String(), id)); it != pending_.end()) {
      // The entry is taken out and erased under one lock, so of two responses to the same request
      // only the first finds it.
      entry = std::move(it->second);
      pending_.erase(it);
    }
  }
  // An unknown or already answered interaction gives no event at all.
  if (!entry) return;
  std::string label;
  for (const auto& a : entry->actions) {
    if (a.id == response.action_id) label = a.label;
  }
  // Runs after the loop over the actions, so when both lists hold the same id, the name from the
  // permission options is the one used. An id found in neither leaves the label empty.
  for (const auto& o : entry->permission.options) {
    if (o.option_id == response.action_id) label = o.name;
  }
  const std::string status = response.cancelled ? "cancelled" : "submitted";
  AgentEvent resolved = base;
  resolved.type = std::string(agentcontracts::kTypeRuntime);
  resolved.runtime = agentcontracts::AgentRuntimeEvent{
      .resolution =
          Encoded(agentcontracts::AgentInteractionResolution{.interaction_id = id,
                                                             .status = status,
                                                             .action_id = response.action_id,
                                                             .action_label = label,
                                                             .resolved_at = base.created_at}),
      .kind = std::string(agentcontracts::kRuntimeKindInteractionResolved),
      .interaction_id = id,
      .status = status};
  Emit(std::move(resolved));
  // The permission form follows for approvals alone, to match the permission request sent when
  // they were opened.
  if (entry->kind != ag::kInteractionApproval) return;
  AgentEvent permission = std::move(base);
  permission.type = std::string(agentcontracts::kTypeRuntime);
  permission.phase = std::string(agentcontracts::kPhaseCommentary);
  permission.message = (response.cancelled ? "权限请求已取消：" : "权限请求已处理：") + id;
  permission.runtime = agentcontracts::AgentRuntimeEvent{
      .kind = std::string(agentcontracts::kRuntimeKindPermissionResolved),
      .status = response.cancelled ? "cancelled" : "selected",
      .permission_request = Encoded(agentcontracts::AgentPermissionRequest{.request_id = id})};
  Emit(std::move(permission));
}

// Ends an interaction without an answer. Unlike a response, it is reported even when nothing was
// pending under that ID. The resolution says "closed" with the reason beside it, while the
// runtime's status holds the reason itself.
void CoordinatorEventProjector::ProjectInteractionClosure(const ag::Event& event, AgentEvent base) {
  const ag::InteractionClosure& closure = *event.interaction->closure;
  const std::string id = closure.id.String();
  {
    std::lock_guard lock(mu_);
    pending_.erase(Key(event.session_id.String(), id));
  }
  AgentEvent e = base;
  e.type = std::string(agentcontracts::kTypeRuntime);
  e.runtime = agentcontracts::AgentRuntimeEvent{
      .resolution =
          Encoded(agentcontracts::AgentInteractionResolution{.interaction_id = id,
                                                             .status = "closed",
                                                             .reason = closure.reason,
                                                             .resolved_at = base.created_at}),
      .kind = std::string(agentcontracts::kRuntimeKindInteractionClosed),
      .interaction_id = id,
      .status = closure.reason};
  Emit(std::move(e));
}

// The arguments must match the stored scope exactly, and the global project is stored as "global":
// an empty project ID finds nothing. Without a run ID the answer is no.
bool CoordinatorEventProjector::ContextCompacting(std::string_view project_id,
                                                  std::string_view session_id,
                                                  std::string_view run_id) const {
  if (run_id.empty()) return false;
  std::lock_guard lock(mu_);
  return compacting_.contains(
      Scope{std::string(project_id), std::string(session_id), std::string(run_id)});
}

// Gives the last report for the run, brought up to the present while the model is still active.
// After the run has ended, or before its first report, there is none.
std::optional<ag::ModelActivity> CoordinatorEventProjector::ModelActivity(
    std::string_view project_id, std::string_view session_id, std::string_view run_id) const {
  if (run_id.empty()) return std::nullopt;
  ObservedActivity observed;
  {
    std::lock_guard lock(mu_);
    auto it = model_activities_.find(
        Scope{std::string(project_id), std::string(session_id), std::string(run_id)});
    if (it == model_activities_.end()) return std::nullopt;
    observed = it->second;
  }
  ag::ModelActivity a = observed.activity;
  if (a.active) {
    // Time since the report arrived, held at zero or above so that the counters never run
    // backwards. A report of elapsed_ms 4000 that came in 1500 ms ago is returned as 5500. The sum
    // goes into a copy, so asking twice does not add the time twice.
    const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                Clock::now() - observed.received_at)
                                                .count());
    a.no_output_ms += ms;
    a.elapsed_ms += ms;
    a.phase_elapsed_ms += ms;
  }
  return a;
}

// Lists the approvals of a session that wait for a decision, oldest first. Those with actions of
// their own are left out, since they are shown as interaction cards.
std::vector<agentcontracts::AgentPermissionRequest> CoordinatorEventProjector::PendingPermissions(
    std::string_view session_id) const {
  const std::string_view session = strings::TrimSpace(session_id);
  std::vector<agentcontracts::AgentPermissionRequest> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : pending_) {
      if (!entry.native && entry.session_id == session && entry.kind == ag::kInteractionApproval) {
        out.push_back(entry.permission);
      }
    }
  }
  // By instant: "…:00Z" is earlier than "…:00.5Z" although it sorts after it as text.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return projection::CompareEventTimes(a.created_at, b.created_at) < 0;
  });
  return out;
}

// Finds the run an answer belongs to and checks that the chosen option was offered. It changes
// nothing: the entry stays pending until the coordinator reports the response or the closure. The
// project ID returned is the coordinator's, so "global" is not turned into an empty text.
Result<PermissionTargetResult> CoordinatorEventProjector::PermissionTarget(
    std::string_view session_id, std::string_view request_id, std::string_view option_id,
    bool cancelled) const {
  const std::string_view session = strings::TrimSpace(session_id);
  const std::string_view request = strings::TrimSpace(request_id);
  const std::string_view option = strings::TrimSpace(option_id);
  if (session.empty() || request.empty()) {
    return Error("resolving Agent permission: session and request ids are required");
  }
  std::lock_guard lock(mu_);
  auto it = pending_.find(Key(session, request));
  // An interaction of another kind is treated like a missing one, so this way cannot be used to
  // answer a plain question.
  if (it == pending_.end() || it->second.kind != ag::kInteractionApproval) {
    return Error("permission request not found");
  }
  const PendingInteraction& entry = it->second;
  // A cancellation chooses no option, so option_id is not looked at then.
  if (!cancelled && std::none_of(entry.permission.options.begin(), entry.permission.options.end(),
                                 [&](const auto& o) { return o.option_id == option; })) {
    return Error("permission option not found");
  }
  return PermissionTargetResult{
      .project_id = entry.project_id, .session_id = entry.session_id, .run_id = entry.run_id};
}

// Includes each kind of open interaction, not just approvals. The session ID is compared as given,
// without the trimming that PendingPermissions does.
std::vector<std::string> CoordinatorEventProjector::PendingInteractionIDs(
    std::string_view session_id) const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : pending_) {
      // The key is the session, the separator and the request ID, so the part after the first
      // separator is the ID: for session "s1" and request "r7" it is "r7".
      if (entry.session_id == session_id) ids.push_back(key.substr(key.find(kNul) + 1));
    }
  }
  // Sorted as text, so the answer does not depend on the order in which requests came in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace pluvo::service::agentapp
