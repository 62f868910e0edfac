// Events of a server-sent event stream: data lines joined up to the blank line that ends
// them, with the stream and event size limits the strict text readers share. An event of
// one data line that is already in the line buffer is handed out in place, without a copy.
//
//   chatstream::EventReader events(body, kMaxLineBytes, kMaxEventBytes, kMaxStreamBytes);
//   chatstream::SseEvent event;
//   while (events.Next(&event) == chatstream::EventStatus::kEvent) Handle(event.data);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/generationengine/providers.h"
#include "packages/providers/protocols/chatstream/line_reader.h"

namespace pluvo::providers::protocols::chatstream {

enum class EventStatus {
  kEvent,           // an event with data
  kEnd,             // the body ended with no data pending
  kStreamTooLarge,  // the stream passed its byte limit
  kEventTooLarge,   // one event's data passed its byte limit
  kReadFailed,      // the body failed or a line passed the line limit
};

struct SseEvent {
  std::string_view data;    // valid until the next call to Next
  bool error_mark = false;  // an "event: error" line came before the data
  bool at_end = false;      // the body ended right after the data, without a blank line
};

class EventReader {
 public:
  // body is borrowed and must outlive the reader.
  EventReader(generationengine::ByteStream* body, size_t max_line, size_t max_event,
              int64_t max_stream);

  // Comments, ids and other fields are skipped; a blank line before any data clears the
  // error mark.
  [[nodiscard]] EventStatus Next(SseEvent* event) {
    // Nearly every event is one data line and a blank line, both already read: inline.
    std::string_view line;
    if (lines_.PeekLineAndBlank(&line) && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      const int64_t total = total_bytes_ + static_cast<int64_t>(line.size()) + 2;
      if (value.size() <= max_event_ && total <= max_stream_) {
        lines_.TakeLineAndBlank();
        total_bytes_ = total;
        *event = SseEvent{.data = value};
        return EventStatus::kEvent;
      }
    }
    return NextFramed(event);
  }

 private:
  // Next for every other event.
  EventStatus NextFramed(SseEvent* event);

  LineReader lines_;
  size_t max_event_;
  int64_t max_stream_;
  int64_t total_bytes_ = 0;
  std::string joined_;  // the data of an event that could not stay in the line buffer
};

}  // namespace pluvo::providers::protocols::chatstream
