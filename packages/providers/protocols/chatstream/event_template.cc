#include "packages/providers/protocols/chatstream/event_template.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "packages/providers/protocols/chatstream/line_reader.h"

namespace pluvo::providers::protocols::chatstream {
namespace {
std::atomic<bool> event_templates_enabled{true};
}  // namespace

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The bytes of word that are zero, each marked by its high bit (exact, no false marks).
uint64_t ZeroBytes(uint64_t word) {
  const uint64_t low7 = (word & ~kHighs) + ~kHighs;
  return ~(low7 | word | ~kHighs);
}
}  // namespace

bool PlainJsonText(std::string_view text) {
  // Eight bytes at a time while they are ASCII: a control byte, quote or backslash ends
  // it; the first non-ASCII byte leaves the rest to the byte loop and the UTF-8 check.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighs) != 0) break;
    const uint64_t control = (word + (0x80 - 0x20) * kOnes) & kHighs;  // set where >= 0x20
    if (control != kHighs || ZeroBytes(word ^ ('"' * kOnes)) != 0 ||
        ZeroBytes(word ^ ('\\' * kOnes)) != 0) {
      return false;
    }
  }
  const std::string_view rest = text.substr(i);
  for (char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') return false;
  }
  return ValidEventText(rest);
}

void SetEventTemplatesEnabled(bool enabled) {
  event_templates_enabled.store(enabled, std::memory_order_relaxed);
}

bool EventTemplatesEnabled() { return event_templates_enabled.load(std::memory_order_relaxed); }

}  // namespace pluvo::providers::protocols::chatstream
