// A fast path for streamed events that repeat one shape with only a text value changing, as
// text deltas do. After a line has been decoded in full, the bytes before and after its text
// string are kept; a later line made of exactly those bytes around another plain string is
// the same event with that text, so it skips the JSON decode. Every other line is decoded in
// full, and the reader checks the event the same way either way.
//
//   EventTemplate<Chunk> shape(&DecodeChunk, &ChunkText);
//   std::string text;
//   if (const Chunk* chunk = shape.Match(data, &text)) return Check(*chunk, text);
//   Chunk decoded;
//   if (!DecodeChunk(data, &decoded)) ...;
//   shape.Learn(data, decoded);
//   return Check(decoded, std::move(*ChunkText(decoded)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace pluvo::providers::protocols::chatstream {

namespace internal {
// PlainJsonText for text that holds a byte above ASCII.
bool PlainJsonTextFrom(std::string_view text);
}  // namespace internal

// Whether text is the body of a JSON string that decodes to itself: no quote, backslash or
// control byte, and valid UTF-8. ASCII is checked eight bytes at a time, inline, as it runs
// once per delta.
inline bool PlainJsonText(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  constexpr uint64_t kLows = ~kHighs;
  // The zero bytes of word, each marked by its high bit (exact: no false marks).
  const auto zero_bytes = [](uint64_t word) { return ~(((word & kLows) + kLows) | word | kLows); };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighs) != 0) return internal::PlainJsonTextFrom(text.substr(i));
    const uint64_t printable = (word + (0x80 - 0x20) * kOnes) & kHighs;  // bytes >= 0x20
    if (printable != kHighs || zero_bytes(word ^ ('"' * kOnes)) != 0 ||
        zero_bytes(word ^ ('\\' * kOnes)) != 0) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) return internal::PlainJsonTextFrom(text.substr(i));
    if (byte < 0x20 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// Turns the fast path off (or back on) for readers made afterwards in this process, so tests
// can compare it with decoding every event in full.
void SetEventTemplatesEnabled(bool enabled);
bool EventTemplatesEnabled();

template <typename Event>
class EventTemplate {
 public:
  // decode is the reader's full strict decode (true on success); text gives the event's one
  // text field, or null when the event has none.
  using Decode = bool (*)(std::string_view, Event*);
  using Text = std::string* (*)(Event&);

  EventTemplate(Decode decode, Text text)
      : decode_(decode), text_(text), enabled_(EventTemplatesEnabled()) {}

  // The event data decodes to when data has the learnt shape, or null; its text is written
  // to *text, and the text field of the event answered, which belongs to the template, holds
  // the learnt line's text, not this one's.
  const Event* Match(std::string_view data, std::string* text) {
    if (!ready_ || data.size() < prefix_.size() + suffix_.size()) return nullptr;
    if (!data.starts_with(prefix_) || !data.ends_with(suffix_)) return nullptr;
    const std::string_view middle =
        data.substr(prefix_.size(), data.size() - prefix_.size() - suffix_.size());
    if (!PlainJsonText(middle)) return nullptr;
    unused_learns_ = 0;
    text->assign(middle);
    return &event_;
  }

  // Counts the shapes learnt, so a caller can tell when the event Match answers has changed.
  int learnt() const { return learnt_; }

  // Learns data's shape from its full decode when the text is a plain string whose place in
  // data is shown, by decoding data again with another text there, to feed the text field
  // and nothing else.
  void Learn(std::string_view data, const Event& decoded) {
    if (!enabled_ || unused_learns_ >= kMaxUnusedLearns) return;
    Event event = decoded;
    std::string* text = text_(event);
    if (text == nullptr || !PlainJsonText(*text)) return;
    ++unused_learns_;
    const std::string quoted = '"' + *text + '"';
    const std::string marker = *text + "~";
    size_t at = data.find(quoted);
    for (int tries = 0; at != std::string_view::npos && tries < kMaxPlaces; ++tries) {
      const std::string_view before = data.substr(0, at + 1);
      const std::string_view after = data.substr(at + quoted.size() - 1);
      std::string probe;
      probe.reserve(before.size() + marker.size() + after.size());
      probe.append(before).append(marker).append(after);
      Event probed;
      if (decode_(probe, &probed)) {
        std::string* probed_text = text_(probed);
        if (probed_text != nullptr && *probed_text == marker) {
          *probed_text = *text;
          if (probed == event) {
            prefix_.assign(before);
            suffix_.assign(after);
            event_ = std::move(event);
            ready_ = true;
            ++learnt_;
            return;
          }
        }
      }
      at = data.find(quoted, at + 1);
    }
  }

 private:
  // Streams whose lines never repeat a shape stop paying for learning after a few tries.
  static constexpr int kMaxUnusedLearns = 4;
  static constexpr int kMaxPlaces = 4;

  Decode decode_;
  Text text_;
  bool enabled_;
  bool ready_ = false;
  int unused_learns_ = 0;
  int learnt_ = 0;
  std::string prefix_;
  std::string suffix_;
  Event event_{};
};

}  // namespace pluvo::providers::protocols::chatstream
