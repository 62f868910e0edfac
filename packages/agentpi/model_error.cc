/*
 * Turns a model's error message into one short line with credentials masked. ModelErrorDetail
 * first makes the text valid UTF-8, then masks the secrets it was given, then lets MaskCredentials
 * find others by their form, and only then flattens blanks and cuts the length. Masking has to
 * come before the cut, since a key cut in half would no longer match.
 */
#include <algorithm>
#include <cctype>

#include "packages/agentpi/engine.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::agentpi {
namespace {

constexpr size_t kMaxDetailBytes = 300;
// Shorter secrets, the empty one included, are not searched for, as they could match pieces of
// ordinary words.
constexpr size_t kMinSecretBytes = 8;
constexpr std::string_view kMask = "***";

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only the text is lowered, so word must be given in lower case. The position must not exceed
// text.size(), or the unsigned subtraction wraps.
bool StartsWithFold(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// "Bearer <token>", "Basic <token>" and "sk-<key>" with their credentials masked.
std::string MaskCredentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Stops matches inside a word: the "sk-" in "task-level" follows a letter and is left alone.
    const bool word_start = i == 0 || !WordChar(text[i - 1]);
    size_t keep = 0;
    bool key = false;  // an API key ends at the first character no key holds
    if (word_start) {
      for (std::string_view scheme : {"bearer", "basic"}) {
        size_t at = i + scheme.size();
        if (!StartsWithFold(text, i, scheme) || at >= text.size() ||
            (text[at] != ' ' && text[at] != '\t')) {
          continue;
        }
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        // keep covers the scheme and its blanks, which stay readable. "Bearer: none" has a colon
        // where a blank is needed, so keep stays 0.
        if (at < text.size() && TokenChar(text[at])) keep = at - i;
      }
      if (keep == 0 && strings::HasPrefix(text.substr(i), "sk-")) {
        size_t end = i + 3;
        while (end < text.size() && (WordChar(text[end]) || text[end] == '-')) ++end;
        // At least four characters must follow the prefix, so "sk-1" is ordinary text.
        if (end - i - 3 >= 4) {
          keep = 3;
          key = true;
        }
      }
    }
    if (keep == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // For "bearer abc; x" keep is 7: "bearer " is copied, the mask added, and "abc" skipped up to
    // the semicolon, which is no token character.
    out.append(text.substr(i, keep));
    out.append(kMask);
    i += keep;
    while (i < text.size() && (key ? WordChar(text[i]) || text[i] == '-' : TokenChar(text[i]))) {
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ModelErrorDetail(std::string_view message, const std::vector<std::string>& secrets) {
  std::string text = utf8::ToValid(message);
  std::vector<std::string> ordered = secrets;
  // Longest first, so that a secret contained in a longer one does not break up the longer match
  // and leave its remainder visible.
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : ordered) {
    if (secret.size() >= kMinSecretBytes) text = strings::ReplaceAll(text, secret, kMask);
  }
  text = MaskCredentials(text);
  // Control characters, C1 ones included, become blanks; runs of blanks become one.
  std::string flat;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(rest, &rune);
    // Guarantees progress, so the loop ends whatever the decoder returns.
    if (n == 0) n = 1;
    const bool blank = rune < 0x20 || rune == ' ' || (rune >= 0x7f && rune <= 0x9f);
    if (!blank) {
      flat.append(rest.substr(0, n));
    } else if (!flat.empty() && flat.back() != ' ') {
      flat.push_back(' ');
    }
    rest.remove_prefix(n);
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  if (flat.size() <= kMaxDetailBytes) return flat;
  constexpr std::string_view kEllipsis = "…";
  // The ellipsis takes three bytes in UTF-8, so up to 297 bytes of text are kept and the total
  // stays within 300.
  std::string out(utf8::TruncateBytes(flat, kMaxDetailBytes - kEllipsis.size()));
  out.append(kEllipsis);
  return out;
}

}  // namespace pluvo::agentpi
