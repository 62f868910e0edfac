/*
 * Packs three bytes at a time into four letters; EncodeBase64 is AppendBase64 on an empty string.
 */
#include "packages/base/base64.h"

namespace pluvo {

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(&out, bytes);
  return out;
}

void AppendBase64(std::string* target, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One resize, then plain writes: a data URI of many megabytes is built at memory speed.
  size_t o = target->size();
  // Each started group of three takes four letters: 4 bytes give (4 + 2) / 3 * 4 = 8. The resize
  // may move the buffer, so bytes must not view *target.
  target->resize(o + (bytes.size() + 2) / 3 * 4);
  char* out = target->data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // Missing low bytes count as zero: "f" (0x66) gives 25 and 32, "Zg", then "==".
    const unsigned v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

}  // namespace pluvo
