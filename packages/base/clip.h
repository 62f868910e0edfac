// Client input quoted back in an error text is cut to a bounded prefix that says how long the
// whole was, so a megabyte of input never becomes a megabyte of error. Every decoder, schema
// check and handler that quotes input in a message quotes it through this.
//
//   Errorf("invalid projectId %q", ClipForMessage(raw));
//   // invalid projectId "abcd…(1048576 bytes)" for a megabyte of raw
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/utf8.h"

namespace pluvo {

inline constexpr size_t kMessageClipBytes = 200;

// The text itself when it has at most max_bytes bytes; else its first max_bytes bytes (less
// a split UTF-8 sequence), "…" and the whole text's size: "abc…(1048576 bytes)".
inline std::string ClipForMessage(std::string_view text, size_t max_bytes = kMessageClipBytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view head = utf8::TruncateBytes(text, max_bytes);
  return std::string(head) + "…(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace pluvo
