/*
 * Drives the stream reader end to end with hand-written event text. Chunk, Text and the string
 * constants build the wire format piece by piece, and ReadAll plays the joined text through a
 * StringBody and gathers text, events and the first error in an Outcome for the test to compare.
 * Bodies usually open with kRole, which gives the stream its id and model, and close with kStop
 * and kDone. The cancelling tests call New and Recv themselves, since they act during or between
 * receives. The last test reads each body with event templates off and on and expects the same
 * outcome.
 */
#include "packages/providers/protocols/chatstream/chatstream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/providers/protocols/chatstream/event_template.h"

namespace pluvo::providers::protocols::chatstream {
namespace {

// A body handed out a few bytes at a time, so lines and events cross read boundaries.
class StringBody final : public generationengine::ByteStream {
 public:
  explicit StringBody(std::string data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Hands out at most step bytes per read; with the default of 7 even "data: [DONE]" (12 bytes)
    // takes two. Once all is handed out the result is 0, the end of the body.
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

// Blocks in Read until closed, as a connection that sends nothing.
class SilentBody final : public generationengine::ByteStream {
 public:
  Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    // The predicate also covers a Close that came before the wait: closed_ is already true and the
    // read returns at once.
    cv_.wait(lock, [&] { return closed_; });
    return Error("read on closed body");
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The blank line at the end closes the event; without it the next data line would join this one.
std::string Chunk(std::string_view body) {
  return std::string("data: ") + std::string(body) + "\n\n";
}

// Names id and model but brings no text, so it identifies the stream without giving an event.
const std::string kRole = Chunk(
    R"({"id":"c-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant"}}]})");
// The text is pasted into the JSON string as it stands, not escaped, which lets tests send escape
// sequences, raw control bytes and broken UTF-8.
std::string Text(std::string_view text) {
  return Chunk(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}
const std::string kStop = Chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
// The counts 3, 2, 5, 1 and 4 all differ, so a mix-up of two fields would show.
const std::string kUsage = Chunk(
    R"({"id":"c-1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_tokens_details":{"cached_tokens":1},"completion_tokens_details":{"reasoning_tokens":4}}})");
const std::string kDone = "data: [DONE]\n\n";

struct Outcome {
  std::string text;
  std::vector<generationengine::TextStreamEvent> events;
  Error err;  // the first error, or empty after a done event
};

Outcome ReadAll(std::string body, Options options = {.model = "m"}, size_t step = 7) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::unique_ptr<generationengine::TextStream>> stream =
      New(ctx, cancel, std::make_unique<StringBody>(std::move(body), step), std::move(options));
  Outcome out;
  if (!stream.ok()) {
    out.err = stream.error();
    return out;
  }
  // The bound ends the loop if the reader keeps giving events without a done event or an error.
  for (int i = 0; i < 10000; ++i) {
    Result<generationengine::TextStreamEvent> event = (*stream)->Recv();
    if (!event.ok()) {
      out.err = event.error();
      break;
    }
    out.text += event->delta;
    out.events.push_back(*event);
    if (event->done) {
      // Every later receive is the end of the stream.
      Result<generationengine::TextStreamEvent> after = (*stream)->Recv();
      EXPECT_TRUE(!after.ok() && Is(after.error(), generationengine::runtime::ErrEndOfStream()));
      break;
    }
  }
  (void)(*stream)->Close();
  return out;
}

TEST(ChatStreamTest, NormalStreamGivesDeltasThenUsageThenDone) {
  Outcome out = ReadAll(kRole + Text("Hel") + Text("lo") + kStop + kUsage + kDone);
  PLUVO_ASSERT_OK(out.err);
  // The role and stop chunks carry neither text nor usage and give no event. That leaves two
  // deltas, the usage and the closing event, which repeats the usage.
  ASSERT_EQ(out.events.size(), 4u);
  EXPECT_EQ(out.events[0].delta, "Hel");
  EXPECT_EQ(out.events[1].delta, "lo");
  const generationengine::Usage want{.input_tokens = 3,
                                     .output_tokens = 2,
                                     .total_tokens = 5,
                                     .reasoning_tokens = 4,
                                     .cached_tokens = 1};
  EXPECT_EQ(out.events[2].usage, want);
  EXPECT_FALSE(out.events[2].done);
  EXPECT_TRUE(out.events[3].done);
  EXPECT_EQ(out.events[3].usage, want);
  EXPECT_EQ(out.text, "Hello");
}

TEST(ChatStreamTest, FramingJoinsDataLinesAndHonoursTheErrorMark) {
  // Two data lines, one with a blank after the colon: "a\nb" is not JSON, so the joined
  // text reaches the chunk decoder, whose refusal proves the join happened.
  Outcome joined = ReadAll("data: {\"id\":\"c-1\",\r\ndata:\"model\":\"m\"}\r\n\r\n" + Text("x") +
                           kStop + kDone);
  // The line feed that joins the two data lines falls between JSON tokens, so the result decodes
  // as one chunk with id c-1 and model m. The first line taken alone would have failed as
  // incomplete JSON.
  PLUVO_ASSERT_OK(joined.err);
  EXPECT_EQ(joined.text, "x");

  // The error mark wins over the end marker, so this is a provider error and not an early end.
  Outcome error_done = ReadAll(kRole + "event: error\ndata: [DONE]\n\n");
  EXPECT_EQ(error_done.err.Message(), "文本生成服务返回错误");

  // A blank line before any data resets the mark.
  Outcome reset = ReadAll(kRole + "event: error\n\n" + Text("ok") + kStop + kDone);
  PLUVO_ASSERT_OK(reset.err);
  EXPECT_EQ(reset.text, "ok");

  // Comments, ids and unknown fields are ignored.
  Outcome ignored = ReadAll(": ping\nid: 3\nretry: 10\n" + kRole + Text("y") + kStop + kDone);
  PLUVO_ASSERT_OK(ignored.err);

  Options custom{.model = "m", .error = [](std::string_view raw) {
                   return Error("upstream: " + std::string(raw));
                 }};
  // The error function gets the value of the "error" field, not the whole chunk.
  Outcome mapped = ReadAll(kRole + Chunk(R"({"error":{"message":"no"}})"), custom);
  EXPECT_EQ(mapped.err.Message(), R"(upstream: {"message":"no"})");
}

TEST(ChatStreamTest, EndingsWithoutAFinishAreUnexpected) {
  Outcome done_early = ReadAll(kRole + Text("a") + kDone);
  EXPECT_TRUE(Is(done_early.err, generationengine::runtime::ErrUnexpectedEOF()))
      << done_early.err.Message();
  EXPECT_EQ(done_early.text, "a");  // delivered deltas stay; the caller sees the error

  Outcome cut = ReadAll(kRole + Text("a"));
  EXPECT_TRUE(Is(cut.err, generationengine::runtime::ErrUnexpectedEOF()));

  // By default a finish reason is not enough: without "[DONE]" the end of the body is unexpected.
  Outcome no_marker = ReadAll(kRole + Text("a") + kStop);
  EXPECT_TRUE(Is(no_marker.err, generationengine::runtime::ErrUnexpectedEOF()));

  // allow_finish_eof drops the need for the end marker, not for the finish reason.
  Outcome allowed = ReadAll(kRole + Text("a") + kStop, {.model = "m", .allow_finish_eof = true});
  PLUVO_ASSERT_OK(allowed.err);
  ASSERT_FALSE(allowed.events.empty());
  EXPECT_TRUE(allowed.events.back().done);
}

TEST(ChatStreamTest, RefusesWhatIsNotOnePlainAnswer) {
  // Leaves the model out, so the model check passes and the changed id is what fails.
  const std::string other_id =
      Chunk(R"({"id":"c-2","choices":[{"index":0,"delta":{"content":"x"}}]})");
  // Cases about a first chunk's id, model or object leave kRole out; the others start with it, so
  // that the stream is identified before the tested rule is met. The long id has 513 characters,
  // one over the limit. The long line has 6 + 1048571 = 1048577 bytes, one over 1 MiB, and shows
  // as a read failure. The long event has two lines of 600006 bytes, each allowed, whose joined
  // data is too large.
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"no id", Chunk(R"({"model":"m","choices":[]})"), "文本响应身份缺失"},
      {"dotted id", Chunk(R"({"id":"c.1","model":"m","choices":[]})"), "文本响应身份缺失"},
      {"blank in id", Chunk(R"({"id":"c 1","model":"m","choices":[]})"), "文本响应身份缺失"},
      {"long id", Chunk(R"({"id":")" + std::string(513, 'a') + R"(","model":"m"})"),
       "文本响应身份缺失"},
      {"no model", Chunk(R"({"id":"c-1","choices":[]})"), "文本响应身份缺失"},
      {"other model", Chunk(R"({"id":"c-1","model":"n"})"), "文本模型或响应类型不匹配"},
      {"other object", Chunk(R"({"id":"c-1","model":"m","object":"chat.completion"})"),
       "文本模型或响应类型不匹配"},
      {"id changes", kRole + other_id, "文本响应身份发生变化"},
      {"two choices",
       kRole + Chunk(R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{}}]})"),
       "文本返回了多个候选结果"},
      {"tool call",
       kRole + Chunk(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"t"}]}}]})"),
       "返回未支持的文本事件"},
      {"refusal", kRole + Chunk(R"({"choices":[{"index":0,"delta":{"refusal":"no"}}]})"),
       "返回未支持的文本事件"},
      {"function call",
       kRole + Chunk(R"({"choices":[{"index":0,"delta":{"function_call":{"name":"f"}}}]})"),
       "返回未支持的文本事件"},
      {"index 1", kRole + Chunk(R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"),
       "返回未支持的文本事件"},
      {"tool finish",
       kRole + Chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
       "文本未正常结束，请核对供应商记录"},
      {"text after stop", kRole + kStop + Text("more"), "在结束后继续返回文本"},
      {"second finish", kRole + kStop + kStop, "在结束后继续返回文本"},
      {"usage as text", kRole + Chunk(R"({"choices":[],"usage":"5"})"), "文本用量格式无效"},
      {"negative usage", kRole + Chunk(R"({"choices":[],"usage":{"prompt_tokens":-1}})"),
       "文本用量无效"},
      {"not json", kRole + Chunk("{nope"), "文本事件格式无效"},
      {"invalid utf-8", kRole + Chunk("{\"id\":\"\xff\"}"), "文本事件格式无效"},
      {"error payload", kRole + Chunk(R"({"error":{"message":"x"}})"), "文本生成服务返回错误"},
      {"line over 1 MiB", kRole + "data: " + std::string((1 << 20) - 5, 'a') + "\n\n",
       "文本流读取失败"},
      {"event over 1 MiB",
       kRole + "data: " + std::string(600000, 'a') + "\ndata: " + std::string(600000, 'a') + "\n\n",
       "文本事件超过大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = ReadAll(c.body);
    EXPECT_EQ(out.err.Message(), c.want);
  }

  // Later chunks may leave the identity out; one that repeats it passes.
  Outcome same = ReadAll(
      kRole + Chunk(R"({"id":"c-1","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]})") +
      kStop + kDone);
  PLUVO_EXPECT_OK(same.err);

  // The name m-2024 differs from the requested m and would be refused without match_model.
  Options any_model{.model = "m",
                    .match_model = [](std::string_view name) { return !name.empty(); }};
  Outcome matched =
      ReadAll(Chunk(R"({"id":"c-1","model":"m-2024","choices":[]})") + Text("x") + kStop + kDone,
              any_model);
  PLUVO_EXPECT_OK(matched.err);
}

TEST(ChatStreamTest, SizeLimitsFailRatherThanTruncate) {
  // A line of exactly 1 MiB passes the line reader; one byte more fails it.
  const std::string at_limit = "data: " + std::string((1 << 20) - 6, ' ') + "\n\n";
  Outcome fits = ReadAll(kRole + at_limit);
  EXPECT_EQ(fits.err.Message(), "文本事件格式无效");  // read whole, then refused as JSON
  const std::string over = "data: " + std::string((1 << 20) - 5, ' ') + "\n\n";
  EXPECT_EQ(ReadAll(kRole + over).err.Message(), "文本流读取失败");

  // 8 MiB of text passes exactly; one byte more fails.
  std::string body = kRole;
  // 16 pieces of 524288 bytes make 8 MiB. At half a MiB each, a piece and the JSON around it stay
  // under the line limit.
  const std::string piece(1 << 19, 'x');
  for (int i = 0; i < 16; ++i) body += Text(piece);
  Outcome exact = ReadAll(body + kStop + kDone);
  PLUVO_ASSERT_OK(exact.err);
  EXPECT_EQ(exact.text.size(), size_t{8} << 20);
  EXPECT_EQ(ReadAll(body + Text("y") + kStop + kDone).err.Message(), "文本结果超过大小限制");

  // The whole stream is bounded too, even when it is only comments.
  std::string chatter = kRole;
  // Each line has 2 + 524288 + 1 = 524291 bytes, so 128 of them already pass 64 MiB (67108864). No
  // event comes out of them, which shows that the limit counts bytes read and not event data.
  const std::string comment = ": " + std::string(1 << 19, 'c') + "\n";
  for (int i = 0; i < 130; ++i) chatter += comment;
  EXPECT_EQ(ReadAll(chatter).err.Message(), "文本流超过大小限制");
}

TEST(ChatStreamTest, NewNeedsBodyCancelAndModel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(New(ctx, cancel, nullptr, {.model = "m"}).ok());
  EXPECT_FALSE(New(ctx, nullptr, std::make_unique<StringBody>(""), {.model = "m"}).ok());
  // The model check trims, so a single blank counts as missing.
  Result<std::unique_ptr<generationengine::TextStream>> blank =
      New(ctx, cancel, std::make_unique<StringBody>(""), {.model = " "});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "text stream requires context, body and model");
}

TEST(ChatStreamTest, CloseFromAnotherThreadEndsABlockedReceive) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto body = std::make_unique<SilentBody>();
  Result<std::unique_ptr<generationengine::TextStream>> stream =
      New(ctx, cancel, std::move(body), {.model = "m"});
  PLUVO_ASSERT_OK(stream);
  // Declared after the stream, so the thread is joined before the stream goes away, also when an
  // assertion returns early.
  std::jthread closer([&] {
    // The pause gives Recv time to block. Should Close come first, the read returns at once and
    // the outcome is the same.
    ctx.WaitFor(std::chrono::milliseconds(20));
    (void)(*stream)->Close();
  });
  Result<generationengine::TextStreamEvent> event = (*stream)->Recv();
  ASSERT_FALSE(event.ok());
  // SilentBody answers with an error of its own; the caller sees the cancellation because Close
  // cancels first and the context is looked at before a failed read.
  EXPECT_TRUE(Is(event.error(), ErrCanceled())) << event.error().Message();
}

// The extra check runs on every chunk's raw JSON, repeated deltas included.
TEST(ChatStreamTest, ExtraCheckSeesEveryChunk) {
  for (size_t step : {size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(step);
    std::vector<std::string> seen;
    // The three texts share one shape, which without this function would take the short way past
    // the full checks.
    Options options{.model = "m", .validate_event = [&](std::string_view raw) {
                      seen.emplace_back(raw);
                      return raw.find("bad") != std::string_view::npos ? Error("refused") : Error();
                    }};
    Outcome passed =
        ReadAll(kRole + Text("a") + Text("b") + Text("c") + kStop + kDone, options, step);
    PLUVO_ASSERT_OK(passed.err);
    EXPECT_EQ(passed.text, "abc");
    // One role chunk, three texts and the stop chunk. Counted before the second run, which appends
    // to the same list.
    EXPECT_EQ(seen.size(), 5u);  // not the end marker
    Outcome refused =
        ReadAll(kRole + Text("a") + Text("b") + Text("bad") + kStop + kDone, options, step);
    EXPECT_EQ(refused.err.Message(), "refused");
    EXPECT_EQ(refused.text, "ab");
  }
}

// A context that ends between events ends the stream at the next receive, with the
// context's error, although the next events are already buffered.
TEST(ChatStreamTest, AnEndedContextStopsTheNextReceive) {
  const std::string body = kRole + Text("a") + Text("b") + Text("c") + kStop + kDone;
  auto [parent, end_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  // A step as long as the body offers all of it to the first read, so later events need no further
  // data when the parent ends.
  Result<std::unique_ptr<generationengine::TextStream>> stream =
      New(ctx, cancel, std::make_unique<StringBody>(body, body.size()), {.model = "m"});
  PLUVO_ASSERT_OK(stream);
  Result<generationengine::TextStreamEvent> first = (*stream)->Recv();
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->delta, "a");
  // Ends ctx through its parent, without the stream's own cancel being called.
  end_parent();
  Result<generationengine::TextStreamEvent> next = (*stream)->Recv();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(Is(next.error(), ErrCanceled())) << next.error().Message();

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  Result<std::unique_ptr<generationengine::TextStream>> late =
      New(timed, cancel_timed, std::make_unique<StringBody>(body, body.size()), {.model = "m"});
  PLUVO_ASSERT_OK(late);
  // New does not look at the context, so the stream is made even if the millisecond has already
  // passed; the expiry shows at the first Recv.
  timed.Wait();
  Result<generationengine::TextStreamEvent> expired = (*late)->Recv();
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(Is(expired.error(), ErrDeadlineExceeded())) << expired.error().Message();
}

// Streams read with the repeated-shape fast path and with every event decoded in full give
// the same events and the same first error, whether events cross reads or all of the body
// is read at once (each event then taken from the line buffer in place).
TEST(ChatStreamTest, RepeatedShapesReadTheSameAsFullDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  // Stops inside the open content string; each use adds the text and the closing quote and
  // brackets.
  const std::string identified = R"({"id":"c-1","model":"m","choices":[{"index":0,"delta":{"content":")";
  // Many of these aim at a shortcut that compares what surrounds the text. In "quote hides a
  // field" the chunk begins and ends like a Text chunk, but an unescaped quote closes the string
  // early and leaves data after the first object, so it must fail. In "text is a key" and "text is
  // the model" the text equals another string of the chunk and must not be mistaken for it.
  // "finish in the suffix" delivers b with its stop and then refuses c.
  const std::vector<Case> cases = {
      {"plain", kRole + Text("Hel") + Text("lo") + Text("abc") + kStop + kUsage + kDone, false},
      {"escaped", kRole + Text("a") + Text(R"(\"q\")") + Text(R"(\n\\)") + Text("b") + kStop + kDone,
       false},
      {"unicode", kRole + Text("a") + Text("é") + Text("中文") + Text(R"(\u00e9)") + kStop + kDone,
       false},
      {"invalid utf-8", kRole + Text("a") + Text("b") + Text("\xc3") + kStop + kDone, true},
      {"control byte", kRole + Text("a") + Text("b") + Text("\t") + kStop + kDone, true},
      {"changed prefix",
       kRole + Text("a") + Text("b") + Chunk(R"({"choices":[{"index":1,"delta":{"content":"c"}}]})"),
       true},
      {"field moved",
       kRole + Text("a") + Chunk(R"({"choices":[{"delta":{"content":"b"},"index":0}]})") +
           Text("c") + kStop + kDone,
       false},
      {"finish in the suffix",
       kRole + Text("a") +
           Chunk(R"({"choices":[{"index":0,"delta":{"content":"b"},"finish_reason":"stop"}]})") +
           Text("c") + kDone,
       true},
      {"text after stop", kRole + Text("a") + Text("b") + kStop + Text("c") + kDone, true},
      {"text is a key", kRole + Text("content") + Text("content") + Text("role") + kStop + kDone,
       false},
      {"text is the model",
       kRole + Chunk(identified + R"(m"}}]})") + Chunk(identified + R"(x"}}]})") +
           Chunk(R"({"id":"c-2","model":"m","choices":[{"index":0,"delta":{"content":"y"}}]})"),
       true},
      {"empty texts", kRole + Text("") + Text("") + Text("x") + kStop + kDone, false},
      {"quote hides a field",
       kRole + Text("a") + Text("b") +
           Chunk(R"({"choices":[{"index":0,"delta":{"content":"a"}}]},"x":"y"}}]})") + kStop + kDone,
       true},
      {"broken json",
       kRole + Text("a") + Chunk(R"({"choices":[{"index":0,"delta":{"content":"a"}}])") + kStop +
           kDone,
       true},
      {"usage in every chunk",
       kRole +
           Chunk(R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":1}})") +
           Chunk(R"({"choices":[{"index":0,"delta":{"content":"b"}}],"usage":{"prompt_tokens":1}})") +
           kStop + kDone,
       false},
  };
  // Turns templates back on however the test is left, as the switch is set by a plain function and
  // not per stream.
  struct Restore {
    ~Restore() { SetEventTemplatesEnabled(true); }
  } restore;
  for (const Case& c : cases) {
    SetEventTemplatesEnabled(false);
    const Outcome full = ReadAll(c.body);
    SetEventTemplatesEnabled(true);
    for (size_t step : {size_t{7}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const Outcome fast = ReadAll(c.body, {.model = "m"}, step);
      // Checks the reference run as well, since two runs that go wrong alike would otherwise agree
      // unnoticed.
      EXPECT_EQ(static_cast<bool>(full.err), c.fails) << full.err.Message();
      EXPECT_EQ(fast.err.Message(), full.err.Message());
      // Stops here on a difference, because the loop below indexes both lists by the length of
      // one.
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
}  // namespace pluvo::providers::protocols::chatstream
