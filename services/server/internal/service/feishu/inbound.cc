// Inbound messages: who may talk to the bot and where, storing a message in the inbox on
// the platform client's thread without calling the agent, and the worker pass that answers
// chat commands and turns every other message into a run of the conversation's session.
#include <chrono>

#include "packages/agent/errors.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuConfig;
using platform::feishu::FeishuConversation;
using platform::feishu::FeishuInbox;
using platform::feishu::FeishuMessage;

// Used for the guidance reply in Receive and again in AdmitOne, where time spent waiting in the
// inbox counts as well.
constexpr auto kMessageMaxAge = std::chrono::seconds(300);

constexpr std::string_view kTextBusy =
    "当前会话正在处理上一条任务，请等待完成，或发送 /stop 停止。";
constexpr std::string_view kTextExpired = "这条消息已过期，未执行。请重新发送。";
constexpr std::string_view kTextUnsupported =
    "目前支持文字消息和纯文字富文本；图片、文件请在 Pluvo 中发送。";
constexpr std::string_view kTextDeleted = "会话已删除。发送 /new 新建飞书会话。";
constexpr std::string_view kTextUnavailable =
    "会话不可用，请在 Pluvo 中检查，或发送 /new 新建会话。";
constexpr std::string_view kTextSessionRunning = "当前会话正在执行任务，请稍后重试。";
constexpr std::string_view kTextModel = "Agent 模型配置不可用，请在 Pluvo 的飞书设置中更新。";
constexpr std::string_view kTextNotStarted = "任务未能启动，请在 Pluvo 检查 Agent 运行状态后重试。";
constexpr std::string_view kTextReceived = "已收到，正在处理。";
constexpr std::string_view kTextHelp =
    "直接发送文字即可开始任务。\n/status 或 状态：查看任务状态\n/stop 或 停止：停止当前任务\n"
    "/new 或 新建会话：开始新对话，保留项目绑定\n群内请 @机器人；群绑定在 Pluvo 的项目设置中管理。";
constexpr std::string_view kTextNoRun = "当前没有正在执行的任务。";

bool InboundHasUser(const std::vector<std::string>& list, const std::string& id) {
  for (const std::string& s : list)
    if (s == id) return true;
  return false;
}

// Older than the limit; a message without a creation time counts as older.
bool TooOld(const Time& created, const Time& now) {
  // The limit itself still passes: an age of exactly 300 seconds is not too old, anything above it
  // is.
  return created.IsZero() || now.Sub(created) > kMessageMaxAge;
}

}  // namespace

// Any other status, including an unknown or empty one, counts as not finished.
bool RunFinished(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

// Maps a message to its command word, or to an empty string for ordinary text. Receive and
// AdmitOne both rely on it, so they agree on which messages get no run id.
std::string Control(std::string_view text) {
  const std::string trimmed = strings::TrimSpaceCopy(text);
  const std::string first = trimmed.substr(0, trimmed.find_first_of(" \t\r\n\v\f"));
  // Only these two are matched by their first word, so "/bind abc" gives "settings". The others
  // must be the whole trimmed message: "/stop now" gives an empty string and becomes a prompt.
  if (first == "/bind" || first == "/unbind") return "settings";
  if (trimmed == "/status" || trimmed == "状态") return "status";
  if (trimmed == "/stop" || trimmed == "停止") return "stop";
  if (trimmed == "/new" || trimmed == "新建会话") return "new";
  if (trimmed == "/help" || trimmed == "帮助") return "help";
  return "";
}

// Reads config_ without taking a lock itself; Receive calls it while holding gate_. The revision
// catches a client that still runs with settings that have since been changed.
bool Service::StillCurrent(const FeishuConfig& config) const {
  return config_.enabled && config_.account_id == config.account_id &&
         config_.revision == config.revision;
}

// Returns no error for messages it drops on purpose; an error means that a store call failed. It
// only writes to the store, and Admit does the agent work later.
Error Service::Receive(const Context& ctx, const FeishuConfig& config,
                       const FeishuMessage& message) {
  std::shared_lock lock(gate_);
  if (!StillCurrent(config) || message.app_id != config.app_id || message.tenant_key.empty()) {
    return Error();
  }
  const bool group = message.chat_type == "group";
  const Time now = Time::Now();
  if (!InboundHasUser(config.authorized_users, message.sender_open_id)) {
    // An unknown sender gets an answer only in a direct chat, and only with a plausible id,
    // because that id is copied into the reply. In a group such a message is dropped silently.
    if (message.chat_type != "p2p" || message.sender_open_id.rfind("ou_", 0) != 0 ||
        message.sender_open_id.size() > 128 || message.chat_id.empty() ||
        TooOld(message.created_at, now)) {
      return Error();
    }
    return deps_.store->PutGuidance(
        ctx,
        {.id = Digest("guidance/" + config.account_id + "/" + message.id).substr(0, 32),
         .account_id = config.account_id,
         .chat_id = message.chat_id,
         .kind = "guidance",
         .body = "尚未授权。你的 Open ID：" + message.sender_open_id +
                 "。请工作区所有者在 Pluvo 设置 → 飞书中添加此 ID；项目群还需在项目设置中授权。",
         .state = "pending",
         .retry_at = now,
         .created_at = now});
  }
  if (group && !message.mentioned) return Error();

  // The session id is only a proposal. Enqueue may store the entry under another session, which is
  // why stored.entry.session_id is read back below.
  FeishuConversation conversation{.session_id = "fs-" + NewID(),
                                  .account_id = config.account_id,
                                  .tenant_key = message.tenant_key,
                                  .chat_id = message.chat_id,
                                  .sender_open_id = message.sender_open_id,
                                  .current = true,
                                  .created_at = now};
  // In a direct chat the route includes the sender. The group route below leaves the sender out,
  // so all allowed members of a group share one conversation.
  std::string route = config.account_id + "/" + message.tenant_key + "/dm/" + message.chat_id +
                      "/" + message.sender_open_id;
  if (group) {
    Result<platform::feishu::FeishuBinding> b =
        deps_.store->BindingForChat(ctx, config.account_id, message.chat_id);
    // A group without a binding is ignored quietly, while any other lookup error goes back to the
    // caller.
    if (!b.ok()) return Is(b.error(), platform::feishu::ErrFeishuNotFound) ? Error() : b.error();
    // Being authorized for the account is not enough in a group: the sender must also be on the
    // binding's own list and the project must be active.
    if (!InboundHasUser(b->allowed_users, message.sender_open_id) || !deps_.project_active ||
        !deps_.project_active(b->project_id)) {
      return Error();
    }
    conversation.project_id = b->project_id;
    conversation.binding_revision = b->revision;
    route = config.account_id + "/" + message.tenant_key + "/group/" + message.chat_id;
  }
  conversation.route_key = Digest(route);

  const bool command = !Control(message.text).empty();
  // The run id is fixed when the message is stored, not when the run starts, so AdmitOne can later
  // ask the agent whether this very run already exists. Commands start no run and keep it empty.
  FeishuInbox entry{.id = NewID(),
                    .account_id = config.account_id,
                    .tenant_key = message.tenant_key,
                    .message_id = message.id,
                    .run_id = command ? "" : "fs-run-" + NewID(),
                    .sender_open_id = message.sender_open_id,
                    .payload = json::Marshal(message),
                    .state = "pending",
                    .created_at = now,
                    .updated_at = now};
  PLUVO_ASSIGN_OR_RETURN(repository::feishu::Enqueued stored,
                         deps_.store->Enqueue(ctx, conversation, std::move(entry), command));
  // Only an entry stored as rejected gets the busy reply; otherwise the answer is left to the
  // worker pass.
  if (stored.entry.state != "rejected") return Error();
  conversation.session_id = stored.entry.session_id;
  return Notice(ctx, stored.entry.id, kTextBusy, conversation);
}

// Queues a text reply for Deliver. The delivery id comes from the key, so notices with the same
// key share one id. No run id is set, so DeliveryValid judges the notice by the conversation's
// sender.
Error Service::Notice(const Context& ctx, std::string_view key, std::string_view text,
                      const FeishuConversation& conversation) {
  const Time now = Time::Now();
  return deps_.store->PutDelivery(ctx, {.id = Digest("notice/" + std::string(key)).substr(0, 32),
                                        .account_id = conversation.account_id,
                                        .session_id = conversation.session_id,
                                        .chat_id = conversation.chat_id,
                                        .project_id = conversation.project_id,
                                        .binding_revision = conversation.binding_revision,
                                        .kind = "text",
                                        .body = std::string(text),
                                        .state = "pending",
                                        .retry_at = now,
                                        .created_at = now});
}

void Service::Reject(const Context& ctx, std::string_view text, const FeishuInbox& entry,
                     const FeishuConversation& conversation) {
  // The reply is queued before the state changes. If queueing fails, the entry keeps its state, so
  // one still pending can be picked up again instead of being refused without a word.
  if (Notice(ctx, entry.id, text, conversation)) return;
  deps_.store->SetInboxState(ctx, entry.id, "rejected").Ignore();
}

// Runs one command and queues its reply. The entry becomes done only after the reply is stored, so
// a command whose notice failed can be executed again and has to tolerate that.
void Service::Command(const Context& ctx, const std::string& word, const FeishuInbox& entry,
                      const FeishuConversation& conversation) {
  std::string active_run;
  if (deps_.agent) {
    Result<AgentSessionView> session =
        deps_.agent->Session(ctx, conversation.project_id, conversation.session_id);
    // A missing agent or a failed session lookup leaves this empty, and the command then behaves
    // as if nothing were running.
    if (session.ok()) active_run = session->active_run_id;
  }
  const bool active = !active_run.empty();
  std::string reply;
  if (word == "help") {
    reply = kTextHelp;
  } else if (word == "status") {
    reply = active ? "正在执行任务，可发送 /stop 停止。" : std::string(kTextNoRun);
  } else if (word == "stop") {
    if (!active) {
      reply = kTextNoRun;
    } else if (deps_.agent->CancelRun(ctx, conversation.project_id, conversation.session_id,
                                      active_run)) {
      reply = "停止失败，请在 Pluvo 中处理。";
    } else {
      reply = "已请求停止。";
    }
  } else if (word == "new") {
    // The conversation is not rotated under a running task; the user has to stop it first.
    if (active) {
      reply = "请先发送 /stop，等待当前任务结束后再新建会话。";
    } else if (deps_.store->RotateConversation(ctx, conversation.session_id, entry.id)) {
      reply = "当前仍有任务，稍后再试。";
    } else {
      reply = "已新建会话，下条消息将开始新对话，项目绑定保持不变。";
    }
  } else {
    // Reached for "settings", the word Control gives for /bind and /unbind; nothing is changed.
    reply = "群绑定只能在 Pluvo 的项目设置中调整；群内命令不会修改绑定。";
  }
  if (Notice(ctx, entry.id, reply, conversation)) return;
  deps_.store->SetInboxState(ctx, entry.id, "done").Ignore();
}

void Service::Admit(const Context& ctx, const FeishuConfig& config) {
  // Without an agent the entries stay in the inbox untouched, and their age keeps growing towards
  // the limit.
  if (!deps_.agent) return;
  Result<std::vector<FeishuInbox>> pending = deps_.store->PendingInbox(ctx, config.account_id);
  if (!pending.ok()) return;
  for (const FeishuInbox& entry : *pending) {
    if (ctx.Done()) return;
    AdmitOne(ctx, config, entry);
  }
}

// Takes one entry through access, an already existing run, age, content, command, session and
// runtime, in that order. A plain return leaves the state as it is for a later pass, while Reject
// also tells the sender why.
void Service::AdmitOne(const Context& ctx, const FeishuConfig& config, const FeishuInbox& entry) {
  Result<FeishuConversation> conversation = deps_.store->Conversation(ctx, entry.session_id);
  if (!conversation.ok()) return;
  // Access is checked again because it may have been withdrawn since Receive. This refusal sends
  // no notice.
  if (!Authorized(ctx, entry.sender_open_id, config, *conversation)) {
    deps_.store->SetInboxState(ctx, entry.id, "rejected").Ignore();
    return;
  }
  if (!entry.run_id.empty()) {
    Result<AgentRunView> run = deps_.agent->Run(ctx, entry.session_id, entry.run_id);
    // The run was already submitted, for example before a restart, so only the state is brought up
    // to date and nothing is started twice.
    if (run.ok()) {
      deps_.store->SetInboxState(ctx, entry.id, "admitted").Ignore();
      return;
    }
    // Only a definite "not found" allows going on. With any other error the run might exist, so
    // the entry waits.
    if (!Is(run.error(), pluvo::agent::ErrNotFound())) return;
  }
  FeishuMessage message;
  const bool decoded = !json::Unmarshal(entry.payload, &message);
  const Time now = Time::Now();
  // Both clocks count: a message created 310 seconds ago but stored 20 seconds ago is expired.
  // Without a creation time, the time of storing decides alone.
  if (now.Sub(entry.created_at) > kMessageMaxAge ||
      (!message.created_at.IsZero() && now.Sub(message.created_at) > kMessageMaxAge)) {
    Reject(ctx, kTextExpired, entry, *conversation);
    return;
  }
  const std::string text = strings::TrimSpaceCopy(message.text);
  if (!decoded || !message.supported || text.empty()) {
    Reject(ctx, kTextUnsupported, entry, *conversation);
    return;
  }
  // Handled before the session is looked at, so /stop and /new still work when a run is active or
  // the session is gone.
  if (const std::string word = Control(text); !word.empty()) {
    Command(ctx, word, entry, *conversation);
    return;
  }

  Result<AgentSessionView> session =
      deps_.agent->Session(ctx, conversation->project_id, conversation->session_id);
  if (!session.ok() && Is(session.error(), pluvo::agent::ErrNotFound())) {
    // A session the agent does not know is either new or deleted. Earlier admissions mean that it
    // existed, so it is reported as deleted rather than silently created again.
    Result<bool> had_runs = deps_.store->HasAdmissions(ctx, conversation->session_id);
    if (!had_runs.ok()) return;
    if (*had_runs) {
      Reject(ctx, kTextDeleted, entry, *conversation);
      return;
    }
    session = deps_.agent->CreateSession(ctx, conversation->project_id, conversation->session_id,
                                         "飞书会话");
  }
  // Covers both a failed lookup and a failed creation.
  if (!session.ok()) {
    Reject(ctx, kTextUnavailable, entry, *conversation);
    return;
  }
  if (!session->active_run_id.empty()) {
    Reject(ctx, kTextSessionRunning, entry, *conversation);
    return;
  }

  // The account's runtime is the default; a project binding replaces it only if it has one of its
  // own.
  platform::feishu::FeishuRuntime wanted = config.runtime;
  if (!conversation->project_id.empty()) {
    Result<platform::feishu::FeishuBinding> b = deps_.store->Binding(ctx, conversation->project_id);
    if (b.ok() && b->runtime) wanted = *b->runtime;
  }
  Result<platform::feishu::FeishuRuntime> runtime = Runtime(ctx, conversation->project_id, wanted);
  if (!runtime.ok()) {
    Reject(ctx, kTextModel, entry, *conversation);
    return;
  }
  // Recorded before submitting, so no run starts for an entry whose state could not be saved.
  if (deps_.store->SetInboxState(ctx, entry.id, "admitted")) return;

  agentcontracts::AgentMessageRequest request;
  request.session_id = conversation->session_id;
  request.project_id = conversation->project_id;
  // The prompt keeps the text as it was sent; the trimmed copy only serves the checks above.
  request.prompt = message.text;
  request.display_prompt = message.text;
  request.display_metadata = agentcontracts::DisplayMetadata{
      {"source", json::Value(nlohmann::ordered_json("feishu"))},
      {"senderOpenId", json::Value(nlohmann::ordered_json(entry.sender_open_id))}};
  request.model.value = runtime->model;
  request.reasoning.value = runtime->reasoning;
  request.permission.value = "ask";
  Result<AgentRunView> run = deps_.agent->SubmitMessageWithAdmission(ctx, request, entry.run_id);
  if (!run.ok()) {
    Log().Warn("feishu: starting a run failed", {{"error", run.error().Message()}});
    // A failed submit may still have created the run, so the sender is told it did not start only
    // if the run cannot be found.
    if (!deps_.agent->Run(ctx, entry.session_id, entry.run_id).ok()) {
      Reject(ctx, kTextNotStarted, entry, *conversation);
    }
    return;
  }
  // The run has started by now, so losing this receipt changes nothing about it.
  Notice(ctx, entry.id, kTextReceived, *conversation).Ignore();
}

}  // namespace pluvo::service::feishu
