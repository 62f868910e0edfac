/*
 * Decodes base64 on demand: each Read turns groups of four characters into up to three bytes,
 * keeps them in pending_ and hands out what was asked for, so a remainder waits for the next call.
 * A Read for a nonzero size returns 0 once the payload is used up.
 */
#include "services/server/internal/service/media/base64_stream.h"

#include <algorithm>
#include <cstring>

namespace pluvo::service::media {
namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<size_t> Base64DecodingReader::Read(char* buffer, size_t size) {
  // Decode a quantum at a time until the request is met, so memory stays a few bytes.
  while (pending_.size() < size && pos_ < in_.size()) {
    char quad[4];
    int have = 0;
    while (have < 4 && pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '\r' || c == '\n') continue;
      if (ended_) return ErrInvalidBase64;
      quad[have++] = c;
    }
    if (have == 0) break;
    if (have < 4) return ErrInvalidBase64;
    // Padding counts only at the end of a group. "TWE=" has one pad: its sextets 19, 22 and 4 make
    // bits 0x4D6100, and two bytes, "Ma", are kept.
    int pads = (quad[3] == '=') + (quad[2] == '=' && quad[3] == '=');
    uint32_t bits = 0;
    for (int i = 0; i < 4 - pads; ++i) {
      int v = Sextet(quad[i]);
      if (v < 0) return ErrInvalidBase64;
      bits |= static_cast<uint32_t>(v) << (18 - 6 * i);
    }
    if (pads == 0 && (quad[2] == '=')) return ErrInvalidBase64;
    pending_.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) pending_.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pads < 1) pending_.push_back(static_cast<char>(bits & 0xff));
    if (pads > 0) ended_ = true;
  }
  size_t n = std::min(size, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

}  // namespace pluvo::service::media
