/*
 * Builds one event from stream lines when the inline path in Next cannot. Lines are taken until a
 * blank one ends the event. A single data line stays a view into the line buffer, while a second
 * one, or a fresh read, moves the text to joined_. Both paths add to total_bytes_, so they share
 * one stream limit.
 */
#include "packages/providers/protocols/chatstream/event_reader.h"

#include "packages/base/strings.h"

namespace pluvo::providers::protocols::chatstream {

EventReader::EventReader(generationengine::ByteStream* body, size_t max_line, size_t max_event,
                         int64_t max_stream)
    : lines_(body, max_line), max_event_(max_event), max_stream_(max_stream) {}

EventStatus EventReader::NextFramed(SseEvent* event) {
  joined_.clear();
  std::string_view first;  // the first data line while it is still in the line buffer only
  bool in_place = false;
  bool have_data = false;
  bool error_mark = false;
  // Reading more may move the line buffer, so the data in place is copied out before that.
  const auto copy_out = [&] {
    if (in_place) joined_.assign(first);
    in_place = false;
  };
  while (true) {
    std::string_view line;
    if (!in_place || !lines_.NextBuffered(&line)) {
      copy_out();
      Result<bool> more = lines_.Next(&line);
      if (!more.ok()) return EventStatus::kReadFailed;
      if (!*more) {
        if (!have_data) return EventStatus::kEnd;
        *event = SseEvent{.data = joined_, .error_mark = error_mark, .at_end = true};
        return EventStatus::kEvent;
      }
    }
    // The extra one is the line feed: "data: abc" and its blank line count 10 + 1 = 11.
    total_bytes_ += static_cast<int64_t>(line.size()) + 1;
    if (total_bytes_ > max_stream_) return EventStatus::kStreamTooLarge;
    if (line.empty()) {
      if (have_data) {
        *event = SseEvent{.data = in_place ? first : std::string_view(joined_),
                          .error_mark = error_mark};
        return EventStatus::kEvent;
      }
      error_mark = false;
      continue;
    }
    if (line.starts_with("event:")) {
      error_mark = strings::TrimSpace(line.substr(6)) == "error";
      continue;
    }
    if (!line.starts_with("data:")) continue;
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    const size_t held = in_place ? first.size() : joined_.size();
    // The joining line feed counts too: "a" then "bc" holds 1 + 1 + 2 = 4, over a limit of 3.
    if (held + (have_data ? 1 : 0) + value.size() > max_event_) {
      return EventStatus::kEventTooLarge;
    }
    // An empty data line still makes an event, so have_data decides here, not the text's length.
    if (!have_data) {
      first = value;
      in_place = true;
      have_data = true;
      continue;
    }
    copy_out();
    joined_.push_back('\n');
    joined_.append(value);
  }
}

}  // namespace pluvo::providers::protocols::chatstream
