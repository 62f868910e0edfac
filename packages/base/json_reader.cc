#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight bytes of a string's text at once: the high bit of each byte of the result is set
// for a byte of w that ends a string's plain run (a quote, a backslash, and a control byte
// when controls), and for no other; for a byte at or above 0x80 too when with_high.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = kOnes * 0x80;
inline uint64_t StringStops(uint64_t w, bool controls, bool with_high) {
  auto has_byte = [w](unsigned char c) {
    const uint64_t v = w ^ (kOnes * c);
    return (v - kOnes) & ~v;
  };
  uint64_t stops = has_byte('"') | has_byte('\\');
  if (controls) stops |= (w - kOnes * 0x20) & ~w;
  if (with_high) stops |= w;
  return stops & kHighs;
}

// The offending byte as messages show it: in single quotes, with escapes for what would
// not print.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::AppendRune(rune, static_cast<unsigned char>(c));
  std::string quoted = Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Checks the syntax of one value and finds where it ends, without recursion so that the
// depth bound, not the stack, limits nesting.
class Scanner {
 public:
  explicit Scanner(std::string_view data) : d_(data) {}

  Result<size_t> Run() {
    SkipSpace();
    if (p_ == d_.size()) return kErrEOF;
    for (;;) {
      PLUVO_TRY(ScanOne());
      if (opened_) {
        opened_ = false;
        continue;  // the first member of a new object or array
      }
      // A value ended: close what it completes, then move on to the next member.
      bool next = false;
      while (!next) {
        if (stack_.empty()) return p_;
        SkipSpace();
        if (p_ == d_.size()) return kErrUnexpectedEnd;
        char c = d_[p_];
        if (stack_.back() == '{') {
          if (c == ',') {
            ++p_;
            PLUVO_TRY(ScanKey());
            next = true;
          } else if (c == '}') {
            ++p_;
            stack_.pop_back();
          } else {
            return Invalid("after object key:value pair");
          }
        } else {
          if (c == ',') {
            ++p_;
            next = true;
          } else if (c == ']') {
            ++p_;
            stack_.pop_back();
          } else {
            return Invalid("after array element");
          }
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ < d_.size() && IsSpace(d_[p_])) ++p_;
  }

  Error Invalid(std::string_view context) {
    return WithPayload("invalid character " + QuoteChar(d_[p_]) + " " + std::string(context),
                       SyntaxError{p_}, {}, ErrorKind::kInvalidInput);
  }

  // One value, or the opening of an object or array (then opened_ is set and the scanner
  // stands where its first member or its end is expected).
  Error ScanOne() {
    SkipSpace();
    if (p_ == d_.size()) return kErrUnexpectedEnd;
    char c = d_[p_];
    switch (c) {
      case '{':
      case '[': {
        if (stack_.size() >= kMaxDepth) {
          return WithPayload(std::string("exceeded max depth"), SyntaxError{p_}, {},
                             ErrorKind::kInvalidInput);
        }
        stack_.push_back(c);
        ++p_;
        SkipSpace();
        if (p_ == d_.size()) return kErrUnexpectedEnd;
        if (d_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          return Error();
        }
        if (c == '{') PLUVO_TRY(ScanKey());
        opened_ = true;
        return Error();
      }
      case '"':
        return ScanString();
      case 't':
        return ScanLiteral("true");
      case 'f':
        return ScanLiteral("false");
      case 'n':
        return ScanLiteral("null");
      default:
        if (c == '-' || IsDigit(c)) return ScanNumber();
        return Invalid("looking for beginning of value");
    }
  }

  // A member's key and its colon.
  Error ScanKey() {
    SkipSpace();
    if (p_ == d_.size()) return kErrUnexpectedEnd;
    if (d_[p_] != '"') return Invalid("looking for beginning of object key string");
    PLUVO_TRY(ScanString());
    SkipSpace();
    if (p_ == d_.size()) return kErrUnexpectedEnd;
    if (d_[p_] != ':') return Invalid("after object key");
    ++p_;
    return Error();
  }

  Error ScanString() {
    ++p_;  // the opening quote
    for (;;) {
      // Eight bytes at a time while none ends the string, starts an escape or is a control.
      while (p_ + 8 <= d_.size()) {
        uint64_t w;
        std::memcpy(&w, d_.data() + p_, 8);
        if (StringStops(w, /*controls=*/true, /*with_high=*/false) != 0) break;
        p_ += 8;
      }
      if (p_ == d_.size()) return kErrUnexpectedEnd;
      char c = d_[p_];
      if (c == '"') {
        ++p_;
        return Error();
      }
      if (static_cast<unsigned char>(c) < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == d_.size()) return kErrUnexpectedEnd;
      c = d_[p_];
      if (c == 'u') {
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == d_.size()) return kErrUnexpectedEnd;
          if (!IsHex(d_[p_])) return Invalid("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
        return Invalid("in string escape code");
      }
      ++p_;
    }
  }

  Error ScanLiteral(std::string_view word) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == d_.size()) return kErrUnexpectedEnd;
      if (d_[p_] != word[i]) {
        return Invalid(Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[i])));
      }
    }
    return Error();
  }

  // Digits that must be there; at the end of the input the number is cut short.
  Error Digits(std::string_view context) {
    if (p_ == d_.size()) return kErrUnexpectedEnd;
    if (!IsDigit(d_[p_])) return Invalid(context);
    while (p_ < d_.size() && IsDigit(d_[p_])) ++p_;
    return Error();
  }

  Error ScanNumber() {
    if (d_[p_] == '-') ++p_;
    if (p_ == d_.size()) return kErrUnexpectedEnd;
    if (d_[p_] == '0') {
      ++p_;
    } else {
      PLUVO_TRY(Digits("in numeric literal"));
    }
    if (p_ < d_.size() && d_[p_] == '.') {
      ++p_;
      PLUVO_TRY(Digits("after decimal point in numeric literal"));
    }
    if (p_ < d_.size() && (d_[p_] == 'e' || d_[p_] == 'E')) {
      ++p_;
      if (p_ < d_.size() && (d_[p_] == '+' || d_[p_] == '-')) ++p_;
      PLUVO_TRY(Digits("in exponent of numeric literal"));
    }
    return Error();
  }

  std::string_view d_;
  size_t p_ = 0;
  std::string stack_;  // '{' or '[' per open level
  bool opened_ = false;
};

// The value of each hex digit, -1 for every other byte.
struct HexDigits {
  int8_t value[256] = {};
  constexpr HexDigits() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : int8_t{-1};
    }
  }
};
constexpr HexDigits kHexDigits;

// The four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int8_t digit = kHexDigits.value[static_cast<unsigned char>(s[k])];
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Times a Time can hold: nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
bool YearInRange(std::string_view text) {
  if (text.size() < 4) return true;  // the parser refuses it
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigit(text[i])) return true;
    year = year * 10 + (text[i] - '0');
  }
  return year >= 1678 && year <= 2261;
}

}  // namespace

Result<size_t> ScanValue(std::string_view data) { return Scanner(data).Run(); }

namespace internal {

Error CheckTrailing(std::string_view data, size_t offset) {
  while (offset < data.size() && IsSpace(data[offset])) ++offset;
  return offset == data.size() ? Error() : kErrTrailingData;
}

bool ParseInt64(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseUint64(std::string_view text, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

namespace {
// Out of range means an overflow, which fails, or an underflow, which reads as the nearest
// value (zero or a subnormal) as the standard conversions do.
template <typename F>
bool ParseFloating(std::string_view text, F* out) {
  F v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    std::string copy(text);
    if constexpr (std::is_same_v<F, float>) {
      v = std::strtof(copy.c_str(), nullptr);
    } else {
      v = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(v)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = v;
  return true;
}
}  // namespace

bool ParseDouble(std::string_view text, double* out) { return ParseFloating(text, out); }
bool ParseFloat(std::string_view text, float* out) { return ParseFloating(text, out); }

size_t MatchField(const std::string_view* names, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == key) return i;
  }
  bool ascii = IsASCII(key);
  for (size_t i = 0; i < count; ++i) {
    if (ascii && IsASCII(names[i])) {
      if (EqualFoldASCII(names[i], key)) return i;
    } else if (strings::EqualFold(names[i], key)) {
      // Unicode folding can change a rune's length (the Kelvin sign folds to k).
      return i;
    }
  }
  return count;
}

}  // namespace internal

void Reader::SkipSpace() {
  while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
}

Kind Reader::Peek() {
  SkipSpace();
  if (pos_ >= data_.size()) return Kind::kNull;
  switch (data_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

void Reader::ReadNull() {
  SkipSpace();
  pos_ = std::min(pos_ + 4, data_.size());
}

bool Reader::ReadBool() {
  SkipSpace();
  bool v = pos_ < data_.size() && data_[pos_] == 't';
  pos_ = std::min(pos_ + (v ? 4 : 5), data_.size());
  return v;
}

std::string_view Reader::ReadNumber() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < data_.size()) {
    char c = data_[pos_];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++pos_;
  }
  return data_.substr(start, pos_ - start);
}

std::string Reader::ReadString() {
  std::string out;
  ReadString(&out);
  return out;
}

void Reader::ReadString(std::string* out) {
  out->clear();
  SkipSpace();
  ++pos_;  // the opening quote
  const std::string_view s = data_;
  // Room for the text up to the first quote, escaped or not: a long text then grows once,
  // not by doubling, and escapes only shorten it (a bad byte's replacement may add some).
  if (const void* quote =
          pos_ < s.size() ? std::memchr(s.data() + pos_, '"', s.size() - pos_) : nullptr) {
    out->reserve(static_cast<size_t>(static_cast<const char*>(quote) - (s.data() + pos_)));
  }
  // Decoded escapes gather here and go out in one append per run of them: a text written
  // with every character escaped is mostly such runs.
  char buf[256];
  size_t held = 0;
  auto flush = [&] {
    out->append(buf, held);
    held = 0;
  };
  while (pos_ < s.size()) {
    size_t start = pos_;
    // Well-formed UTF-8 is copied as it is, so a run of text in another script goes out in
    // one append instead of one per character.
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    while (pos_ < s.size()) {
      const unsigned char c = bytes[pos_];
      if (c >= 0x80) {
        // A character of another script: its length alone, no rune built.
        const size_t n = utf8::MultiByteLength(bytes + pos_, s.size() - pos_);
        if (n == 0) break;
        pos_ += n;
        continue;
      }
      if (c == '"' || c == '\\') break;
      ++pos_;
      // Plain ASCII eight bytes at a time.
      while (pos_ + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + pos_, 8);
        if (StringStops(w, /*controls=*/false, /*with_high=*/true) != 0) break;
        pos_ += 8;
      }
    }
    out->append(s.data() + start, pos_ - start);
    if (pos_ >= s.size()) return;
    char c = s[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The run stops at a byte only when it starts no well-formed sequence.
      utf8::AppendRune(*out, 0xfffd);  // each invalid byte becomes one replacement
      ++pos_;
      continue;
    }
    // A run of escapes.
    while (pos_ < s.size() && s[pos_] == '\\') {
      if (held + 4 > sizeof(buf)) flush();
      if (pos_ + 1 >= s.size()) {
        flush();
        return;
      }
      char e = s[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b':
          buf[held++] = '\b';
          break;
        case 'f':
          buf[held++] = '\f';
          break;
        case 'n':
          buf[held++] = '\n';
          break;
        case 'r':
          buf[held++] = '\r';
          break;
        case 't':
          buf[held++] = '\t';
          break;
        case 'u': {
          int32_t unit = Hex4(s, pos_);
          if (unit < 0) {
            flush();
            return;
          }
          pos_ += 4;
          char32_t rune = static_cast<char32_t>(unit);
          if (unit >= 0xd800 && unit < 0xe000) {
            // A surrogate counts only as the first half of a pair written as two escapes.
            rune = 0xfffd;
            if (unit < 0xdc00 && pos_ + 6 <= s.size() && s[pos_] == '\\' && s[pos_ + 1] == 'u') {
              int32_t low = Hex4(s, pos_ + 2);
              if (low >= 0xdc00 && low < 0xe000) {
                rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) +
                       (static_cast<char32_t>(low) - 0xdc00);
                pos_ += 6;
              }
            }
          }
          held += utf8::EncodeRune(rune, buf + held);
          break;
        }
        default:  // " \ /
          buf[held++] = e;
      }
    }
    flush();
  }
}

void Reader::ReadTime(Time* out) {
  std::string text;
  ReadString(&text);
  if (text.empty() || text == "0001-01-01T00:00:00Z") {
    // Both are the zero time: ours and the one older writers stored.
    *out = Time();
    return;
  }
  Result<Time> parsed = ParseRFC3339(text);
  if (!parsed.ok() || !YearInRange(text)) {
    std::string value = "string " + Quote(ClipForMessage(text));
    std::string field = FieldPath();
    std::string message =
        field.empty()
            ? Sprintf("json: cannot unmarshal %s into value of type time", value)
            : Sprintf("json: cannot unmarshal %s into field %q of type time", value, field);
    Fail(WithPayload(std::move(message), TypeError{value, field, "time"}, {},
                     ErrorKind::kInvalidInput));
    return;
  }
  *out = *parsed;
}

void Reader::Skip() {
  SkipSpace();
  if (pos_ >= data_.size()) return;
  auto skip_string = [&] {
    ++pos_;
    while (pos_ < data_.size() && data_[pos_] != '"') pos_ += data_[pos_] == '\\' ? 2 : 1;
    pos_ = std::min(pos_ + 1, data_.size());
  };
  char c = data_[pos_];
  if (c == '"') return skip_string();
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos_ < data_.size()) {
      c = data_[pos_];
      if (c == '"') {
        skip_string();
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return;
      }
    }
    return;
  }
  while (pos_ < data_.size()) {
    c = data_[pos_];
    if (IsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') break;
    ++pos_;
  }
}

std::string_view Reader::ReadRaw() {
  SkipSpace();
  size_t start = pos_;
  Skip();
  return data_.substr(start, pos_ - start);
}

void Reader::BeginObject() {
  SkipSpace();
  ++pos_;
}

bool Reader::NextKey(std::string* key) {
  SkipSpace();
  if (pos_ >= data_.size()) return false;
  if (data_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (data_[pos_] == ',') ++pos_;
  ReadString(key);
  SkipSpace();
  ++pos_;  // the colon
  return true;
}

void Reader::BeginArray() {
  SkipSpace();
  ++pos_;
}

bool Reader::NextElement() {
  SkipSpace();
  if (pos_ >= data_.size()) return false;
  if (data_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (data_[pos_] == ',') ++pos_;
  return true;
}

std::string Reader::FieldPath() const {
  std::string path;
  for (std::string_view name : path_) {
    if (!path.empty()) path += '.';
    path += name;
  }
  return path;
}

void Reader::Mismatch(std::string_view type) {
  std::string_view value = KindName(Peek());
  Skip();
  std::string field = FieldPath();
  std::string message =
      field.empty()
          ? Sprintf("json: cannot unmarshal %s into value of type %s", value, type)
          : Sprintf("json: cannot unmarshal %s into field %q of type %s", value, field, type);
  Fail(WithPayload(std::move(message), TypeError{std::string(value), field, std::string(type)}, {},
                   ErrorKind::kInvalidInput));
}

void Reader::NumberMismatch(std::string_view number, std::string_view type) {
  std::string value = "number " + ClipForMessage(number);
  std::string field = FieldPath();
  std::string message =
      field.empty()
          ? Sprintf("json: cannot unmarshal %s into value of type %s", value, type)
          : Sprintf("json: cannot unmarshal %s into field %q of type %s", value, field, type);
  Fail(WithPayload(std::move(message), TypeError{value, field, std::string(type)}, {},
                   ErrorKind::kInvalidInput));
}

void Reader::UnknownField(std::string_view key) {
  Skip();
  if (options_.allow_unknown_fields) return;
  Fail(KindErrorf(ErrorKind::kInvalidInput, "json: unknown field %q", ClipForMessage(key)));
}

void Reader::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

}  // namespace pluvo::json
