// An 8 MiB answer in 10-byte deltas through the chat-completions reader and the Responses
// reader, each against a bare line split of the same bytes in the same run. The bodies are
// produced as they are read, so the peak resident size shows what the readers hold: their
// line buffer, bounded by the 1 MiB line limit, not the 50 MiB streams.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/providers/protocols/chatstream/chatstream.h"
#include "services/server/internal/service/providerconnection/compatibletext/responses_stream.h"

namespace {

namespace gen = pluvo::generationengine;
namespace chatstream = pluvo::providers::protocols::chatstream;

// Drains generated event streams in pairs: once through a protocol reader, once through a plain
// newline count that serves as the floor. A Shape supplies one protocol's framing, GeneratedBody
// turns it into bytes on demand, and BareLineSplit or ReadStream consumes a new body in each
// iteration. Making the bytes is timed on both sides of a pair, so the gap between them comes from
// the reader. The text is 8,388,608 bytes, which gives 838,861 deltas, the last of 8 bytes.
constexpr size_t kTextBytes = size_t{8} << 20;
constexpr size_t kDeltaBytes = 10;

// The head and tail go out once; prefix, text and suffix repeat for each delta. Each piece that
// ends an event must close with a blank line, or two events would run together.
struct Shape {
  std::string head;
  std::string delta_prefix;
  std::string delta_suffix;
  std::string tail;
};

const Shape& Chat() {
  static const Shape shape{
      R"(data: {"id":"chat-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
      "\n\n",
      R"(data: {"choices":[{"index":0,"delta":{"content":")", "\"}}]}\n\n",
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n"};
  return shape;
}

const Shape& Responses() {
  static const Shape shape{
      R"(data: {"type":"response.created","response":{"id":"resp_1","model":"m"}})"
      "\n\n",
      R"(data: {"type":"response.output_text.delta","delta":")", "\"}\n\n",
      R"(data: {"type":"response.completed","response":{"id":"resp_1","model":"m","status":"completed"}})"
      "\n\n"};
  return shape;
}

// The stream's bytes, made in 64 KiB reads as a socket would hand them over.
class GeneratedBody final : public gen::ByteStream {
 public:
  // Keeps a reference, so the shape must outlive the body; Chat() and Responses() return function
  // statics for that reason.
  explicit GeneratedBody(const Shape& shape) : shape_(shape) { pending_ = shape.head; }
  // Refills until the request can be met in full, so a short count comes only at the end of the
  // stream, and 0 for a non-empty buffer means it is drained. A chat delta takes 66 bytes, 16,896
  // per refill, so a first 64 KiB read needs four refills.
  pluvo::Result<size_t> Read(char* buffer, size_t size) override {
    while (pending_.size() - taken_ < size && !ended_) Refill();
    const size_t n = std::min(size, pending_.size() - taken_);
    std::memcpy(buffer, pending_.data() + taken_, n);
    taken_ += n;
    return n;
  }
  pluvo::Error Close() override { return pluvo::Error(); }

 private:
  void Refill() {
    // Dropping the bytes already handed out keeps pending_ small; taken_ indexes into it and has
    // to be reset with it.
    pending_.erase(0, taken_);
    taken_ = 0;
    for (int i = 0; i < 256 && sent_ < kTextBytes; ++i) {
      const size_t size = std::min(kDeltaBytes, kTextBytes - sent_);  // the last one is shorter
      pending_ += shape_.delta_prefix;
      // The letter changes with each delta, a to z and round again, and needs no JSON escaping.
      pending_.append(size, static_cast<char>('a' + (sent_ / kDeltaBytes) % 26));
      pending_ += shape_.delta_suffix;
      sent_ += size;
    }
    if (sent_ >= kTextBytes) {
      pending_ += shape_.tail;
      // Stops Read from refilling again, which would append a second tail.
      ended_ = true;
    }
  }

  const Shape& shape_;
  std::string pending_;
  size_t taken_ = 0;
  // Counts text only, without the framing around it.
  size_t sent_ = 0;
  bool ended_ = false;
};

void ReportPeak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark of the whole process, so a benchmark
  // also reports any higher peak left by those run before it.
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BareLineSplit(benchmark::State& state, const Shape& shape) {
  std::string buffer(65536, '\0');
  for (auto _ : state) {
    GeneratedBody body(shape);
    size_t lines = 0;
    while (true) {
      pluvo::Result<size_t> n = body.Read(buffer.data(), buffer.size());
      if (!n.ok() || *n == 0) break;
      const char* at = buffer.data();
      const char* end = at + *n;
      // A line that spans two reads is counted once, at its newline, so nothing is carried over
      // between reads.
      while ((at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr) {
        ++lines;
        ++at;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  ReportPeak(state);
}

template <typename Open>
void ReadStream(benchmark::State& state, const Shape& shape, Open open) {
  for (auto _ : state) {
    auto [ctx, cancel] = pluvo::WithCancel(pluvo::Context::Background());
    pluvo::Result<std::unique_ptr<gen::TextStream>> stream =
        open(ctx, cancel, std::make_unique<GeneratedBody>(shape));
    if (!stream.ok()) {
      state.SkipWithError(stream.error().Message().c_str());
      return;
    }
    size_t text = 0;
    while (true) {
      pluvo::Result<gen::TextStreamEvent> event = (*stream)->Recv();
      if (!event.ok()) {
        state.SkipWithError(event.error().Message().c_str());
        return;
      }
      // Added before done is checked, so text arriving with the final event counts too.
      text += event->delta.size();
      if (event->done) break;
    }
    // A reader that lost deltas would look fast; the exact total rules that out.
    if (text != kTextBytes) state.SkipWithError("text was cut");
    (void)(*stream)->Close();
  }
  // The rate is in text bytes, not in the larger framed stream.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
  ReportPeak(state);
}

void BM_ChatBareLineSplit(benchmark::State& state) { BareLineSplit(state, Chat()); }
BENCHMARK(BM_ChatBareLineSplit)->Unit(benchmark::kMillisecond);

void BM_ChatStreamReader(benchmark::State& state) {
  ReadStream(state, Chat(),
             [](const pluvo::Context& ctx, pluvo::CancelFunc cancel,
                std::unique_ptr<gen::ByteStream> body) {
               return chatstream::New(ctx, cancel, std::move(body), {.model = "m"});
             });
}
BENCHMARK(BM_ChatStreamReader)->Unit(benchmark::kMillisecond);

void BM_ResponsesBareLineSplit(benchmark::State& state) { BareLineSplit(state, Responses()); }
BENCHMARK(BM_ResponsesBareLineSplit)->Unit(benchmark::kMillisecond);

void BM_ResponsesStreamReader(benchmark::State& state) {
  ReadStream(state, Responses(),
             [](const pluvo::Context& ctx, pluvo::CancelFunc cancel,
                std::unique_ptr<gen::ByteStream> body) {
               return pluvo::service::providerconnection::compatibletext::NewResponsesStream(
                   ctx, cancel, std::move(body));
             });
}
BENCHMARK(BM_ResponsesStreamReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
