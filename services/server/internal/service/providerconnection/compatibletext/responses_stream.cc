/*
 * Reads the server-sent events of one Responses call and hands out text deltas, then one final
 * event with the usage. Recv calls Receive, which takes events from the reader until Handle finds
 * one for the caller; Handle decodes the JSON, by the repeated-shape template where it fits, and
 * HandleDecoded acts on its type. The response has to be created before any text arrives, and
 * completion is accepted just when it matches that identity and some text was received. Anything
 * unknown is an error. Close may run on another thread and shares the cancellation state with the
 * reading side.
 */
#include "services/server/internal/service/providerconnection/compatibletext/responses_stream.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/providers/protocols/chatstream/chatstream.h"
#include "packages/providers/protocols/chatstream/event_reader.h"
#include "packages/providers/protocols/chatstream/event_template.h"
#include "packages/providers/protocols/chatstream/line_reader.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

namespace chatstream = ::pluvo::providers::protocols::chatstream;

// These messages are fixed texts: nothing the upstream sent is put into them, so its details do
// not reach the caller. The tests compare them word for word.
constexpr std::string_view kReadFailed = "文本流读取失败 / Failed to read text stream";
constexpr std::string_view kEventTooLarge = "文本事件过大 / Text event is too large";
constexpr std::string_view kStreamTooLarge = "文本流过大 / Text stream is too large";
constexpr std::string_view kTextTooLarge = "生成文本过大 / Generated text is too large";
constexpr std::string_view kInvalidEvent = "文本事件无效 / Invalid text event";
constexpr std::string_view kInvalidIdentity = "文本响应身份无效 / Invalid text response identity";
constexpr std::string_view kNoUsableText = "模型未返回可用文本 / Model did not return usable text";
constexpr std::string_view kNoTools = "文本能力不执行工具 / Text capability does not execute tools";
constexpr std::string_view kIncomplete =
    "文本生成未完成，请核对供应商记录 / Text generation did not complete; check the provider "
    "record";
constexpr std::string_view kUnsupportedEvent = "不支持的文本事件 / Unsupported text event";
constexpr std::string_view kInvalidUsage = "文本用量无效 / Invalid text usage";

// Makes an error without naming a kind, unlike the invalid input reported by NewResponsesStream.
// The view is copied into a string.
Error ResponsesError(std::string_view message) { return Error(std::string(message)); }

// A piece of a message. Its type decides whether the answer is acceptable; the text handed to the
// caller comes from the delta events.
struct ContentPart {
  std::string type;
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &ContentPart::type),
                                                      json::Field("text", &ContentPart::text));
  bool operator==(const ContentPart&) const = default;
};

// An entry of the response's output: a message, reasoning or a tool call. Entries without content,
// such as a bare reasoning item, have an empty list.
struct OutputItem {
  std::string type;
  std::vector<ContentPart> content;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &OutputItem::type),
                                                      json::Field("content", &OutputItem::content));
  bool operator==(const OutputItem&) const = default;
};

// The zero default is what the caller sees when the upstream sends usage without these details.
struct InputDetails {
  int64_t cached_tokens = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("cached_tokens", &InputDetails::cached_tokens));
  bool operator==(const InputDetails&) const = default;
};

struct OutputDetails {
  int64_t reasoning_tokens = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("reasoning_tokens", &OutputDetails::reasoning_tokens));
  bool operator==(const OutputDetails&) const = default;
};

// The counts are signed so that a negative number can be decoded and then refused in Complete.
struct ResponseUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  InputDetails input_tokens_details;
  OutputDetails output_tokens_details;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("input_tokens", &ResponseUsage::input_tokens),
                      json::Field("output_tokens", &ResponseUsage::output_tokens),
                      json::Field("total_tokens", &ResponseUsage::total_tokens),
                      json::Field("input_tokens_details", &ResponseUsage::input_tokens_details),
                      json::Field("output_tokens_details", &ResponseUsage::output_tokens_details));
  bool operator==(const ResponseUsage&) const = default;
};

// Used for both the created and the completed event. The error stays raw JSON because it only
// matters whether it is there and not null, whatever its form. Usage is optional so that missing
// usage can be told from counts of zero.
struct ResponseRecord {
  std::string id;
  std::string model;
  std::string status;
  json::Raw error;
  std::vector<OutputItem> output;
  std::optional<ResponseUsage> usage;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ResponseRecord::id), json::Field("model", &ResponseRecord::model),
      json::Field("status", &ResponseRecord::status), json::Field("error", &ResponseRecord::error),
      json::Field("output", &ResponseRecord::output), json::Field("usage", &ResponseRecord::usage));
  bool operator==(const ResponseRecord&) const = default;
};

// One struct serves every event type: an event fills the fields it has and the rest keep their
// defaults. Type has to be read first to know which of the others mean anything.
struct ResponsesEvent {
  std::string type;
  std::string delta;
  OutputItem item;
  ContentPart part;
  ResponseRecord response;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ResponsesEvent::type), json::Field("delta", &ResponsesEvent::delta),
      json::Field("item", &ResponsesEvent::item), json::Field("part", &ResponsesEvent::part),
      json::Field("response", &ResponsesEvent::response));
  bool operator==(const ResponsesEvent&) const = default;
};

// True when data is acceptable text and one complete JSON value. UnmarshalComplete returns an
// error, so the negation means success. Unknown fields are allowed, as events carry more than is
// read here, but a chat-style "[DONE]" is not JSON and gives false.
bool DecodeResponsesEvent(std::string_view data, ResponsesEvent* event) {
  return chatstream::ValidEventText(data) &&
         !json::UnmarshalComplete(data, event, {.allow_unknown_fields = true});
}

// Tells the template which field varies between events of the same shape.
std::string* ResponsesEventText(ResponsesEvent& event) { return &event.delta; }

// Events that are skipped without a word to the caller. Reasoning is dropped here, and so is
// output_text.done, whose text has already been handed out as deltas. Names must match exactly, so
// a type missing from both this list and the others ends the stream.
bool Ignored(std::string_view type) {
  static constexpr std::string_view kIgnored[] = {
      "response.in_progress",
      "response.output_text.done",
      "response.reasoning_text.delta",
      "response.reasoning_text.done",
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_part.done",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",
  };
  for (std::string_view t : kIgnored) {
    if (t == type) return true;
  }
  return false;
}

// Types that mean there will be no complete answer. Refusals are listed with failures, so a
// refusal's text is not passed off as generated text.
bool Failed(std::string_view type) {
  static constexpr std::string_view kFailed[] = {
      "error",
      "response.failed",
      "response.incomplete",
      "response.refusal.delta",
      "response.refusal.done",
      "response.output_text.refusal.delta",
  };
  for (std::string_view t : kFailed) {
    if (t == type) return true;
  }
  return false;
}

// Accepts reasoning and plain text messages. A message with no parts passes, since an item is
// announced with empty content before its text arrives. Any other type, such as "function_call",
// is taken as a tool, and a message with a part that is not output_text is refused as a whole.
Error CheckItem(const OutputItem& item) {
  if (item.type == "reasoning") return Error();
  if (item.type != "message") return ResponsesError(kNoTools);
  for (const ContentPart& part : item.content) {
    if (part.type != "output_text") return ResponsesError(kNoUsableText);
  }
  return Error();
}

// One thread reads; Close is the part that may come from another. The identity, the byte count and
// done_ belong to the reading side and have no lock, so Close must not touch them.
class ResponsesStream final : public gen::TextStream {
 public:
  // Members are built in the order they are declared: stop_ needs ctx_ and events_ takes a plain
  // pointer to the body in body_, so both sources must stay declared ahead of them. Both read the
  // members, because the parameters have been moved from.
  ResponsesStream(Context ctx, std::function<void()> cancel, std::unique_ptr<gen::ByteStream> body)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        body_(std::move(body)),
        stop_(ctx_.StopToken()),
        events_(body_.get(), chatstream::kMaxLineBytes, chatstream::kMaxEventBytes,
                chatstream::kMaxStreamBytes),
        shape_(&DecodeResponsesEvent, &ResponsesEventText) {}

  // A stream dropped halfway still cancels its call and closes its body.
  ~ResponsesStream() override { (void)Close(); }

  // Runs its work once, however many threads call it or if the destructor follows. The context is
  // cancelled before the body is closed: a read that ends because of the close then finds the stop
  // already requested and reports a cancellation, where the other order could report a failed
  // read.
  Error Close() override {
    std::call_once(closed_, [this] {
      cancel_();
      (void)body_->Close();
    });
    return Error();
  }

  Result<gen::TextStreamEvent> Recv() override {
    // One result, filled in place and returned by name, so the delta is not moved again.
    Result<gen::TextStreamEvent> out = gen::TextStreamEvent{};
    // On failure the whole event is replaced by the error, so a delta already written by a refused
    // event does not get out.
    if (Error err = Receive(&*out)) out = std::move(err);
    return out;
  }

 private:
  Error Receive(gen::TextStreamEvent* out) {
    // After the final event the body is not read again, and each further call gives the same end
    // of stream.
    if (done_) return gen::runtime::ErrEndOfStream();
    while (true) {
      chatstream::SseEvent sse;  // event names are not read: the JSON type decides
      const chatstream::EventStatus status = events_.Next(&sse);
      // The checks run in a fixed order. Size limits come first and are reported even if the call
      // was cancelled. Cancellation comes before a failed read and the end of the body, because
      // closing the body can cause either one.
      if (status == chatstream::EventStatus::kStreamTooLarge) {
        return ResponsesError(kStreamTooLarge);
      }
      if (status == chatstream::EventStatus::kEventTooLarge) return ResponsesError(kEventTooLarge);
      // An event that was read without trouble is dropped too once a stop has been requested.
      if (stop_.stop_requested()) {
        if (Error err = ctx_.Err()) return err;
      }
      if (status == chatstream::EventStatus::kReadFailed) return ResponsesError(kReadFailed);
      // Reaching the end here means that no completed event came, so the text so far is not a
      // whole answer. An empty body ends the same way.
      if (status == chatstream::EventStatus::kEnd) return gen::runtime::ErrUnexpectedEOF();
      Result<bool> emit = Handle(sse.data, out);
      if (!emit.ok()) return emit.error();
      // When the event was not for the caller, its delta, reasoning for example, may already be in
      // *out, so the slot is emptied before the next event is read.
      if (*emit) return Error();
      *out = gen::TextStreamEvent{};
    }
  }

  // Fills *out from the event in data; answers whether it is one for the caller.
  Result<bool> Handle(std::string_view data, gen::TextStreamEvent* out) {
    // The quick way: an event with a known shape gives its text straight to out->delta. No match
    // is not an error; it just leads to the full decoding below.
    if (const ResponsesEvent* matched = shape_.Match(data, &out->delta)) {
      return HandleDecoded(*matched, out);
    }
    // A new object each time, so no field of an earlier event can show through where this one has
    // none.
    ResponsesEvent decoded;
    if (!DecodeResponsesEvent(data, &decoded)) return ResponsesError(kInvalidEvent);
    // Must come before the delta is moved out on the next line, while decoded still agrees with
    // data.
    shape_.Learn(data, decoded);
    out->delta = std::move(decoded.delta);
    return HandleDecoded(decoded, out);
  }

  // Checks the event, whose delta is already in out->delta (its own delta is not read).
  Result<bool> HandleDecoded(const ResponsesEvent& event, gen::TextStreamEvent* out) {
    const std::string_view type = event.type;  // deltas first: nearly every event is one
    if (type == "response.output_text.delta") {
      // Text before response.created belongs to no known response, so it is refused and not held
      // back.
      if (!identified_) return gen::runtime::ErrUnexpectedEOF();
      // Counts bytes over the whole response, not characters: "中" adds 3. Reaching the limit
      // exactly is allowed. An empty delta is handed out but adds nothing, so a response made of
      // empty deltas still fails in Complete.
      text_bytes_ += static_cast<int64_t>(out->delta.size());
      if (text_bytes_ > chatstream::kMaxTextBytes) return ResponsesError(kTextTooLarge);
      return true;
    }
    if (type == "response.created") {
      // A second created event is refused even with the same id, and a first one needs both an id
      // and a model, as Complete compares both.
      if (identified_ || event.response.id.empty() || event.response.model.empty()) {
        return ResponsesError(kInvalidIdentity);
      }
      // Copied, because the event is gone by the time the response completes.
      response_id_ = event.response.id;
      response_model_ = event.response.model;
      identified_ = true;
      return false;
    }
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      // The same check serves both events: when an item is added its type can already reveal a
      // tool call, and when it is done its parts are filled in.
      PLUVO_TRY(CheckItem(event.item));
      return false;
    }
    if (type == "response.content_part.added" || type == "response.content_part.done") {
      if (event.part.type != "output_text") return ResponsesError(kNoUsableText);
      return false;
    }
    if (type == "response.completed") return Complete(event.response, out);
    if (Ignored(type)) return false;
    if (Failed(type)) return ResponsesError(kIncomplete);
    // An unlisted type stops the stream and is not skipped, so content of an unknown sort cannot
    // go missing from the answer unnoticed. To support a new event, add it to a branch or a list
    // above.
    return ResponsesError(kUnsupportedEvent);
  }

  // Accepts the end of the response or fails; on success the final event has usage at most and no
  // text.
  Result<bool> Complete(const ResponseRecord& response, gen::TextStreamEvent* out) {
    // A missing error field and an explicit null both count as no error. The raw text may have
    // blanks around it, hence the trim. An object such as {"code":"x"} counts as an error even
    // with status "completed".
    const bool error_absent =
        response.error.empty() || strings::TrimSpace(response.error.text()) == "null";
    // A mismatch in any of these is treated like a stream cut short. The text count refuses a
    // completion with no text even when its status is "completed".
    if (!identified_ || text_bytes_ == 0 || response.id != response_id_ ||
        response.model != response_model_ || response.status != "completed" || !error_absent) {
      return gen::runtime::ErrUnexpectedEOF();
    }
    // A tool call may first appear in the final output, so the items are checked again here. A
    // response that lists no output passes.
    for (const OutputItem& item : response.output) PLUVO_TRY(CheckItem(item));
    // Without usage the event's field stays unset, so the caller can tell "not reported" from
    // zero.
    if (response.usage) {
      const ResponseUsage& u = *response.usage;
      if (u.input_tokens < 0 || u.output_tokens < 0 || u.total_tokens < 0 ||
          u.input_tokens_details.cached_tokens < 0 ||
          u.output_tokens_details.reasoning_tokens < 0) {
        return ResponsesError(kInvalidUsage);
      }
      out->usage = gen::Usage{.input_tokens = u.input_tokens,
                              .output_tokens = u.output_tokens,
                              .total_tokens = u.total_tokens,
                              .reasoning_tokens = u.output_tokens_details.reasoning_tokens,
                              .cached_tokens = u.input_tokens_details.cached_tokens};
    }
    // Set after the last check, so a completion that was refused does not turn into a normal end
    // of stream.
    done_ = true;
    // The event's own delta field, if it had one, was put in *out before its type was looked at.
    out->delta.clear();
    out->done = true;
    return true;
  }

  Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<gen::ByteStream> body_;
  // Checked for every event without taking the context's lock; its error once it is set.
  std::stop_token stop_;
  // Reads through a plain pointer to the object in body_, so it must be declared after body_ and
  // thus be destroyed before it.
  chatstream::EventReader events_;
  chatstream::EventTemplate<ResponsesEvent> shape_;
  std::once_flag closed_;
  bool done_ = false;
  // The total so far, used for the size limit and to tell whether there was any text at all.
  int64_t text_bytes_ = 0;
  // Set by the first valid created event and not cleared again; text and completion both depend on
  // it.
  bool identified_ = false;
  std::string response_id_;
  std::string response_model_;
};

}  // namespace

// An empty cancel or body is refused before a stream exists. In that case cancel is not called,
// and the body is destroyed along with the parameter. Otherwise the stream owns both from here on.
Result<std::unique_ptr<gen::TextStream>> NewResponsesStream(const Context& ctx,
                                                            std::function<void()> cancel,
                                                            std::unique_ptr<gen::ByteStream> body) {
  if (!cancel || !body) {
    return Error("text stream requires context, body and model", ErrorKind::kInvalidInput);
  }
  return std::unique_ptr<gen::TextStream>(
      new ResponsesStream(ctx, std::move(cancel), std::move(body)));
}

}  // namespace pluvo::service::providerconnection::compatibletext
