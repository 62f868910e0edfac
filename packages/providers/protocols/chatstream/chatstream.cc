/*
 * Reads server-sent events from a body and hands out one generation event per Recv. Receive loops
 * until a chunk carries text or usage: HandleChunk matches the data against a shape learnt from an
 * earlier chunk or decodes it in full, then HandleText or HandleDecoded checks it against the
 * stream's state. That state moves one way: identified_ once a chunk has named id and model,
 * finished_ at a finish reason, done_ when the closing event is handed out. Close may interrupt a
 * blocked read.
 */
#include "packages/providers/protocols/chatstream/chatstream.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/providers/protocols/chatstream/event_reader.h"
#include "packages/providers/protocols/chatstream/event_template.h"
#include "packages/providers/protocols/chatstream/line_reader.h"

namespace pluvo::providers::protocols::chatstream {
namespace {

Error StreamError(std::string_view message) { return Error(std::string(message)); }

// Tool calls, refusals and function calls are decoded so that HandleDecoded can refuse a chunk
// that has them; as unknown fields are allowed, they would otherwise pass unnoticed.
struct ChunkDelta {
  std::string content;
  std::string role;
  std::vector<json::Raw> tool_calls;
  std::string refusal;
  json::Raw function_call;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("content", &ChunkDelta::content), json::Field("role", &ChunkDelta::role),
      json::Field("tool_calls", &ChunkDelta::tool_calls),
      json::Field("refusal", &ChunkDelta::refusal),
      json::Field("function_call", &ChunkDelta::function_call));
  bool operator==(const ChunkDelta&) const = default;
};

struct ChunkChoice {
  int64_t index = 0;
  std::string finish_reason;
  ChunkDelta delta;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("index", &ChunkChoice::index),
                      json::Field("finish_reason", &ChunkChoice::finish_reason),
                      json::Field("delta", &ChunkChoice::delta));
  bool operator==(const ChunkChoice&) const = default;
};

// error and usage stay raw so that an absent or null value can be told from a real one, and so
// that the caller's own functions get the JSON text itself.
struct Chunk {
  std::string id;
  std::string model;
  std::string object;
  json::Raw error;
  std::vector<ChunkChoice> choices;
  json::Raw usage;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Chunk::id), json::Field("model", &Chunk::model),
                      json::Field("object", &Chunk::object), json::Field("error", &Chunk::error),
                      json::Field("choices", &Chunk::choices), json::Field("usage", &Chunk::usage));
  bool operator==(const Chunk&) const = default;
};

bool DecodeChunk(std::string_view data, Chunk* chunk) {
  return ValidEventText(data) &&
         !json::UnmarshalComplete(data, chunk, {.allow_unknown_fields = true});
}

std::string* ChunkText(Chunk& chunk) {
  return chunk.choices.size() == 1 ? &chunk.choices.front().delta.content : nullptr;
}

struct UsageDetailsIn {
  int64_t cached_tokens = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("cached_tokens", &UsageDetailsIn::cached_tokens));
};

struct UsageDetailsOut {
  int64_t reasoning_tokens = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("reasoning_tokens", &UsageDetailsOut::reasoning_tokens));
};

struct ChunkUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  UsageDetailsIn prompt_tokens_details;
  UsageDetailsOut completion_tokens_details;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("prompt_tokens", &ChunkUsage::prompt_tokens),
      json::Field("completion_tokens", &ChunkUsage::completion_tokens),
      json::Field("total_tokens", &ChunkUsage::total_tokens),
      json::Field("prompt_tokens_details", &ChunkUsage::prompt_tokens_details),
      json::Field("completion_tokens_details", &ChunkUsage::completion_tokens_details));
};

bool NullRaw(const json::Raw& raw) { return strings::TrimSpace(raw.text()) == "null"; }

// Inline for the usual absent value, as it runs several times per chunk.
inline bool AbsentOrNull(const json::Raw& raw) { return raw.empty() || NullRaw(raw); }

bool ValidResponseID(std::string_view id) {
  if (id.empty() || id.size() > kMaxResponseIDBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Counts the provider leaves out stay 0, so {"prompt_tokens":1} gives 1 input token and zeros. The
// total is taken as sent, not added up; HandleDecoded refuses negative counts afterwards.
Result<generationengine::Usage> DefaultUsage(std::string_view raw) {
  ChunkUsage in;
  if (Error err = json::UnmarshalComplete(raw, &in, {.allow_unknown_fields = true})) {
    return StreamError("文本用量格式无效");
  }
  return generationengine::Usage{.input_tokens = in.prompt_tokens,
                                 .output_tokens = in.completion_tokens,
                                 .total_tokens = in.total_tokens,
                                 .reasoning_tokens = in.completion_tokens_details.reasoning_tokens,
                                 .cached_tokens = in.prompt_tokens_details.cached_tokens};
}

class ChatStream final : public generationengine::TextStream {
 public:
  ChatStream(Options options, Context ctx, std::function<void()> cancel,
             std::unique_ptr<generationengine::ByteStream> body)
      : options_(std::move(options)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        body_(std::move(body)),
        stop_(ctx_.StopToken()),
        events_(body_.get(), kMaxLineBytes, kMaxEventBytes, kMaxStreamBytes),
        shape_(&DecodeChunk, &ChunkText) {}

  ~ChatStream() override { (void)Close(); }

  Error Close() override {
    // Runs once even if several threads and the destructor come here. The context is cancelled
    // before the body is closed, so that when the broken read returns, Receive finds the stop
    // request and reports the context's error instead of a read failure.
    std::call_once(closed_, [this] {
      cancel_();
      (void)body_->Close();
    });
    return Error();
  }

  Result<generationengine::TextStreamEvent> Recv() override {
    // One result, filled in place and returned by name, so the delta is not moved again.
    Result<generationengine::TextStreamEvent> out = generationengine::TextStreamEvent{};
    // HandleChunk may have put text into the event before a check failed; the error replaces the
    // whole event, so that text does not reach the caller.
    if (Error err = Receive(&*out)) out = std::move(err);
    return out;
  }

 private:
  Error Receive(generationengine::TextStreamEvent* out) {
    if (done_) return generationengine::runtime::ErrEndOfStream();
    while (true) {
      SseEvent sse;
      const EventStatus status = events_.Next(&sse);
      if (status == EventStatus::kStreamTooLarge) return StreamError("文本流超过大小限制");
      if (status == EventStatus::kEventTooLarge) return StreamError("文本事件超过大小限制");
      // Comes before the read-failure check because closing the body makes the read fail too. It
      // also drops an event that was already read when the context ended.
      if (stop_.stop_requested()) {
        if (Error err = ctx_.Err()) return err;
      }
      if (status == EventStatus::kReadFailed) return StreamError("文本流读取失败");
      if (status == EventStatus::kEvent) {
        const std::string_view data = sse.data;
        if (sse.error_mark) return Failure(data);
        // A chunk opens with its brace; anything else may be the end marker.
        if (!data.starts_with('{') && strings::TrimSpace(data) == "[DONE]") {
          if (!finished_) return generationengine::runtime::ErrUnexpectedEOF();
          return Finish(out);
        }
        Result<bool> emit = HandleChunk(data, out);
        if (!emit.ok()) return emit.error();
        // False means a chunk without text or usage, such as the opening role chunk: the event is
        // cleared and the loop reads on.
        if (*emit) return Error();
        *out = generationengine::TextStreamEvent{};
        // When the body ended with this event, control drops to the end-of-body rule below instead
        // of reading again.
        if (!sse.at_end) continue;
      }
      if (finished_ && options_.allow_finish_eof) return Finish(out);
      return generationengine::runtime::ErrUnexpectedEOF();
    }
  }

  Error Finish(generationengine::TextStreamEvent* out) {
    done_ = true;
    *out = generationengine::TextStreamEvent{.usage = last_usage_, .done = true};
    return Error();
  }

  Error Failure(std::string_view raw) {
    if (options_.error) {
      if (Error err = options_.error(raw)) return err;
    }
    return StreamError("文本生成服务返回错误");
  }

  bool Acceptable(std::string_view model) const {
    return options_.match_model ? options_.match_model(model) : model == options_.model;
  }

  // Fills *event from the chunk in data; answers whether it carries text or usage.
  Result<bool> HandleChunk(std::string_view data, generationengine::TextStreamEvent* event) {
    // On a match the new text goes straight into the event. The returned chunk stands for the
    // shape, so its own text may be another event's and must not be used.
    if (const Chunk* matched = shape_.Match(data, &event->delta)) {
      // TextOnly is worked out again when a new shape was learnt, not per event, so a run of
      // chunks that differ just in their text reuses one answer.
      if (shape_.learnt() != text_only_learnt_) {
        text_only_ = TextOnly(*matched);
        text_only_learnt_ = shape_.learnt();
      }
      // The short way does not call validate_event, so setting it sends each chunk through the
      // full checks.
      if (text_only_ && !options_.validate_event) return HandleText(event);
      return HandleDecoded(data, *matched, event);
    }
    Chunk decoded;
    if (!DecodeChunk(data, &decoded)) return StreamError("文本事件格式无效");
    // Learning comes before the text is moved out of decoded; afterwards its content is
    // unspecified.
    shape_.Learn(data, decoded);
    if (std::string* text = ChunkText(decoded)) event->delta = std::move(*text);
    return HandleDecoded(data, decoded, event);
  }

  // Whether the chunk is one candidate's text and nothing else: every check of HandleDecoded
  // but those of the stream's state then passes whatever the text.
  static bool TextOnly(const Chunk& chunk) {
    // A repeated id or model is legal but has to be compared with the stream's identity, which
    // HandleText does not do, so such chunks take the full way.
    if (!AbsentOrNull(chunk.error) || !chunk.id.empty() || !chunk.model.empty() ||
        !chunk.object.empty() || chunk.choices.size() != 1 || !AbsentOrNull(chunk.usage)) {
      return false;
    }
    const ChunkChoice& choice = chunk.choices.front();
    const ChunkDelta& delta = choice.delta;
    return choice.index == 0 && choice.finish_reason.empty() &&
           (delta.role.empty() || delta.role == "assistant") && delta.tool_calls.empty() &&
           delta.refusal.empty() && AbsentOrNull(delta.function_call);
  }

  // HandleDecoded for a text-only chunk: the checks left to do.
  Result<bool> HandleText(generationengine::TextStreamEvent* event) {
    if (!identified_) return StreamError("文本响应身份缺失");
    if (finished_ && !event->delta.empty()) return StreamError("在结束后继续返回文本");
    text_bytes_ += static_cast<int64_t>(event->delta.size());
    if (text_bytes_ > kMaxTextBytes) return StreamError("文本结果超过大小限制");
    return !event->delta.empty();
  }

  // Checks the chunk, whose text is already in event->delta (its own text field is not read).
  Result<bool> HandleDecoded(std::string_view data, const Chunk& chunk,
                             generationengine::TextStreamEvent* event) {
    if (options_.validate_event) PLUVO_TRY(options_.validate_event(data));
    // Precedes the identity checks, so an error sent as the very first chunk, without id or model,
    // is reported as an error from the provider.
    if (!AbsentOrNull(chunk.error)) return Failure(chunk.error.text());
    if ((!chunk.model.empty() && !Acceptable(chunk.model)) ||
        (!chunk.object.empty() && chunk.object != "chat.completion.chunk")) {
      return StreamError("文本模型或响应类型不匹配");
    }
    // The first chunk has to name both id and model; later ones may leave them out but not change
    // them. With match_model two names may both be acceptable, yet "m-2024" followed by "m" is
    // still a change, because later names are compared with the first.
    if (!identified_) {
      if (!ValidResponseID(chunk.id) || chunk.model.empty() || !Acceptable(chunk.model)) {
        return StreamError("文本响应身份缺失");
      }
      response_id_ = chunk.id;
      response_model_ = chunk.model;
      identified_ = true;
    } else if ((!chunk.id.empty() && chunk.id != response_id_) ||
               (!chunk.model.empty() && chunk.model != response_model_)) {
      return StreamError("文本响应身份发生变化");
    }
    if (chunk.choices.size() > 1) return StreamError("文本返回了多个候选结果");
    if (chunk.choices.size() == 1) {
      const ChunkChoice& choice = chunk.choices.front();
      const ChunkDelta& delta = choice.delta;
      if (choice.index != 0 || (!delta.role.empty() && delta.role != "assistant") ||
          !delta.tool_calls.empty() || !delta.refusal.empty() ||
          !AbsentOrNull(delta.function_call)) {
        return StreamError("返回未支持的文本事件");
      }
      // After the finish an empty delta still passes, and so does usage; text or a second finish
      // reason does not. finished_ is set further down, so one chunk may bring its last text
      // together with "stop".
      if (finished_ && (!event->delta.empty() || !choice.finish_reason.empty())) {
        return StreamError("在结束后继续返回文本");
      }
      if (!choice.finish_reason.empty()) {
        // An answer cut at the length limit counts as a normal end; any other reason, such as
        // "tool_calls", fails the stream.
        if (choice.finish_reason != "stop" && choice.finish_reason != "length") {
          return StreamError("文本未正常结束，请核对供应商记录");
        }
        finished_ = true;
      }
      text_bytes_ += static_cast<int64_t>(event->delta.size());
      if (text_bytes_ > kMaxTextBytes) return StreamError("文本结果超过大小限制");
    }
    if (!AbsentOrNull(chunk.usage)) {
      const std::string_view raw = strings::TrimSpace(chunk.usage.text());
      if (!raw.starts_with('{')) return StreamError("文本用量格式无效");
      Result<generationengine::Usage> usage =
          options_.decode_usage ? options_.decode_usage(raw) : DefaultUsage(raw);
      if (!usage.ok()) return usage.error();
      if (usage->input_tokens < 0 || usage->output_tokens < 0 || usage->total_tokens < 0 ||
          usage->reasoning_tokens < 0 || usage->cached_tokens < 0) {
        return StreamError("文本用量无效");
      }
      // Replaced, not summed: two chunks with prompt_tokens 1 each leave 1 for the closing event.
      last_usage_ = *usage;
      event->usage = *usage;
    }
    return !event->delta.empty() || event->usage.has_value();
  }

  // Members are initialised in the order declared here: stop_ needs ctx_, and events_ takes the
  // raw pointer of body_. Keep events_ after body_, so that it is also destroyed first.
  Options options_;
  std::string response_model_;
  Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<generationengine::ByteStream> body_;
  // Checked for every event without taking the context's lock; its error once it is set.
  std::stop_token stop_;
  EventReader events_;
  EventTemplate<Chunk> shape_;
  bool text_only_ = false;    // whether the chunk shape_ matches is text-only
  int text_only_learnt_ = 0;  // shape_.learnt() when text_only_ was found
  std::once_flag closed_;
  std::string response_id_;
  bool identified_ = false;
  // Set by a finish reason; the stream stays open for usage and the end marker until done_ is set.
  bool finished_ = false;
  bool done_ = false;
  int64_t text_bytes_ = 0;
  std::optional<generationengine::Usage> last_usage_;
};

}  // namespace

Result<std::unique_ptr<generationengine::TextStream>> New(
    const Context& ctx, std::function<void()> cancel,
    std::unique_ptr<generationengine::ByteStream> body, Options options) {
  // A blank model is refused, but an accepted name is kept and compared untrimmed. On refusal
  // cancel is not called; the body is just released with its owner.
  if (!cancel || !body || strings::TrimSpace(options.model).empty()) {
    return Error("text stream requires context, body and model", ErrorKind::kInvalidInput);
  }
  return std::unique_ptr<generationengine::TextStream>(
      new ChatStream(std::move(options), ctx, std::move(cancel), std::move(body)));
}

}  // namespace pluvo::providers::protocols::chatstream
