/*
 * Trims, splits, joins, compares and re-cases text held as UTF-8 bytes. The Unicode-aware
 * functions walk the text with utf8::DecodeRune, whose result of 0 marks a byte that starts no
 * valid sequence; each of them must still step past such a byte or stop. The ASCII, cutset, prefix
 * and suffix functions work on bytes alone. The trimming functions that return a string_view give
 * a part of the caller's text without copying, so it lives no longer than that text.
 */
#include "packages/base/strings.h"

#include <unicode/uchar.h>

#include "packages/base/utf8.h"

namespace pluvo::strings {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // No character past the ideographic space U+3000 is white space, so most text of other
  // scripts is decided without asking the library.
  if (r < 0x80 || r > 0x3000) return false;
  // Only U+0080 to U+3000 gets here; the ASCII white space was answered by the switch.
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimSpace(std::string_view s) {
  // Text that starts and ends with a visible ASCII character has nothing to trim: the usual
  // case, decided without decoding.
  auto visible_ascii = [](char c) {
    // The casts matter where char is signed: a byte of a multi-byte rune would be negative there,
    // and would pass the second test.
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
  };
  if (!s.empty() && visible_ascii(s.front()) && visible_ascii(s.back())) return s;
  size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(s.substr(start), &r);
    // An invalid byte ends the trimming and stays in the text.
    if (n == 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80 && end - k < 4) --k;
    char32_t r = 0;
    size_t n = utf8::DecodeRune(s.substr(k, end - k), &r);
    if (n != end - k || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t start = s.find_first_not_of(cutset);
  // npos means that every byte is in cutset, or that the text is empty.
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t end = s.find_last_not_of(cutset);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  // For "//a/b//" and "/" the left pass gives "a/b//" and the right pass "a/b"; the inner slash
  // stays, as each pass stops at the first byte outside cutset.
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The bytes of a multi-byte rune are all 0x80 or above, so they pass unchanged and the length
    // stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Byte by byte, without copies: header lookups call this for every field.
  if (a.size() != b.size()) return false;
  // A range test, not a masked bit: "@" (0x40) and "`" (0x60) also differ by 0x20 and must stay
  // different.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only a first guess: lower-casing can lengthen text, as U+023A takes two bytes and its lower
  // case U+2C65 three.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(s.substr(i), &r);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

namespace {
std::u32string Folded(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(s.substr(i), &r);
    if (n == 0) {
      // An invalid byte becomes a lone surrogate, 0xFF for instance 0xDCFF. DecodeRune yields no
      // surrogates, so it equals only the same invalid byte and never a real character.
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
    i += n;
  }
  return out;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

// An empty sep cuts the text into runes, and empty text then gives no parts. With any other sep
// there is always one part more than there are matches, so empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      char32_t r;
      size_t n = utf8::DecodeRune(s.substr(i), &r);
      // An invalid byte becomes a part of its own; without this step the loop would not advance.
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a separator at the very end start equals s.size(), which substr accepts: "a," gives
    // "a" and "".
    start = pos + sep.size();
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no field is open; otherwise this is the offset where the current one began.
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(s.substr(i), &r);
    bool space = n != 0 && IsSpaceRune(r);
    if (n == 0) n = 1;
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += n;
  }
  // Text that does not end in white space leaves its last field open.
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap round for a suffix longer than
  // the text.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start again and again without moving on.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes behind the match in s, so inserted text is not searched: replacing "-" by
    // "--" ends.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace pluvo::strings
