/*
 * Masks a secret by noting where each code point starts and choosing, by their number, between
 * dots alone and dots followed by the tail.
 */
#include "services/server/internal/platform/secretbox/mask.h"

#include <vector>

#include "packages/base/utf8.h"

namespace pluvo::platform::secretbox {

namespace {
constexpr std::string_view kDot = "\u2022";
}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  std::vector<size_t> starts;
  for (size_t i = 0; i < secret.size();) {
    starts.push_back(i);
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(secret.substr(i), &rune);
    // Moving on by at least one byte makes the loop end on any input.
    i += n == 0 ? 1 : n;
  }
  std::string out;
  if (starts.size() < kMaskRevealMinLength) {
    for (int i = 0; i < 4; ++i) out += kDot;
    return out;
  }
  for (int i = 0; i < 8; ++i) out += kDot;
  // With 16 code points the tail begins at starts[12].
  out += utf8::ToValid(secret.substr(starts[starts.size() - kMaskRevealedTail]));
  return out;
}

}  // namespace pluvo::platform::secretbox
