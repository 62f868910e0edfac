/*
 * Converts bytes to URL-safe base64 text without fill and back. The encoder takes six bits at a
 * time and looks them up in kAlphabet; the decoder reverses that through Sextet, so the two must
 * agree on every character. Neither direction keeps state between calls.
 */
#include "services/server/internal/service/assetcatalog/page_cursor_text.h"

#include <cstdint>

namespace pluvo::service::assetcatalog {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string EncodeCursorText(std::string_view bytes) {
  std::string out;
  // An upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  // One byte left gives two characters, two give three: "f" becomes "Zg", whose last four bits are
  // zero.
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeCursorText(std::string_view text) {
  const Error bad("cursor is not URL-safe base64 without padding", ErrorKind::kInvalidInput);
  // A single character over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return bad;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int s = Sextet(c);
    if (s < 0) return bad;
    // Bits already written out drop off the top; only the lowest ones, counted by bits, still
    // matter.
    acc = (acc << 6) | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits after the last byte must be zero, as the encoder leaves them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad;
  return out;
}

}  // namespace pluvo::service::assetcatalog
