// Client input quoted back in an error text is cut to a bounded prefix, so a megabyte of
// input never becomes a megabyte of error.
//
//   Errorf("invalid projectId %q", ClipForMessage(raw));   // invalid projectId "abc…"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/utf8.h"

namespace pluvo {

inline constexpr size_t kMessageClipRunes = 200;

// The text itself when it has at most max_runes characters; else its first max_runes
// characters (never a split UTF-8 sequence) followed by "…".
inline std::string ClipForMessage(std::string_view text, size_t max_runes = kMessageClipRunes) {
  std::string_view head = utf8::TruncateRunes(text, max_runes);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

}  // namespace pluvo
