/*
 * Builds JSON text in one string and lays out finished text for reading. Value methods call
 * Separate before they write and set need_comma_ afterwards, while openers and Key clear it, so
 * commas depend on that flag alone. Shared runs are not copied in but noted with their offset, and
 * SplicedText merges them later. The first failure is kept and replaces the text when it is taken.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "packages/base/format.h"
#include "packages/base/json_escape.h"
#include "packages/base/json_stream.h"

namespace pluvo::json {
namespace {

// Shortest text that reads back to f; plain decimals between 1e-6 and 1e21, exponent form
// outside, with a one-digit negative exponent written without its leading zero (1e-7).
// Plain decimals are laid out from the shortest digits, so a large integral value pads with
// zeros (2^64 is 18446744073709552000) instead of showing digits that carry no precision.
template <typename F>
void AppendFloat(std::string& out, F f) {
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  F abs = std::fabs(f);
  // The limits are cast to F because the float nearest 1e-6 lies slightly below the double 1e-6
  // and would otherwise take exponent form. Zero is excluded since it is below the lower limit but
  // must print as 0.
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
    size_t n = sci.size();
    // For 1e-07 this copies "1e-" and then the 7. Exponents of three digits, as in 5e-324, don't
    // match and are copied whole.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // sci is [-]d[.ddd]e(+|-)dd
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Places the point among the digits. 1.234e-06 has point -5 and gives 0. with five zeros and
  // 1234; 2.5e+00 has point 1 and gives 2.5; 1.8446744073709552e+19 has point 20 and 17 digits, so
  // three zeros follow.
  int point = exp + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

Error UnsupportedFloat(double f) {
  // NaN is tested first because it compares false with everything and would otherwise be reported
  // as -Inf.
  std::string_view text = std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf";
  return WrapWithMessage(Sprintf("json: unsupported value: %s", text), {kErrUnsupportedValue});
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  // Twenty characters are the most a 64-bit integer needs, sign included, so the conversion can't
  // run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, end);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, end);
  need_comma_ = true;
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) return Fail(UnsupportedFloat(v));
  Separate();
  AppendFloat(out_, v);
  need_comma_ = true;
}

// Not routed through Double: widened to double, 0.1f would print as 0.10000000149011612 instead of
// 0.1.
void Writer::Float(float v) {
  if (!std::isfinite(v)) return Fail(UnsupportedFloat(v));
  Separate();
  AppendFloat(out_, v);
  need_comma_ = true;
}

void Writer::String(std::string_view v) {
  Separate();
  AppendQuoted(out_, v);
  need_comma_ = true;
}

// Outer whitespace is dropped and inner whitespace stays. The checks come before Separate, so a
// refused value leaves no stray comma.
void Writer::RawJSON(std::string_view encoded) {
  size_t begin = 0;
  size_t end = encoded.size();
  while (begin < end && IsJsonSpace(encoded[begin])) ++begin;
  while (end > begin && IsJsonSpace(encoded[end - 1])) --end;
  std::string_view value = encoded.substr(begin, end - begin);
  if (value.empty()) return Null();
  Result<size_t> scanned = ScanValue(value);
  if (!scanned.ok()) return Fail(Errorf("json: invalid raw value: %w", scanned.error()));
  // One valid value followed by more, as in "1 2", passes the scan but stops short of the end.
  if (*scanned != value.size())
    return Fail(Errorf("json: invalid raw value: %w", kErrTrailingData));
  Separate();
  out_.append(value);
  need_comma_ = true;
}

// The bytes aren't checked, so the caller must pass complete, valid JSON.
void Writer::EncodedJSON(std::string_view encoded) {
  Separate();
  out_.append(encoded);
  need_comma_ = true;
}

void Writer::SplicedJSON(std::shared_ptr<const std::string> encoded) {
  Separate();
  // The offset is taken after Separate, so the comma stays in the writer's own text, ahead of the
  // run. Offsets never decrease, which Pieces relies on. The pointer must not be null, as it is
  // dereferenced later.
  spliced_.emplace_back(out_.size(), std::move(encoded));
  need_comma_ = true;
}

void Writer::Reserve(size_t more) {
  // With room for a little more as well: the few keys that close a large answer must not
  // make the string grow, which would copy all of it once more.
  if (out_.capacity() - out_.size() < more) out_.reserve(out_.size() + more + more / 16 + 4096);
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

// Separate puts the comma before the key; clearing the flag then keeps one from landing between
// the colon and the value.
void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Fail(Error err) {
  // Later errors are dropped, so the caller sees the first cause.
  if (!error_) error_ = std::move(err);
}

Result<std::string> Writer::Take() && {
  if (error_) return error_;
  if (spliced_.empty()) return std::move(out_);
  return SplicedText{std::move(out_), std::move(spliced_)}.Join();
}

Result<SplicedText> Writer::TakeSpliced() && {
  if (error_) return error_;
  return SplicedText{std::move(out_), std::move(spliced_)};
}

size_t SplicedText::size() const {
  size_t n = own.size();
  for (const auto& [at, text] : spliced) n += text->size();
  return n;
}

// The views point into own and the shared runs, so they are valid only while this object stays
// alive and unchanged. Own text "[,]" with runs at offsets 1 and 2 gives "[", run, ",", run, "]".
std::vector<std::string_view> SplicedText::Pieces() const {
  std::vector<std::string_view> out;
  out.reserve(spliced.size() * 2 + 1);
  size_t from = 0;
  for (const auto& [at, text] : spliced) {
    if (at > from) out.emplace_back(own.data() + from, at - from);
    if (!text->empty()) out.emplace_back(*text);
    from = at;
  }
  // Text without any content still yields one empty piece, so the list is never empty.
  if (from < own.size() || out.empty()) out.emplace_back(own.data() + from, own.size() - from);
  return out;
}

std::string SplicedText::Join() && {
  if (spliced.empty()) return std::move(own);
  std::string out;
  out.reserve(size());
  for (std::string_view piece : Pieces()) out.append(piece);
  return out;
}

// Works on characters without parsing, so src should already be valid JSON. Whitespace outside
// strings is replaced by the new layout.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  bool need_indent = false;  // an opened object or array whose first element is pending
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (IsJsonSpace(c)) continue;
    // The line break waits for the character after the opener, since only that tells whether the
    // container is empty.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      // Strings are copied whole so that commas and brackets inside them don't affect the layout.
      // A backslash skips two characters, so an escaped quote doesn't end the string.
      case '"': {
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        // Without a closing quote j can run past the end; this brings it back to the last
        // character.
        j = std::min(j, src.size() - 1);
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays {} or []
        } else {
          // The guard keeps an unmatched closer from wrapping the unsigned depth.
          if (depth > 0) --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pluvo::json
