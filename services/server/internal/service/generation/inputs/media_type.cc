/*
 * A small hand-written parser that works by consuming a string view from the front. The helpers
 * take a pointer to the view and advance it past what they accept, so ParseMediaType sees the next
 * unread character after each step. The type is checked first, then the parameters, whose values
 * are validated but not returned.
 */
#include "services/server/internal/service/generation/inputs/media_type.h"

#include <set>

#include "packages/base/strings.h"

namespace pluvo::service::generation::inputs {
namespace {

// Excludes spaces, control characters, non-ASCII bytes and separators. The unsigned cast keeps
// bytes above 0x7f from comparing as negative.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view ConsumeToken(std::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsTokenChar((*text)[n])) ++n;
  std::string_view token = text->substr(0, n);
  text->remove_prefix(n);
  return token;
}

void SkipSpace(std::string_view* text) { *text = strings::TrimLeft(*text, " \t\r\n\f\v"); }

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view* text) {
  if (text->empty()) return false;
  if ((*text)[0] != '"') return !ConsumeToken(text).empty();
  for (size_t i = 1; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c == '\\') {
      // Skips the escaped character, so a quote after a backslash does not end the string.
      ++i;
    } else if (c == '"') {
      text->remove_prefix(i + 1);
      return true;
    } else if (c == '\r' || c == '\n') {
      return false;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ParseMediaType(std::string_view text) {
  std::string_view rest = text;
  // Without a ";" find returns npos, so the whole text is the type and rest becomes empty.
  std::string_view base = rest.substr(0, rest.find(';'));
  rest.remove_prefix(base.size());
  std::string type = strings::ToLowerASCII(strings::TrimSpace(base));
  std::string_view check = type;
  if (ConsumeToken(&check).empty()) return std::nullopt;
  // A type with no slash, such as "form-data", is accepted; once there is a slash, a subtype must
  // follow and use up the text.
  if (!check.empty()) {
    if (check.front() != '/') return std::nullopt;
    check.remove_prefix(1);
    if (ConsumeToken(&check).empty() || !check.empty()) return std::nullopt;
  }
  std::set<std::string> names;
  while (true) {
    SkipSpace(&rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(&rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    const std::string name = strings::ToLowerASCII(ConsumeToken(&rest));
    if (name.empty()) return std::nullopt;
    SkipSpace(&rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(&rest);
    if (!ConsumeValue(&rest)) return std::nullopt;
    if (!names.insert(name).second) return std::nullopt;
  }
  return type;
}

}  // namespace pluvo::service::generation::inputs
