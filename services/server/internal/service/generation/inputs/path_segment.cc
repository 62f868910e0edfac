/*
 * Copies the bytes a path segment may hold as they are and writes the rest as percent escapes, one
 * byte at a time.
 */
#include "services/server/internal/service/generation/inputs/path_segment.h"

namespace pluvo::service::generation::inputs {
namespace {

bool StaysInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because where char is signed a non-ASCII byte would make c >> 4 a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace pluvo::service::generation::inputs
