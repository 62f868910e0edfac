/*
 * Expands a printf-like template over typed arguments. FormatMessage parses each directive into
 * flags, width and precision, takes the next argument and hands both to FormatOne, which picks the
 * text for the verb and has Pad fit it to the width. Mistakes in a template do not stop the work:
 * a wrong type, an unknown verb, a missing or a spare argument shows up in the output as a "%!"
 * note. The %w verb also records its error in the caller's list, which ties the text to its
 * causes. Quote does the escaping for %q.
 */
#include "packages/base/format.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "packages/base/utf8.h"

namespace pluvo {

namespace {

// The flags, width and precision written between "%" and the verb.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  // -1 means not given, here and in precision. No text is shorter than -1, so an unset width never
  // pads; a precision of 0 stays distinct, so "%.0f" differs from "%f".
  int width = -1;
  int precision = -1;
};

// Decides what Quote may copy as it is. U+0020 is the only space accepted; others such as U+00A0,
// like control, format, private-use and unassigned code points, end in the default case and get
// escaped.
bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  int8_t category = u_charType(static_cast<UChar32>(r));
  switch (category) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros; bits above them
// are lost. 0x1b in 4 digits gives "001b".
void AppendHex(std::string& out, uint64_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xf];
  }
}

// Width counts code points, not bytes, and text already wide enough is never cut. Left alignment
// wins over zero filling, which applies to numbers only.
void Pad(std::string& out, std::string_view body, const Directive& d, bool numeric = false) {
  int len = static_cast<int>(utf8::CountRunes(body));
  if (d.width <= len) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(d.width - len);
  if (d.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (d.zero && numeric) {
    // Zeros go between sign and digits: "-5" at width 5 becomes "-0005".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Shortest text that reads back as the same double, in the %g layout.
std::string ShortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as v. The layout
  // is then rebuilt from those digits and the exponent.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e[+-]XX
  bool negative = !sci.empty() && sci[0] == '-';
  std::string body = negative ? sci.substr(1) : sci;
  size_t e = body.find('e');
  std::string mantissa = body.substr(0, e);
  int exponent = std::stoi(body.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int nd = static_cast<int>(digits.size());
  // Where the decimal point falls, counted in digits from the left: 12.5 has digits "125" and dp
  // 2, 0.05 has "5" and dp -1.
  int dp = exponent + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = negative ? "-" : "";
  // -0 compares equal to 0, so its sign has to come from the text.
  if (v == 0) return negative ? "-0" : "0";
  // 100000 (exponent 5) stays plain and 1000000 becomes "1e+06"; 0.0001 stays plain and 0.00001
  // becomes "1e-05".
  if (exponent < -4 || exponent >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int ax = std::abs(exponent);
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string PlainText(const FmtArg& arg) {
  switch (arg.type()) {
    case FmtArg::Type::kText:
      return std::string(arg.text());
    case FmtArg::Type::kSigned:
      return std::to_string(arg.int_value());
    case FmtArg::Type::kUnsigned:
      return std::to_string(arg.uint_value());
    case FmtArg::Type::kFloat:
      return ShortestFloat(arg.float_value());
    case FmtArg::Type::kBool:
      return arg.uint_value() ? "true" : "false";
    case FmtArg::Type::kError:
      return arg.error()->ok() ? "<nil>" : arg.error()->Message();
    case FmtArg::Type::kTextList: {
      std::string out = "[";
      const auto& list = *arg.list();
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
      }
      return out + "]";
    }
  }
  return "";
}

std::string BadVerb(char verb, const FmtArg& arg) {
  const char* type = "?";
  switch (arg.type()) {
    case FmtArg::Type::kText:
      type = "string";
      break;
    case FmtArg::Type::kSigned:
      type = "int";
      break;
    case FmtArg::Type::kUnsigned:
      type = "uint";
      break;
    case FmtArg::Type::kFloat:
      type = "float64";
      break;
    case FmtArg::Type::kBool:
      type = "bool";
      break;
    case FmtArg::Type::kError:
      type = "error";
      break;
    case FmtArg::Type::kTextList:
      type = "[]string";
      break;
  }
  // The verb d with the text x gives "%!d(string=x)".
  return std::string("%!") + verb + "(" + type + "=" + PlainText(arg) + ")";
}

// Rebuilds a small printf format from the "+" and "#" flags and the precision. Width and filling
// are left out because Pad applies them to the result. Output past 511 characters is cut.
std::string PrintfFloat(char verb, const Directive& d, double v) {
  std::string f = "%";
  if (d.plus) f += '+';
  if (d.sharp) f += '#';
  if (d.precision >= 0) f += "." + std::to_string(d.precision);
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof(buf), f.c_str(), v);
  return buf;
}

// %q: a quoted string, a quoted list of them, or a quoted character for an integer.
void FormatQuoted(std::string& out, const Directive& d, const FmtArg& arg) {
  using T = FmtArg::Type;
  if (arg.type() == T::kSigned || arg.type() == T::kUnsigned) {
    // A quoted character, as for a rune.
    uint64_t code =
        arg.type() == T::kSigned ? static_cast<uint64_t>(arg.int_value()) : arg.uint_value();
    std::string rune;
    // Values that are no code point print as the replacement character.
    utf8::AppendRune(rune, code > 0x10ffff ? char32_t{0xfffd} : static_cast<char32_t>(code));
    std::string q = Quote(rune);
    // Quote puts a double quote at each end, so both positions exist and can be swapped for single
    // quotes.
    q.front() = '\'';
    q.back() = '\'';
    Pad(out, q, d);
    return;
  }
  if (arg.type() == T::kTextList) {
    std::string text = "[";
    const auto& list = *arg.list();
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text += ' ';
      text += Quote(list[i]);
    }
    Pad(out, text + "]", d);
    return;
  }
  if (arg.type() == T::kText || arg.type() == T::kError) {
    Pad(out, Quote(PlainText(arg)), d);
    return;
  }
  out += BadVerb('q', arg);
}

// %x and %X: an integer in hexadecimal with its sign, or the bytes of a text.
void FormatHex(std::string& out, char verb, const Directive& d, const FmtArg& arg) {
  using T = FmtArg::Type;
  std::string text;
  if (arg.type() == T::kSigned || arg.type() == T::kUnsigned) {
    // The magnitude in unsigned arithmetic, which also holds that of INT64_MIN.
    uint64_t v = arg.uint_value();
    if (arg.type() == T::kSigned) {
      v = static_cast<uint64_t>(arg.int_value());
      if (arg.int_value() < 0) v = 0 - v;
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), verb == 'x' ? "%llx" : "%llX",
                  static_cast<unsigned long long>(v));
    text = buf;
    // -255 was turned into 255 above, so this gives "-ff" and not sixteen digits of two's
    // complement.
    if (arg.type() == T::kSigned && arg.int_value() < 0) text = "-" + text;
  } else if (arg.type() == T::kText) {
    for (unsigned char c : arg.text()) AppendHex(text, c, 2);
    if (verb == 'X') {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else {
    out += BadVerb(verb, arg);
    return;
  }
  Pad(out, text, d, true);
}

// Renders one argument for one verb. A type the verb does not accept adds a note without padding;
// %s and %v accept every type.
void FormatOne(std::string& out, char verb, const Directive& d, const FmtArg& arg,
               std::vector<Error>* wrapped) {
  using T = FmtArg::Type;
  switch (verb) {
    case 's':
    case 'v': {
      if (verb == 'v' && arg.type() == T::kFloat && d.precision >= 0) {
        Pad(out, PrintfFloat('g', d, arg.float_value()), d, true);
        return;
      }
      std::string text = PlainText(arg);
      if (d.precision >= 0 && arg.type() == T::kText) {
        // Precision limits only text arguments here; an error's message keeps its full length.
        text = std::string(utf8::TruncateRunes(text, static_cast<size_t>(d.precision)));
      }
      if (verb == 'v' && d.plus && (arg.type() == T::kSigned) && arg.int_value() >= 0) {
        text = "+" + text;
      }
      Pad(out, text, d, arg.type() == T::kSigned || arg.type() == T::kUnsigned);
      return;
    }
    case 'w': {
      if (arg.type() != T::kError) {
        out += BadVerb('w', arg);
        return;
      }
      // Only a real failure becomes a cause; a success prints "<nil>" and is not recorded. With no
      // list to fill, the verb just prints the text.
      if (wrapped && !arg.error()->ok()) wrapped->push_back(*arg.error());
      Pad(out, PlainText(arg), d);
      return;
    }
    case 'q':
      FormatQuoted(out, d, arg);
      return;
    case 'd': {
      std::string text;
      if (arg.type() == T::kSigned) {
        text = std::to_string(arg.int_value());
        if (d.plus && arg.int_value() >= 0) text = "+" + text;
      } else if (arg.type() == T::kUnsigned) {
        text = std::to_string(arg.uint_value());
        if (d.plus) text = "+" + text;
      } else {
        out += BadVerb('d', arg);
        return;
      }
      Pad(out, text, d, true);
      return;
    }
    case 'x':
    case 'X':
      FormatHex(out, verb, d, arg);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v = 0;
      if (arg.type() == T::kFloat) {
        v = arg.float_value();
      } else {
        out += BadVerb(verb, arg);
        return;
      }
      // Without a precision, 0.1 prints as "0.1" under %g but "0.100000" under %f, where printf's
      // default of six decimals applies.
      std::string text =
          (verb == 'g' && d.precision < 0) ? ShortestFloat(v) : PrintfFloat(verb, d, v);
      Pad(out, text, d, true);
      return;
    }
    case 't': {
      if (arg.type() != T::kBool) {
        out += BadVerb('t', arg);
        return;
      }
      Pad(out, PlainText(arg), d);
      return;
    }
    default:
      // An unknown verb still uses up its argument, so later directives keep theirs.
      out += std::string("%!") + verb + "(" + PlainText(arg) + ")";
  }
}

}  // namespace

// Walks the text by code point and writes a double-quoted form in which each one is either copied
// or escaped. A byte that does not decode is written as "\x" and two digits, and decoding resumes
// at the next byte.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t len = utf8::DecodeRune(text.substr(i), &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    i += len;
    // Tested before IsPrintable, which accepts both and would let them through without the
    // backslash.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      utf8::AppendRune(out, r);
      continue;
    }
    switch (r) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < U' ' || r == 0x7f) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string FormatMessage(std::string_view format, const std::vector<FmtArg>& args,
                          std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive d;
    size_t j = i + 1;
    // A leading 0 is taken here as a flag, so "%05d" has zero filling and width 5, while the 0 in
    // "%10d" belongs to the width.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') {
        d.minus = true;
      } else if (f == '+') {
        d.plus = true;
      } else if (f == ' ') {
        d.space = true;
      } else if (f == '0') {
        d.zero = true;
      } else if (f == '#') {
        d.sharp = true;
      } else {
        break;
      }
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      d.width = (d.width < 0 ? 0 : d.width) * 10 + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      d.precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        d.precision = d.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // The loop's own step then moves past the verb.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    FormatOne(out, verb, d, args[next++], wrapped);
  }
  // Spare arguments are listed after the text: "a" with 1 and "b" gives "a%!(EXTRA 1, b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace pluvo
