/*
 * Holds the process-wide switch for event templates and the slower text check for non-ASCII input.
 */
#include "packages/providers/protocols/chatstream/event_template.h"

#include <atomic>

#include "packages/providers/protocols/chatstream/line_reader.h"

namespace pluvo::providers::protocols::chatstream {
namespace {
std::atomic<bool> event_templates_enabled{true};
}  // namespace

namespace internal {

// The caller has passed only ASCII before text, so the cut never splits a UTF-8 sequence.
bool PlainJsonTextFrom(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') return false;
  }
  return ValidEventText(text);
}

}  // namespace internal

// EventTemplate copies the flag when constructed, so existing ones keep their setting.
void SetEventTemplatesEnabled(bool enabled) {
  event_templates_enabled.store(enabled, std::memory_order_relaxed);
}

bool EventTemplatesEnabled() { return event_templates_enabled.load(std::memory_order_relaxed); }

}  // namespace pluvo::providers::protocols::chatstream
