#include "packages/providers/protocols/chatstream/event_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "packages/providers/protocols/chatstream/chatstream.h"

namespace pluvo::providers::protocols::chatstream {
namespace {

// Hands the body out step bytes at a time (all of it at once with step 0).
class SteppedBody final : public generationengine::ByteStream {
 public:
  SteppedBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_ == 0 ? size : step_, data_.size() - at_});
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

struct Seen {
  std::string data;
  bool error_mark = false;
  bool at_end = false;
  bool operator==(const Seen&) const = default;
};

struct Read {
  std::vector<Seen> events;
  EventStatus last = EventStatus::kEvent;
};

struct Limits {
  size_t line = kMaxLineBytes;
  size_t event = kMaxEventBytes;
  int64_t stream = kMaxStreamBytes;
};

// Copies each event's data before the next call, which may reuse the bytes it points at.
Read ReadEvents(const std::string& body, size_t step, Limits limits = {}) {
  SteppedBody source(body, step);
  EventReader reader(&source, limits.line, limits.event, limits.stream);
  Read out;
  SseEvent event;
  while ((out.last = reader.Next(&event)) == EventStatus::kEvent) {
    out.events.push_back({std::string(event.data), event.error_mark, event.at_end});
  }
  return out;
}

// Byte by byte, a few at a time and all at once: the last lets every one-line event be
// handed out from the line buffer, the others make events cross reads.
constexpr size_t kSteps[] = {1, 3, 0};

TEST(EventReaderTest, FramesEventsTheSameWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"one line", "data: a\n\ndata:b\n\n", {{"a"}, {"b"}}},
      {"carriage returns", "data: a\r\n\r\ndata: b\r\n\n", {{"a"}, {"b"}}},
      {"joined lines", "data: a\ndata:\ndata:  b\n\n", {{"a\n\n b"}}},
      {"error mark", "event: error\ndata: x\n\ndata: y\n\n", {{"x", true}, {"y"}}},
      {"blank resets the mark", "event:  error \n\ndata: y\n\n", {{"y"}}},
      {"other event name", "event: response.created\ndata: y\n\n", {{"y"}}},
      {"skipped fields", ": ping\nid: 1\nretry: 5\n\n\ndata: z\nid: 2\n\n", {{"z"}}},
      {"empty data", "data:\n\ndata: \n\n", {{""}, {""}}},
      {"ends without a blank", "data: a\n\ndata: t", {{"a"}, {"t", false, true}}},
      {"ends after a line feed", "data: u\n", {{"u", false, true}}},
      {"blank lines only", "\n\n\r\n", {}},
  };
  for (const Case& c : cases) {
    for (size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const Read read = ReadEvents(c.body, step);
      EXPECT_EQ(read.last, EventStatus::kEnd);
      EXPECT_EQ(read.events, c.want);
    }
  }
}

// A stream many times the starting line buffer, so the buffer moves and grows while events
// are held in it; every event must still read back exactly.
TEST(EventReaderTest, LongStreamsKeepEveryEventIntact) {
  std::string body;
  std::vector<Seen> want;
  for (int i = 0; i < 3000; ++i) {
    std::string data(static_cast<size_t>(i * 37 % 700), static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    if (i % 5 == 0) {
      body += "event: error\ndata: " + data + "\ndata: +\n\n";
      want.push_back({data + "\n+", true});
    } else {
      body += "data: " + data + (i % 3 == 0 ? "\r\n\r\n" : "\n\n");
      want.push_back({data});
    }
  }
  for (size_t step : {size_t{1}, size_t{4093}, size_t{0}}) {
    SCOPED_TRACE(step);
    const Read read = ReadEvents(body, step);
    EXPECT_EQ(read.last, EventStatus::kEnd);
    ASSERT_EQ(read.events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(read.events[i], want[i]) << i;
  }
}

TEST(EventReaderTest, LimitsStopTheStreamAtTheSamePlace) {
  struct Case {
    const char* name;
    std::string body;
    Limits limits;
    size_t events;  // read before the limit
    EventStatus last;
  };
  const std::vector<Case> cases = {
      // Each event below is 11 bytes with its line feeds.
      {"stream exactly full", "data: abc\n\ndata: abc\n\n", {.stream = 22}, 2, EventStatus::kEnd},
      {"stream one byte over",
       "data: abc\n\ndata: abc\n\n",
       {.stream = 21},
       1,
       EventStatus::kStreamTooLarge},
      {"stream over in a blank",
       "data: abc\n\n\n",
       {.stream = 11},
       1,
       EventStatus::kStreamTooLarge},
      {"event exactly full", "data: abc\n\n", {.event = 3}, 1, EventStatus::kEnd},
      {"event over", "data: abc\n\ndata: abcd\n\n", {.event = 3}, 1, EventStatus::kEventTooLarge},
      {"joined event over", "data: a\ndata: bc\n\n", {.event = 3}, 0, EventStatus::kEventTooLarge},
      {"line over", "data: ab\n\ndata: abc\n\n", {.line = 8}, 1, EventStatus::kReadFailed},
  };
  for (const Case& c : cases) {
    for (size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const Read read = ReadEvents(c.body, step, c.limits);
      EXPECT_EQ(read.events.size(), c.events);
      EXPECT_EQ(read.last, c.last);
    }
  }
}

}  // namespace
}  // namespace pluvo::providers::protocols::chatstream
