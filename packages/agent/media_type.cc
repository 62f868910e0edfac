/*
 * Reduces a media type to its lower-case type while still refusing malformed parameters. The text
 * is cut at the first semicolon: the left part is trimmed, lowered and checked as a whole, and the
 * right part is eaten one parameter at a time. The consuming helpers take the view by reference
 * and move its start past what they read, so each call carries on where the last one stopped.
 */
#include "packages/agent/media_type.h"

#include <map>

#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::agent::internal {
namespace {

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text, &rune);
    if (n == 0 || !strings::IsSpaceRune(rune)) break;
    text.remove_prefix(n);
  }
  return text;
}

// Splits the leading token off text.
std::string_view ConsumeToken(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither starts text.
bool ConsumeValue(std::string_view& text, std::string* value) {
  // An unquoted empty value is refused here, but `""` goes through the quoted branch and gives an
  // empty value with success.
  if (text.empty() || text[0] != '"') {
    *value = std::string(ConsumeToken(text));
    return !value->empty();
  }
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *value = std::move(out);
      text.remove_prefix(i + 1);
      return true;
    }
    // The backslash is dropped only before a special character: `"a\"b"` yields `a"b`, while
    // `"C:\dev"` keeps its backslash. Stepping over the escaped character also hides an escaped
    // quote from the closing test above.
    if (c == '\\' && i + 1 < text.size() && IsTSpecial(text[i + 1])) {
      out += text[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

// "; name=value" at the start of text.
bool ConsumeParam(std::string_view& text, std::string* name, std::string* value) {
  // Works on a copy and stores it back only on success, so after a failure the caller still sees
  // the leading semicolon.
  std::string_view rest = TrimLeftSpace(text);
  if (rest.empty() || rest[0] != ';') return false;
  rest = TrimLeftSpace(rest.substr(1));
  *name = strings::ToLowerASCII(ConsumeToken(rest));
  if (name->empty()) return false;
  rest = TrimLeftSpace(rest);
  if (rest.empty() || rest[0] != '=') return false;
  rest = TrimLeftSpace(rest.substr(1));
  std::string_view before = rest;
  if (!ConsumeValue(rest, value) && rest == before) return false;
  text = rest;
  return true;
}

bool ValidType(std::string_view type) {
  std::string_view rest = type;
  if (ConsumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  rest.remove_prefix(1);
  // The second token must reach the end, which refuses `a/b/c` and `a/b c`; a lone `text` has
  // already passed.
  return !ConsumeToken(rest).empty() && rest.empty();
}

}  // namespace

Result<std::string> ParseMediaType(std::string_view text) {
  const size_t semicolon = text.find(';');
  std::string_view base = text.substr(0, semicolon);
  std::string type = strings::ToLowerASCII(strings::TrimSpace(base));
  if (!ValidType(type)) return Error("malformed media type");
  // Parameters are checked although the caller keeps none of them; values of RFC 2231 names
  // (with a "*") are compared apart from the plain ones, as their decoded forms would be.
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> extended;
  std::string_view rest = text.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::string name;
    std::string value;
    if (!ConsumeParam(rest, &name, &value)) {
      // For `text/plain;` the failed parse left `;` in place, which ends the loop; `text/plain;;`
      // leaves two and is an error.
      if (strings::TrimSpace(rest) == ";") break;  // a trailing semicolon is harmless
      return Error("malformed media type parameter");
    }
    auto& params = name.find('*') == std::string::npos ? plain : extended;
    auto [it, inserted] = params.emplace(name, value);
    // `emplace` keeps the first value, so a repeat passes only if it is identical: `a=1; A=1` is
    // fine because names are lowered, `a=x; a=X` is not.
    if (!inserted && it->second != value) return Error("duplicate media type parameter");
  }
  return type;
}

}  // namespace pluvo::agent::internal
