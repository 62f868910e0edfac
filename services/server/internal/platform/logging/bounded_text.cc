/*
 * Cuts a text that is over the limit and appends a note with the number of bytes lost; the note
 * comes on top of the limit, so a marked result can exceed kMaxLogTextBytes.
 */
#include "services/server/internal/platform/logging/bounded_text.h"

#include "packages/base/utf8.h"

namespace pluvo::platform::logging {

std::string_view BoundedPrefix(std::string_view text) {
  if (text.size() <= kMaxLogTextBytes) return text;
  return utf8::TruncateBytes(text, kMaxLogTextBytes);
}

std::string TruncationMark(size_t dropped_bytes) {
  return "…[truncated " + std::to_string(dropped_bytes) + " bytes]";
}

std::string BoundedText(std::string_view text) {
  std::string_view kept = BoundedPrefix(text);
  std::string out(kept);
  if (kept.size() < text.size()) out += TruncationMark(text.size() - kept.size());
  return out;
}

}  // namespace pluvo::platform::logging
