/*
 * Drives one run against a pi process: events read from its client are turned into agent events
 * and published, while dialog answers and steering inputs flow back to it. Consume is the centre.
 * It starts up to two receiver threads, which pass what they get through one-place Handoff queues
 * and wake the run thread. The handlers run on the run thread, so the dialogs, the steering inputs
 * and the message and retry state need no lock. A handler that returns an error, or sets ended,
 * stops the loop, and the finish step then joins the receivers and closes open dialogs.
 */
#include "packages/agentpi/run_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "packages/agent/identifier.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/time_text.h"

namespace pluvo::agentpi::internal {
namespace {

using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Attempts 1 to 3 are let through; when pi announces attempt 4, HandleRetryStart aborts the retry.
constexpr int kMaxRetryAttempts = 3;
// The spacing of the dialog expiry checks, so an expired dialog can stay open for about this long,
// or longer while events keep the loop busy.
constexpr auto kTick = 250ms;
constexpr std::string_view kOutputLimitText =
    "本次输出达到模型上限，内容未完成。已保留收到的内容，请缩短请求或调整模型后继续。";
// A session keeps its model, so the way on is a new session, which still reads the project.
constexpr std::string_view kContextBudgetText =
    "当前模型上下文剩余空间不足，本次请求已停止。已保留会话和已完成的操作；请新建会话继续，新会话"
    "仍可读取项目的文档和资产。 / The model's context has no room left, so this request was "
    "stopped. The session and the work done are kept; start a new session to go on: it still "
    "reads the project's documents and assets.";

// A tool result, as pi writes one, for a call the model sent with no tool name.
constexpr std::string_view kBrokenToolCallOutput =
    R"({"content":[{"type":"text","text":"模型发送的工具调用不完整（缺少工具名），未执行 / The )"
    R"(model sent a broken tool call (no tool name); it was not run."}]})";

// The pointer leads into the record, so it must not outlive it.
const json::Raw* Find(const Record& record, const char* name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &it->second;
}

// An absent field gives "", which ParseOr turns into a discarded value. That value fails every
// type check, so callers test the type they want and need no separate check for a missing field.
std::string RawOf(const Record& record, const char* name) {
  const json::Raw* raw = Find(record, name);
  return raw == nullptr ? "" : raw->text();
}

// A one-place queue between a receiving thread and the run thread.
template <typename T>
class Handoff {
 public:
  explicit Handoff(std::shared_ptr<Wakeup> wake) : wake_(std::move(wake)) {}
  // Waits for room; false when ctx ended first (the value is then left with the caller).
  bool Put(const Context& ctx, T* value) {
    // Registered before mu_ is taken, as the callback takes it too. The empty locked section makes
    // a cancel wait until the putting thread is either asleep in wait or past it; without it the
    // notify could fall between the check of ctx and the sleep, and be lost.
    CancelRegistration on_cancel = ctx.AfterCancel([this] {
      { std::lock_guard<std::mutex> lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || ctx.Done(); });
    // A slot still full here means the wait ended through ctx. An empty slot is filled even when
    // ctx is done, which is why Consume looks into the answer queue once more after joining the
    // threads.
    if (slot_.has_value()) return false;
    slot_ = std::move(*value);
    lock.unlock();
    // Notified after the unlock, so the run thread does not wake just to block on mu_ in Take.
    wake_->Notify();
    return true;
  }
  std::optional<T> Take() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A moved-from optional still counts as holding a value, so without the reset the slot would
      // look full for good and the next Put would wait until cancel.
      out = std::move(slot_);
      slot_.reset();
    }
    cv_.notify_all();
    return out;
  }

 private:
  std::shared_ptr<Wakeup> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

agent::Event MessageEventOf(std::string_view kind, agent::MessageEvent message) {
  return agent::Event{.kind = kind, .message = std::move(message)};
}

// The code unit of a "\\uXXXX" escape at text[at] (which holds the backslash), or -1.
int EscapedUnit(std::string_view text, size_t at) {
  // The length check also covers a position past the end, which ReplaceLoneSurrogates passes when
  // it looks for a second half after the last escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The JSON text with every escaped surrogate that is not half of a pair written as U+FFFD.
// pi writes a model's lone surrogate as such an escape, which is valid JSON but no character.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at++];
      continue;
    }
    const int unit = EscapedUnit(text, at);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = EscapedUnit(text, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(at, 12));
        at += 12;
        continue;
      }
    }
    // Reached by a high half without its partner and by a low half that no high half came before.
    // The replacement is as long as the escape, so the text keeps its length.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      at += 6;
      continue;
    }
    out.append(text.substr(at, 2));  // any other escape, an escaped backslash too
    at += 2;
  }
  return out;
}

}  // namespace

nlohmann::json ParseOr(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded() || text.find("\\u") == std::string_view::npos) return parsed;
  return nlohmann::json::parse(ReplaceLoneSurrogates(text), nullptr, false);
}

// A missing member, one that is not a string and an object that is not an object all give "", so
// callers cannot tell these from an empty string.
std::string Member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Asks pi for its state and keeps the fields whose JSON type fits; the others stay at their
// defaults. A reply that is not an object gives a default PiState and no error, so an error here
// means that the call itself failed.
Result<PiState> GetState(const Context& ctx, RPCClient& client) {
  PLUVO_ASSIGN_OR_RETURN(std::string data, client.Call(ctx, "get_state"));
  nlohmann::json state = ParseOr(data);
  PiState out;
  if (!state.is_object()) return out;
  out.session_id = Member(state, "sessionId");
  out.session_file = Member(state, "sessionFile");
  if (state.contains("messageCount") && state["messageCount"].is_number_integer()) {
    out.message_count = state["messageCount"].get<int64_t>();
  }
  out.thinking_level = Member(state, "thinkingLevel");
  // Busy adds up from three signs: streaming, compacting, or a count of pending messages other
  // than zero. One of them is enough.
  for (const char* flag : {"isStreaming", "isCompacting"}) {
    if (state.contains(flag) && state[flag].is_boolean() && state[flag].get<bool>())
      out.busy = true;
  }
  if (state.contains("pendingMessageCount") && state["pendingMessageCount"].is_number_integer() &&
      state["pendingMessageCount"].get<int64_t>() != 0) {
    out.busy = true;
  }
  if (state.contains("model") && state["model"].is_object()) {
    const nlohmann::json& model = state["model"];
    out.model_id = Member(model, "id");
    out.provider = Member(model, "provider");
    if (model.contains("input") && model["input"].is_array()) {
      for (const auto& kind : model["input"]) {
        if (kind.is_string()) out.input.push_back(kind.get<std::string>());
      }
    }
  }
  return out;
}

bool TakesImages(const PiState& state) {
  return std::find(state.input.begin(), state.input.end(), "image") != state.input.end();
}

// A reply that names no disposition counts as the expected one. With "queued" expected, {} gives
// "queued", while {"disposition":"x"} gives "x" and fails the caller's comparison.
std::string Disposition(std::string_view data, std::string_view expected) {
  nlohmann::json reply = ParseOr(data);
  std::string given = Member(reply, "disposition");
  return given.empty() ? std::string(expected) : given;
}

// Picks the run's result once pi has ended. The order matters: a recorded stop reason outranks the
// abort it may lead to, and an abort outranks message_failure_, which HandleMessageEnd sets for
// aborted messages too. An empty error means the run succeeded.
Error RunLoop::EndError(const Context& ctx) {
  if (stop_failure_) return stop_failure_;
  if (last_aborted_) return ctx.Done() ? ctx.Err() : ErrCanceled();
  return message_failure_;
}

Result<std::optional<agent::MessageEvent>> RunLoop::Consume(const Context& run_ctx) {
  // The id in use until the first assistant message starts; HandleMessageStart then counts up from
  // 1.
  item_id_ = request_.run_id.String() + "-pi-0";
  retries_ = internal::RetryCapture::New(config_.debug_capture, request_.run_id.String());
  // A child context lets finish stop the receivers without touching the caller's context, and
  // leaves run_ctx to tell whether the caller cancelled.
  auto [ctx, cancel] = WithCancel(run_ctx);
  std::shared_ptr<Wakeup> wake = client_.EnsureWakeup();
  // Without this a cancel would go unnoticed until the next tick, as the loop sleeps on wake and
  // not on ctx.
  CancelRegistration on_cancel = ctx.AfterCancel([wake] { wake->Notify(); });
  Handoff<agent::InteractionResponse> responses(wake);
  Handoff<Error> receive_errors(wake);
  Handoff<std::shared_ptr<agent::RunInputDelivery>> inputs(wake);

  std::thread interaction_receiver;
  std::thread input_receiver;
  // Each way out of the loop goes through here. The order is fixed: cancel first, or the joins
  // could wait on a receiver blocked in Receive or Put; join before the queue is emptied, or an
  // answer could still be put into it afterwards. The threads also use the queues by reference, so
  // they must be gone before Consume returns.
  auto finish = [&](Error err) -> Result<std::optional<agent::MessageEvent>> {
    cancel();
    if (interaction_receiver.joinable()) interaction_receiver.join();
    if (input_receiver.joinable()) input_receiver.join();
    // Answers that were handed over but never taken are not left waiting.
    if (auto response = responses.Take()) response->ConfirmDelivery(ErrCanceled());
    // The run may be ending because its context was cancelled, so the closing calls get a context
    // that this cancel does not reach.
    const Context fresh = WithoutCancel(run_ctx);
    for (const auto& [id, dialog] : dialogs_) {
      request_.control->CloseInteraction(fresh, agent::InteractionID(id), "Pi run ended").Ignore();
    }
    dialogs_.clear();
    if (retries_) retries_->Close();
    // An error wins over a final message that was already kept. Without an error the result may
    // still be empty, when the last assistant message did not end as a final answer.
    if (err) return err;
    return final_message_;
  };

  if (request_.interactions) {
    Result<std::thread> started = StartThread<std::thread>([&, ctx = ctx] {
      while (true) {
        Result<agent::InteractionResponse> got = request_.interactions->Receive(ctx);
        if (!got.ok()) {
          Error err = got.error();
          // A Receive that fails after ctx is done is the normal end of this thread; a failure
          // before that is handed over and ends the run.
          if (!ctx.Done()) receive_errors.Put(ctx, &err);
          return;
        }
        agent::InteractionResponse response = std::move(*got);
        if (!responses.Put(ctx, &response)) {
          response.ConfirmDelivery(ctx.Err());
          return;
        }
      }
    });
    if (!started.ok())
      return finish(Errorf("starting the run's answer reader: %w", started.error()));
    interaction_receiver = std::move(*started);
  }
  if (request_.inputs) {
    Result<std::thread> started = StartThread<std::thread>([&, ctx = ctx] {
      while (true) {
        auto got = request_.inputs->Receive(ctx);
        // Unlike the answer reader, a failure here ends just this thread: the run goes on without
        // further steering input.
        if (!got.ok()) return;
        std::shared_ptr<agent::RunInputDelivery> delivery = std::move(*got);
        if (!inputs.Put(ctx, &delivery)) return;
      }
    });
    if (!started.ok())
      return finish(Errorf("starting the run's input reader: %w", started.error()));
    input_receiver = std::move(*started);
  }

  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (true) {
    // Read before the sources are looked at. A notify that arrives after a queue was found empty
    // then belongs to a newer generation than the one waited on, so WaitUntil does not sleep
    // through it.
    uint64_t generation = wake->Generation();
    // Each pass handles one thing and starts again from the top, so pi's events go before answers,
    // ticks and inputs. Client end is checked last, which lets events already queued be handled
    // before the end of pi's output ends the run.
    if (auto event = client_.TryNextEvent()) {
      bool ended = false;
      Error err = HandleEvent(ctx, *event, &ended);
      if (err || ended) return finish(err ? err : EndError(run_ctx));
      continue;
    }
    if (auto response = responses.Take()) {
      if (Error err = HandleResponse(ctx, std::move(*response))) return finish(err);
      continue;
    }
    if (auto err = receive_errors.Take()) {
      return finish(Errorf("Pi interaction channel: %w", *err));
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + kTick;
      if (Error err = HandleTick(ctx)) return finish(err);
      continue;
    }
    if (auto delivery = inputs.Take()) {
      HandleInput(ctx, std::move(*delivery));
      continue;
    }
    // A cancelled run's pi may already be gone (its group is killed at once while steering
    // is pending): the cancellation is what ended the run, not the end of pi's output.
    if (run_ctx.Done()) return finish(run_ctx.Err());
    if (client_.Done().Fired()) return finish(client_.Err());
    wake->WaitUntil(generation, next_tick);
  }
}

// Routes an event by its type. Types and dialog methods not listed here are passed over without an
// error, so an unfamiliar event does not end the run.
Error RunLoop::HandleEvent(const Context& ctx, const Record& event, bool* ended) {
  const std::string type = RecordString(event, "type");
  if (type == "message_start") return HandleMessageStart(ctx, event);
  if (type == "message_update") return HandleMessageUpdate(ctx, event);
  if (type == "message_end") return HandleMessageEnd(ctx, event);
  if (type == "tool_execution_start" || type == "tool_execution_update" ||
      type == "tool_execution_end") {
    return HandleToolEvent(ctx, type, event);
  }
  if (type == "compaction_start" || type == "compaction_end") {
    return Publish(ctx, agent::Event{.kind = agent::kEventContextCompaction,
                                     .context_compaction = agent::ContextCompactionEvent{
                                         .active = type == "compaction_start"}});
  }
  if (type == "auto_retry_start") return HandleRetryStart(ctx, event);
  if (type == "auto_retry_end") {
    HandleRetryEnd(event, ended);
    return Error();
  }
  if (type == "agent_end") {
    // pi ends every attempt with agent_end and announces a retry right after it; the state
    // reply comes after anything pi emitted before it.
    Result<PiState> state = GetState(ctx, client_);
    // The state's content is not used; the call serves as a barrier. Once it has returned, a retry
    // pi announced is already in the client's queue, where it can be seen without being taken out,
    // and the loop handles it next.
    if (!state.ok()) return state.error();
    if (!client_.QueuedEventOfType("auto_retry_start")) *ended = true;
    return Error();
  }
  if (type == "extension_ui_request") {
    const std::string method = RecordString(event, "method");
    if (method == "notify") return HandleNotify(ctx, RecordString(event, "message"));
    if (method == "select" || method == "confirm" || method == "input" || method == "editor") {
      return HandleDialog(ctx, event);
    }
    return Error();
  }
  if (type == "extension_error") return Error("Pi managed extension failed");
  return Error();
}

Error RunLoop::HandleMessageStart(const Context& ctx, const Record& event) {
  nlohmann::json message = ParseOr(RawOf(event, "message"));
  Error err;
  // Runs for messages of every role, on the raw text, since a steering input comes back from pi as
  // a message of its own.
  CheckSteeringEcho(ctx, RawOf(event, "message"), &err);
  if (err) return err;
  if (Member(message, "role") == "assistant") {
    ++assistant_count_;
    item_id_ = request_.run_id.String() + "-pi-" + std::to_string(assistant_count_);
    // A new assistant message makes the earlier answer an interim one. Without the reset, a run
    // whose last message yields no final answer would return the older text.
    final_message_.reset();
  }
  return Error();
}

Error RunLoop::HandleMessageUpdate(const Context& ctx, const Record& event) {
  nlohmann::json update = ParseOr(RawOf(event, "assistantMessageEvent"));
  const std::string kind = Member(update, "type");
  const std::string delta = Member(update, "delta");
  if (delta.empty()) return Error();
  if (kind == "text_delta") {
    // Streamed text goes out as commentary because the stop reason, which decides whether it is
    // the final answer, arrives with message_end.
    return Publish(ctx, MessageEventOf(agent::kEventMessageDelta, {.item_id = item_id_,
                                                                   .role = "assistant",
                                                                   .phase = "commentary",
                                                                   .delta = delta}));
  }
  if (kind == "thinking_delta") {
    int64_t index = update.contains("contentIndex") && update["contentIndex"].is_number_integer()
                        ? update["contentIndex"].get<int64_t>()
                        : 0;
    // The content index keeps several thinking blocks of one message apart. HandleMessageEnd
    // builds its ids in the same form, such as <run>-pi-1-thinking-0, so the completed text lands
    // on the item its deltas went to.
    return Publish(ctx, MessageEventOf(agent::kEventMessageDelta,
                                       {.item_id = item_id_ + "-thinking-" + std::to_string(index),
                                        .role = "assistant",
                                        .phase = "thought",
                                        .delta = delta}));
  }
  return Error();
}

bool RunLoop::StandInToolIdentity(const std::string& type, agent::ToolEvent& tool) {
  const bool named = !strings::TrimSpace(tool.name).empty();
  if (named && agent::internal::NormalizeIdentifier("tool call id", tool.call_id).ok()) {
    return false;
  }
  if (!named) tool.name = "unknown_tool";
  std::deque<std::string>& open = stand_in_calls_[tool.call_id];
  // An update or end that had no start before it also gets an id here, so front() below is not
  // called on an empty queue.
  if (type == "tool_execution_start" || open.empty()) {
    open.push_back(item_id_ + "-tool-" + std::to_string(++stand_in_count_));
  }
  // Copied because the next line overwrites call_id, while the map entry is erased under the raw
  // id.
  const std::string raw = tool.call_id;
  tool.call_id = open.front();
  if (type == "tool_execution_end") {
    open.pop_front();
    if (open.empty()) stand_in_calls_.erase(raw);
  }
  return true;
}

Error RunLoop::HandleToolEvent(const Context& ctx, const std::string& type, const Record& event) {
  agent::ToolEvent tool{.call_id = RecordString(event, "toolCallId"),
                        .name = RecordString(event, "toolName"),
                        .input = RawOf(event, "args")};
  // Taken before StandInToolIdentity, which fills in the missing name. A call that has a name but
  // a bad id keeps pi's own status and result.
  const bool unnamed = strings::TrimSpace(tool.name).empty();
  const bool broken = StandInToolIdentity(type, tool);
  std::string_view kind = agent::kEventToolStarted;
  if (type == "tool_execution_end") {
    kind = agent::kEventToolCompleted;
    tool.status = RecordBool(event, "isError") ? "failed" : "succeeded";
    tool.output = RawOf(event, "result");
    // pi found no tool of no name and says so in its own words: the user reads why.
    if (broken && unnamed) {
      tool.status = "failed";
      tool.output = std::string(kBrokenToolCallOutput);
    }
  } else {
    if (type == "tool_execution_update") kind = agent::kEventToolUpdated;
    tool.status = "running";
    tool.output = RawOf(event, "partialResult");
  }
  return Publish(ctx, agent::Event{.kind = kind, .tool = std::move(tool)});
}

// pi retries a failed model request: beyond the announced attempts the retry is stopped,
// else the last request's activity is published as waiting for the retry.
Error RunLoop::HandleRetryStart(const Context& ctx, const Record& event) {
  nlohmann::json attempt = ParseOr(RawOf(event, "attempt"));
  if (!attempt.is_number_integer()) return Error("invalid Pi retry attempt");
  retry_attempt_ = attempt.get<int>();
  if (retry_attempt_ > kMaxRetryAttempts) {
    Result<std::string> aborted = client_.Call(ctx, "abort_retry");
    if (!aborted.ok()) return aborted.error();
    // The failure recorded by the last message_end says why the model request failed, so it is
    // preferred to the general text.
    if (message_failure_) return message_failure_;
    return Error("Pi model retry limit reached");
  }
  if (!last_activity_) return Error();
  // The changes are made on a copy: last_activity_ stays as the model activity reported it.
  agent::ModelActivity copy = *last_activity_;
  // Remembered so that HandleNotify can link the request that follows to the one that failed.
  retry_request_id_ = copy.request_id;
  if (retries_) {
    nlohmann::json delay = ParseOr(RawOf(event, "delayMs"));
    retries_->Start(retry_request_id_, retry_attempt_,
                    delay.is_number_integer() ? std::optional(delay.get<int64_t>()) : std::nullopt);
  }
  const Time now = Time::Now();
  copy.phase = "retry_waiting";
  copy.active = false;
  copy.transition = true;
  copy.attempt = retry_attempt_;
  copy.max_attempts = kMaxRetryAttempts;
  copy.observed_at = FormatRFC3339Nano(now);
  if (Result<Time> started = ParseRFC3339(copy.started_at); started.ok()) {
    // The floor of 0 covers a start time later than this clock's now. When started_at does not
    // parse, the elapsed time already in the activity is kept.
    copy.elapsed_ms = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(*started)).count());
  }
  copy.phase_elapsed_ms = 0;
  return Publish(
      ctx, agent::Event{.kind = agent::kEventModelActivity, .model_activity = std::move(copy)});
}

// Clears the retry state, so later activities are no longer marked as retries. The failure itself
// is not read from this event: EndError takes it from the last message_end.
void RunLoop::HandleRetryEnd(const Record& event, bool* ended) {
  if (retries_) {
    nlohmann::json final_error = ParseOr(RawOf(event, "finalError"));
    retries_->End(final_error.is_string() && final_error.get<std::string>() == "Retry cancelled");
  }
  retry_request_id_.clear();
  retry_attempt_ = 0;
  nlohmann::json success = ParseOr(RawOf(event, "success"));
  // pi gave up retrying: the last attempt's failure ends the run.
  if (success.is_boolean() && !success.get<bool>()) *ended = true;
}

// Records how the assistant message ended and publishes its completed parts, thinking blocks first
// and then the joined text. Messages of other roles are left alone.
Error RunLoop::HandleMessageEnd(const Context& ctx, const Record& event) {
  nlohmann::json message = ParseOr(RawOf(event, "message"));
  if (Member(message, "role") != "assistant") return Error();
  const nlohmann::json* content = message.contains("content") ? &message["content"] : nullptr;
  if (content != nullptr && !content->is_array() && !content->is_null()) {
    return Error("invalid Pi assistant message");
  }
  const std::string stop = Member(message, "stopReason");
  // Both fields are rewritten by each assistant message, so a retry that succeeds clears the
  // failure of the attempt before it.
  last_aborted_ = stop == "aborted";
  message_failure_ = Error();
  if (stop == "length") {
    message_failure_ = Error(std::string(kOutputLimitText));
  } else if (stop == "error" || stop == "aborted") {
    const std::string error_message = Member(message, "errorMessage");
    if (config_.model_failure) {
      message_failure_ = config_.model_failure(Member(message, "provider"), error_message);
    } else {
      const std::string detail = ModelErrorDetail(error_message, {});
      message_failure_ = Error("Pi model request failed; check the selected model connection" +
                               (detail.empty() ? "" : ": " + detail));
    }
  }
  std::string text;
  if (content != nullptr && content->is_array()) {
    for (size_t i = 0; i < content->size(); ++i) {
      const nlohmann::json& part = (*content)[i];
      const std::string kind = Member(part, "type");
      if (kind == "text") {
        text += Member(part, "text");
      } else if (kind == "thinking") {
        const std::string thinking = Member(part, "thinking");
        bool redacted = part.contains("redacted") && part["redacted"].is_boolean() &&
                        part["redacted"].get<bool>();
        if (thinking.empty() || redacted) continue;
        // The index counts all parts, not just thinking ones: for thinking, text, thinking the ids
        // end in 0 and 2.
        PLUVO_TRY(
            Publish(ctx, MessageEventOf(agent::kEventMessageCompleted,
                                        {.item_id = item_id_ + "-thinking-" + std::to_string(i),
                                         .role = "assistant",
                                         .phase = "thought",
                                         .content = thinking})));
      }
    }
  }
  // Also leaves final_message_ empty for a message that holds nothing but thinking or tool calls.
  if (text.empty()) return Error();
  // A stop reason of "stop" makes the text the final answer and the run's result; with other
  // reasons it goes out as commentary, and final_message_ stays empty.
  agent::MessageEvent done{.item_id = item_id_,
                           .role = "assistant",
                           .phase = stop == "stop" ? "final_answer" : "commentary",
                           .content = text};
  // What was kept of an answer that stopped short must not read as a finished one.
  if (stop == "aborted") done.cut_short = "cancelled";
  if (stop == "error" || stop == "length") done.cut_short = "interrupted";
  if (stop == "stop") final_message_ = done;
  return Publish(ctx, MessageEventOf(agent::kEventMessageCompleted, std::move(done)));
}

// Sorts a notice into one of three kinds: context budget, model activity, or a plain diagnostic. A
// notice recognised as one of the first two does not fall through to the diagnostics, even when it
// has nothing to publish.
Error RunLoop::HandleNotify(const Context& ctx, const std::string& text) {
  auto [stop, budget] = internal::ContextBudgetNotification(text, token_);
  if (budget) {
    // Just recorded here, without an error, so the loop goes on reading until pi ends; EndError
    // then reports this ahead of the abort or message failure.
    if (stop) stop_failure_ = Error(std::string(kContextBudgetText));
    return Error();
  }
  auto [activity, is_activity] = internal::ModelActivityNotification(text, token_);
  if (is_activity) {
    if (!activity) return Error();
    if (retries_ && activity->transition && activity->active && activity->phase == "waiting") {
      retries_->Request(activity->request_id);
    }
    activity->attempt = retry_attempt_;
    activity->max_attempts = kMaxRetryAttempts;
    // The ids are compared because a notice may still concern the failed request itself, which is
    // not a retry of its own.
    if (retry_attempt_ > 0 && retry_request_id_ != activity->request_id) {
      activity->retry_of_request_id = retry_request_id_;
    }
    last_activity_ = activity;
    return Publish(ctx,
                   agent::Event{.kind = agent::kEventModelActivity, .model_activity = *activity});
  }
  if (strings::TrimSpace(text).empty()) return Error();
  return Publish(ctx, agent::Event{.kind = agent::kEventDiagnostic,
                                   .diagnostic = internal::SafeRuntimeNotification(text)});
}

Error RunLoop::HandleDialog(const Context& ctx, const Record& event) {
  // With no one to answer, the dialog is cancelled towards pi at once instead of being left open.
  if (!request_.interactions) {
    ordered answer = {
        {"type", "extension_ui_response"}, {"id", RecordString(event, "id")}, {"cancelled", true}};
    return client_.Send(ctx, answer.dump());
  }
  internal::PendingDialog dialog;
  agent::InteractionRequest request;
  PLUVO_TRY(internal::MakeInteraction(event, request_.run_id, &dialog, &request));
  const std::string id = request.id.String();
  // Stored before it is published: should publishing fail, the run ends and finish still finds the
  // dialog and closes it.
  dialogs_[id] = std::move(dialog);
  return Publish(ctx, agent::Event{.kind = agent::kEventInteractionRequested,
                                   .interaction = agent::InteractionEvent{.request = request}});
}

// Confirms the delivery on every path, so the sender learns the outcome. An answer to an unknown
// dialog, for example one that HandleTick has expired, or one that cannot be turned into a line is
// refused without ending the run, and in the second case the dialog stays open for another answer.
// A failed send does end the run.
Error RunLoop::HandleResponse(const Context& ctx, agent::InteractionResponse response) {
  auto it = dialogs_.find(response.interaction_id.String());
  if (it == dialogs_.end()) {
    response.ConfirmDelivery(Error("Pi interaction is no longer pending"));
    return Error();
  }
  Result<std::string> line = internal::AnswerLine(it->second, response);
  if (!line.ok()) {
    response.ConfirmDelivery(line.error());
    return Error();
  }
  Error sent = client_.Send(ctx, *line);
  response.ConfirmDelivery(sent);
  if (sent) return sent;
  dialogs_.erase(it);
  return Error();
}

Error RunLoop::HandleTick(const Context& ctx) {
  const auto now = std::chrono::system_clock::now();
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    if (it->second.expires && *it->second.expires <= now) {
      // Copied since erase destroys the key. The entry goes before the close call, so finish does
      // not close the same dialog again if that call fails.
      const std::string id = it->first;
      it = dialogs_.erase(it);
      PLUVO_TRY(
          request_.control->CloseInteraction(ctx, agent::InteractionID(id), "Pi request expired"));
    } else {
      ++it;
    }
  }
  return Error();
}

void RunLoop::HandleInput(const Context& ctx, std::shared_ptr<agent::RunInputDelivery> delivery) {
  // Kept under its id so that CheckSteeringEcho can recognise the message when pi plays it back.
  if (SendSteeringInput(ctx, *delivery)) steering_[delivery->input.id] = delivery->input;
}

// Returns true once the steer call has been made, even if pi then refused it or the call failed;
// false means that nothing was sent. The checks come before Begin, so a refused input has not been
// started.
bool RunLoop::SendSteeringInput(const Context& ctx, agent::RunInputDelivery& delivery) {
  const agent::RunInput& input = delivery.input;
  PreparedAttachments prepared;
  auto refuse = [&](const Error& err) {
    // Releasing uses a context without the cancel, so the prepared attachments are given back even
    // when the run is being cancelled.
    prepared.Release(WithoutCancel(ctx));
    delivery.Confirm(false, err);
    return false;
  };
  if (Error err = PrepareAttachments(ctx, config_.attachment_resolver.get(), input.attachments,
                                     &prepared)) {
    return refuse(err);
  }
  if (!prepared.file_paths.empty()) return refuse(Error("file attachments require a new run"));
  if (!prepared.images.empty()) {
    // This call and the steer call below hold up the run thread, which handles no events
    // meanwhile; the timeouts bound that pause.
    auto [limited, cancel] = WithTimeout(ctx, 10s);
    Result<PiState> state = GetState(limited, client_);
    cancel();
    if (!state.ok()) return refuse(state.error());
    if (!TakesImages(*state)) return refuse(Error("the active model does not support image input"));
  }
  // Set before the check of ctx, so that a cancel arriving after the check finds the flag already
  // up.
  client_.pending_steering = true;
  if (ctx.Done()) return refuse(ctx.Err());
  if (!delivery.Begin()) {
    prepared.Release(WithoutCancel(ctx));
    return false;
  }
  ordered params = {{"message", internal::SteeringText(input.id, input.text, prepared.text)}};
  if (prepared.images.empty()) {
    params["images"] = nullptr;
  } else {
    params["images"] = ParseOr(json::MarshalChecked(prepared.images).value_or("null"));
  }
  // Can be released before the call, as the text and images have been written into params by now.
  prepared.Release(WithoutCancel(ctx));
  auto [limited, cancel] = WithTimeout(ctx, 15s);
  Result<std::string> reply = client_.Call(limited, "steer", params.dump());
  cancel();
  Error err = reply.ok() ? Error() : reply.error();
  if (!err && Disposition(*reply, "queued") != "queued") {
    err = Error("Pi did not queue the steering input");
  }
  delivery.Confirm(!err, err);
  return true;
}

// Looks for the steering input whose id the message carries and publishes it as a completed user
// message, with the text as the user gave it and not as it was sent to pi. At most one input is
// matched for each message.
void RunLoop::CheckSteeringEcho(const Context& ctx, const std::string& message, Error* err) {
  for (auto it = steering_.begin(); it != steering_.end(); ++it) {
    if (!internal::SteeringMessageMatches(message, it->first)) continue;
    agent::MessageEvent echo{
        .item_id = it->first, .role = "user", .phase = "commentary", .content = it->second.text};
    // The echo has its own copies of the id and text by now, as the erase makes the iterator
    // invalid; the return below ends the loop before it could be advanced.
    steering_.erase(it);
    client_.pending_steering = !steering_.empty();
    // The user has spoken after the last answer, so that answer no longer closes the run.
    final_message_.reset();
    *err = Publish(ctx, MessageEventOf(agent::kEventMessageCompleted, std::move(echo)));
    return;
  }
}

}  // namespace pluvo::agentpi::internal
