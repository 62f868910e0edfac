/*
 * Feeds hand-written event streams to the Responses reader through an in-memory body and compares
 * the events and the first error that come out. ReadResponses does the work for each test: it
 * opens a stream on a ResponsesBody, calls Recv until the final event or an error, and collects
 * what it got. The body returns small pieces, so lines and events are split across reads. The last
 * test also switches a global setting for the event templates, which it has to put back.
 */
#include "services/server/internal/service/providerconnection/compatibletext/responses_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/providers/protocols/chatstream/event_template.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

// A byte stream over a string. It gives at most step bytes per read; the default of 11 is shorter
// than the events used here, so the reader has to join pieces.
class ResponsesBody final : public gen::ByteStream {
 public:
  explicit ResponsesBody(std::string data, size_t step = 11)
      : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // The smallest of the room in the buffer, the step and what is left. With 25 bytes and a step
    // of 11 the reads give 11, 11, 3 and then 0, which marks the end. A step of 0 would look like
    // an empty body.
    const size_t n = std::min({size, step_, data_.size() - at_});
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
};

// The blank line ends the event. The JSON is used as given, so broken JSON can be sent as well.
std::string Event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The id "resp_1" and model "m" are the identity that Completed repeats; changing them in one
// place makes every normal sequence fail.
const std::string kCreated =
    "event: response.created\n" +
    Event(
        R"({"type":"response.created","response":{"id":"resp_1","model":"m","status":"in_progress"}})");
// The item is announced with empty content, which must be accepted before any text has come.
const std::string kMessageItem =
    Event(R"({"type":"response.output_item.added","item":{"type":"message","content":[]}})");
const std::string kTextPart =
    Event(R"({"type":"response.content_part.added","part":{"type":"output_text","text":""}})");
// The text is not escaped, which the tests rely on: they pass JSON escapes and even a broken UTF-8
// byte through it.
std::string Delta(std::string_view text) {
  return Event(R"({"type":"response.output_text.delta","delta":")" + std::string(text) + R"("})");
}
// Adds fields after the matching id and model. A comma already stands before them, so fields must
// not be empty.
std::string Completed(std::string_view fields) {
  return Event(R"({"type":"response.completed","response":{"id":"resp_1","model":"m",)" +
               std::string(fields) + "}}");
}
// Has no input_tokens_details, so the cached count in the result has to come out as zero. 4 + 2 =
// 6.
const std::string kCompleted = Completed(
    R"("status":"completed","usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6,"output_tokens_details":{"reasoning_tokens":1}})");

// Holds all that was read up to the end. Text and events from before a failure are kept, and err
// stays empty when the stream finished normally.
struct ResponsesRead {
  std::string text;
  std::vector<gen::TextStreamEvent> events;
  Error err;
};

// The step is passed to the body, so the same stream can be read in other pieces.
ResponsesRead ReadResponses(std::string body, size_t step = 11) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::unique_ptr<gen::TextStream>> stream =
      NewResponsesStream(ctx, cancel, std::make_unique<ResponsesBody>(std::move(body), step));
  ResponsesRead out;
  if (!stream.ok()) {
    out.err = stream.error();
    return out;
  }
  while (true) {
    // Ends at the first error or at the final event. The reader gives one or the other for any
    // finite body, as running out of data is an error too.
    Result<gen::TextStreamEvent> event = (*stream)->Recv();
    if (!event.ok()) {
      out.err = event.error();
      break;
    }
    out.text += event->delta;
    out.events.push_back(*event);
    if (event->done) {
      // Each stream that finishes is read once more, so every test using this helper also checks
      // that the final event is followed by the end-of-stream error.
      Result<gen::TextStreamEvent> after = (*stream)->Recv();
      EXPECT_TRUE(!after.ok() && Is(after.error(), gen::runtime::ErrEndOfStream()));
      break;
    }
  }
  (void)(*stream)->Close();
  return out;
}

TEST(ResponsesStreamTest, NormalSequenceGivesDeltasThenDoneWithUsage) {
  // Reasoning events carry a delta field like text events do, so this part would spoil the answer
  // if the reader went by the field and not by the type.
  const std::string reasoning =
      Event(R"({"type":"response.output_item.added","item":{"type":"reasoning"}})") +
      Event(R"({"type":"response.reasoning_text.delta","delta":"secret thought"})") +
      Event(R"({"type":"response.reasoning_summary_part.added"})") +
      Event(R"({"type":"response.reasoning_summary_text.delta","delta":"summary"})") +
      Event(R"({"type":"response.reasoning_summary_text.done"})");
  ResponsesRead out = ReadResponses(
      kCreated + Event(R"({"type":"response.in_progress"})") + reasoning + kMessageItem +
      kTextPart + Delta("Hel") + Delta("lo") + Event(R"({"type":"response.output_text.done"})") +
      Event(R"({"type":"response.content_part.done","part":{"type":"output_text"}})") +
      Event(
          R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"Hello"}]}})") +
      kCompleted);
  PLUVO_ASSERT_OK(out.err);
  // "Hel", "lo" and the final event. The other events in the sequence must not reach the caller,
  // not even as empty ones.
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(out.text, "Hello");  // reasoning text is never handed out
  EXPECT_TRUE(out.events[2].done);
  EXPECT_EQ(out.events[2].delta, "");
  EXPECT_EQ(out.events[2].usage,
            (gen::Usage{
                .input_tokens = 4, .output_tokens = 2, .total_tokens = 6, .reasoning_tokens = 1}));
  // A response may complete without usage; the field then has to be unset and not filled with
  // zeros.
  ResponsesRead no_usage =
      ReadResponses(kCreated + Delta("x") + Completed(R"("status":"completed")"));
  PLUVO_ASSERT_OK(no_usage.err);
  EXPECT_FALSE(no_usage.events.back().usage.has_value());
}

TEST(ResponsesStreamTest, RefusesWhatIsNotAFinishedPlainAnswer) {
  const std::string unexpected = "unexpected EOF";
  // Each body breaks one rule of a finished plain answer, and want is the exact message. A
  // completion that does not fit ends as an unexpected EOF, while tools, refusals and unknown
  // events have their own messages. For the sizes, one line has 6 + 1048571 = 1048577 bytes, one
  // over 1 MiB. The other case has two lines of 600006 bytes, each short enough, whose joined data
  // exceeds 1 MiB.
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"completed incomplete", kCreated + Delta("x") + Completed(R"("status":"incomplete")"),
       unexpected},
      {"other response id",
       kCreated + Delta("x") +
           Event(
               R"({"type":"response.completed","response":{"id":"resp_2","model":"m","status":"completed"}})"),
       unexpected},
      {"other model",
       kCreated + Delta("x") +
           Event(
               R"({"type":"response.completed","response":{"id":"resp_1","model":"n","status":"completed"}})"),
       unexpected},
      {"completed with error",
       kCreated + Delta("x") + Completed(R"("status":"completed","error":{"code":"x"})"),
       unexpected},
      {"no text", kCreated + kMessageItem + kCompleted, unexpected},
      {"delta before created", Delta("x") + kCreated + kCompleted, unexpected},
      {"ends after delta", kCreated + Delta("x"), unexpected},
      {"empty body", "", unexpected},
      {"function call item",
       kCreated + Event(R"({"type":"response.output_item.added","item":{"type":"function_call"}})"),
       "文本能力不执行工具 / Text capability does not execute tools"},
      {"tool in final output",
       kCreated + Delta("x") +
           Completed(R"("status":"completed","output":[{"type":"web_search_call"}])"),
       "文本能力不执行工具 / Text capability does not execute tools"},
      {"refusal part",
       kCreated + Event(R"({"type":"response.content_part.added","part":{"type":"refusal"}})"),
       "模型未返回可用文本 / Model did not return usable text"},
      {"message with refusal",
       kCreated +
           Event(
               R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"refusal"}]}})"),
       "模型未返回可用文本 / Model did not return usable text"},
      {"annotation event", kCreated + Event(R"({"type":"response.output_text.annotation.added"})"),
       "不支持的文本事件 / Unsupported text event"},
      {"done marker", kCreated + Delta("x") + "data: [DONE]\n\n",
       "文本事件无效 / Invalid text event"},
      {"second created", kCreated + kCreated, "文本响应身份无效 / Invalid text response identity"},
      {"created without model", Event(R"({"type":"response.created","response":{"id":"resp_1"}})"),
       "文本响应身份无效 / Invalid text response identity"},
      {"failed", kCreated + Delta("x") + Event(R"({"type":"response.failed"})"),
       "文本生成未完成，请核对供应商记录 / Text generation did not complete; check the provider "
       "record"},
      {"refusal delta", kCreated + Event(R"({"type":"response.refusal.delta","delta":"no"})"),
       "文本生成未完成，请核对供应商记录 / Text generation did not complete; check the provider "
       "record"},
      {"error event", kCreated + Event(R"({"type":"error","message":"detail"})"),
       "文本生成未完成，请核对供应商记录 / Text generation did not complete; check the provider "
       "record"},
      {"negative usage",
       kCreated + Delta("x") + Completed(R"("status":"completed","usage":{"input_tokens":-1})"),
       "文本用量无效 / Invalid text usage"},
      {"line over 1 MiB", kCreated + "data: " + std::string((1 << 20) - 5, 'a') + "\n\n",
       "文本流读取失败 / Failed to read text stream"},
      {"event over 1 MiB",
       kCreated + "data: " + std::string(600000, 'a') + "\ndata: " + std::string(600000, 'a') +
           "\n\n",
       "文本事件过大 / Text event is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesRead out = ReadResponses(c.body);
    // Just the error is compared here; deltas handed out before it do not matter to these cases.
    EXPECT_EQ(out.err.Message(), c.want);
  }
}

TEST(ResponsesStreamTest, TextAndStreamLimits) {
  std::string body = kCreated;
  // Half a MiB, so that one delta with its JSON around it stays under the 1 MiB line limit and
  // just the total text can be too large.
  const std::string piece(1 << 19, 'x');
  // 16 x 524288 = 8388608 bytes, exactly 8 MiB. That much is accepted, and the single "y" added
  // below takes it over the limit.
  for (int i = 0; i < 16; ++i) body += Delta(piece);
  ResponsesRead exact = ReadResponses(body + kCompleted);
  PLUVO_ASSERT_OK(exact.err);
  EXPECT_EQ(exact.text.size(), size_t{8} << 20);
  EXPECT_EQ(ReadResponses(body + Delta("y") + kCompleted).err.Message(),
            "生成文本过大 / Generated text is too large");

  std::string chatter = kCreated;
  // A line that starts with a colon is a comment in server-sent events and produces no event. It
  // still has to count toward the size of the stream, or an upstream could keep the reader busy
  // without end.
  const std::string comment = ": " + std::string(1 << 19, 'c') + "\n";
  // 130 lines of 524291 bytes come to a little over 65 MiB, while each line stays within the line
  // limit.
  for (int i = 0; i < 130; ++i) chatter += comment;
  EXPECT_EQ(ReadResponses(chatter).err.Message(), "文本流过大 / Text stream is too large");
}

// Streams read with the repeated-shape fast path and with every event decoded in full give
// the same events and the same first error, whether events cross reads or all of the body
// is read at once (each event then taken from the line buffer in place).
TEST(ResponsesStreamTest, RepeatedShapesReadTheSameAsFullDecoding) {
  namespace chatstream = ::pluvo::providers::protocols::chatstream;
  // The fails flag says whether full decoding should end in an error, so a case cannot pass by
  // having both ways fail when they should succeed.
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  // The usual opening, left out by the case that sends text before the identity.
  const std::string head = kCreated + kMessageItem + kTextPart;
  // In most cases the first delta gives the template a shape to learn and a later event departs
  // from it: an extra field, another order of fields, another type or an invalid byte. In "text is
  // the type" the text equals names from the JSON around it, which would mislead a search for
  // those names.
  const std::vector<Case> cases = {
      {"plain", head + Delta("a") + Delta("b") + Delta("cd") + kCompleted, false},
      {"escaped and unicode",
       head + Delta("a") + Delta(R"(\"x\")") + Delta("é") + Delta(R"(\ud83d\ude00)") +
           Delta("中文") + kCompleted,
       false},
      {"invalid utf-8", head + Delta("a") + Delta("b") + Delta("\xc3") + kCompleted, true},
      {"before the identity", Delta("a") + Delta("b") + kCreated + kCompleted, true},
      {"changed prefix",
       head + Delta("a") + Event(R"({"type":"response.refusal.delta","delta":"x"})") + kCompleted,
       true},
      {"changed suffix",
       head + Delta("a") +
           Event(R"({"type":"response.output_text.delta","delta":"b","item_id":"i"})") +
           Delta("c") + kCompleted,
       false},
      {"field moved",
       head + Delta("a") + Event(R"({"delta":"b","type":"response.output_text.delta"})") +
           Delta("c") + kCompleted,
       false},
      {"text is the type",
       head + Delta("response.output_text.delta") + Delta("type") + Delta("delta") + kCompleted,
       false},
      {"reasoning between texts",
       head + Event(R"({"type":"response.reasoning_text.delta","delta":"r"})") + Delta("a") +
           Event(R"({"type":"response.reasoning_text.delta","delta":"s"})") + Delta("b") +
           kCompleted,
       false},
      {"empty deltas only", head + Delta("") + Delta("") + kCompleted, true},
      {"unfinished", head + Delta("a") + Delta("b") + Completed(R"("status":"incomplete")"), true},
  };
  // The switch is shared by the whole process, and an ASSERT below returns from the test early.
  // Turning it back on in a destructor covers that way out too.
  struct Restore {
    ~Restore() { chatstream::SetEventTemplatesEnabled(true); }
  } restore;
  for (const Case& c : cases) {
    // Full decoding sets the expected result. The templates must be off for this read and on again
    // before the reads compared with it.
    chatstream::SetEventTemplatesEnabled(false);
    const ResponsesRead full = ReadResponses(c.body);
    chatstream::SetEventTemplatesEnabled(true);
    // With step 11 the events are spread over several reads; with the size of the body, the step
    // no longer limits a read.
    for (size_t step : {size_t{11}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const ResponsesRead fast = ReadResponses(c.body, step);
      // Checks the reference read itself first, since two equal results prove nothing if both are
      // wrong.
      EXPECT_EQ(static_cast<bool>(full.err), c.fails) << full.err.Message();
      EXPECT_EQ(fast.err.Message(), full.err.Message());
      // Stops the test on a difference, as the loop below uses the same index for both lists.
      ASSERT_EQ(fast.events.size(), full.events.size());
      for (size_t i = 0; i < full.events.size(); ++i) {
        EXPECT_EQ(fast.events[i].delta, full.events[i].delta) << i;
        EXPECT_EQ(fast.events[i].usage, full.events[i].usage) << i;
        EXPECT_EQ(fast.events[i].done, full.events[i].done) << i;
      }
    }
  }
}

}  // namespace
}  // namespace pluvo::service::providerconnection::compatibletext
