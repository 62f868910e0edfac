#include "packages/base/yaml_writer.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::yaml {
namespace {

using nlohmann::ordered_json;

constexpr int kIndentStep = 2;

// Words other readers take for null or booleans (YAML 1.1 included): never written plain.
constexpr std::array<std::string_view, 14> kReservedWords = {
    "null", "~", "true", "false", "yes", "no", "on", "off", "y", "n", "nan", "inf", ".nan", ".inf"};

// Starting a plain scalar with one of these means something else to a reader. Digits,
// signs and dots are here too: whatever might read as a number is quoted.
constexpr std::string_view kPlainStartRefused = "-?:,[]{}#&*!|>'\"%@`+.0123456789 \t";

// Code points a reader treats as line breaks or byte-order marks, or that are C1 controls;
// they only survive inside double quotes, escaped.
bool IsSpecialCodePoint(char32_t rune) {
  return (rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF;
}

// Characters that only double quotes can carry: controls other than tab and line feed,
// and the special code points.
bool NeedsQuotes(std::string_view text, bool allow_line_breaks) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n' ? !allow_line_breaks : (c < 0x20 && c != '\t') || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = utf8::DecodeRune(text.substr(i), &rune);
    if (IsSpecialCodePoint(rune)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

bool CanBePlain(std::string_view text) {
  if (text.empty() || kPlainStartRefused.find(text.front()) != std::string_view::npos) {
    return false;
  }
  const std::string lowered = strings::ToLowerASCII(text);
  for (std::string_view word : kReservedWords) {
    if (lowered == word) return false;
  }
  if (text == "<<" || text.back() == ' ' || text.back() == ':') return false;
  if (text.find('\t') != std::string_view::npos || text.find(": ") != std::string_view::npos ||
      text.find(" #") != std::string_view::npos) {
    return false;
  }
  return !NeedsQuotes(text, /*allow_line_breaks=*/false);
}

// A literal block reads back exactly when its indentation can be detected from the first
// line with content and no character needs an escape.
bool CanBeLiteral(std::string_view text) {
  if (text.find('\n') == std::string_view::npos || NeedsQuotes(text, true)) return false;
  const size_t first = text.find_first_not_of('\n');
  if (first == std::string_view::npos) return false;
  return text[first] != ' ' && text[first] != '\t';
}

void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendDoubleQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text.substr(i), &rune);
    if (n == 0) n = 1;
    if (IsSpecialCodePoint(rune)) {
      AppendHex(out, "\\u", static_cast<uint32_t>(rune), 4);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendLiteral(std::string& out, std::string_view text, int indent) {
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  out += '\n';
  const std::string_view body = text.substr(0, text.size() - trailing);
  size_t start = 0;
  while (true) {
    const size_t end = body.find('\n', start);
    const std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      out.append(static_cast<size_t>(indent), ' ');
      out.append(line);
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Keep chomping reads the line feeds after the last line back from the empty lines.
  for (size_t i = 1; i < trailing; ++i) out += '\n';
}

class Emitter {
 public:
  Result<std::string> Run(const ordered_json& root) && {
    if (root.is_object() && !root.empty()) {
      Mapping(root, 0, /*first_prefix=*/"");
    } else if (root.is_array() && !root.empty()) {
      Sequence(root, 0);
    } else {
      Scalar(root, kIndentStep);
      if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    }
    if (error_) return error_;
    return std::move(out_);
  }

 private:
  // The entries of a non-empty mapping at indent; the first line starts with first_prefix
  // instead of the indent (a sequence item's "- ").
  void Mapping(const ordered_json& map, int indent, std::string_view first_prefix) {
    bool first = true;
    for (const auto& [key, value] : map.items()) {
      if (first && !first_prefix.empty()) {
        out_ += first_prefix;
      } else {
        out_.append(static_cast<size_t>(indent), ' ');
      }
      first = false;
      Key(key);
      out_ += ':';
      Child(value, indent);
    }
  }

  void Sequence(const ordered_json& list, int indent) {
    for (const ordered_json& item : list) {
      if (item.is_object() && !item.empty()) {
        Mapping(item, indent + kIndentStep, std::string(static_cast<size_t>(indent), ' ') + "- ");
        continue;
      }
      out_.append(static_cast<size_t>(indent), ' ');
      out_ += '-';
      Child(item, indent);
    }
  }

  // The value after "key:" or "-" of a line at indent.
  void Child(const ordered_json& value, int indent) {
    if (value.is_object() && !value.empty()) {
      out_ += '\n';
      Mapping(value, indent + kIndentStep, "");
    } else if (value.is_array() && !value.empty()) {
      out_ += '\n';
      Sequence(value, indent + kIndentStep);
    } else {
      out_ += ' ';
      Scalar(value, indent + kIndentStep);
      if (out_.back() != '\n') out_ += '\n';
    }
  }

  void Key(const std::string& key) {
    if (!utf8::Valid(key)) return Fail("yaml: key is not UTF-8");
    if (CanBePlain(key)) {
      out_ += key;
    } else {
      AppendDoubleQuoted(out_, key);
    }
  }

  // A scalar, or an empty collection; block content goes at content_indent.
  void Scalar(const ordered_json& value, int content_indent) {
    switch (value.type()) {
      case ordered_json::value_t::null:
        out_ += "null";
        return;
      case ordered_json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case ordered_json::value_t::number_integer:
      case ordered_json::value_t::number_unsigned:
        out_ += value.dump();
        return;
      case ordered_json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) return Fail("yaml: number is not finite");
        out_ += value.dump();
        return;
      case ordered_json::value_t::string:
        return String(value.get_ref<const std::string&>(), content_indent);
      case ordered_json::value_t::object:
        out_ += "{}";
        return;
      case ordered_json::value_t::array:
        out_ += "[]";
        return;
      default:
        return Fail("yaml: value cannot be written");
    }
  }

  void String(std::string_view text, int content_indent) {
    if (!utf8::Valid(text)) return Fail("yaml: text is not UTF-8");
    if (CanBePlain(text)) {
      out_.append(text);
    } else if (CanBeLiteral(text)) {
      AppendLiteral(out_, text, content_indent);
    } else {
      AppendDoubleQuoted(out_, text);
    }
  }

  void Fail(const char* message) {
    if (!error_) error_ = Error(message);
  }

  std::string out_;
  Error error_;
};

}  // namespace

Result<std::string> Write(const ordered_json& value) { return Emitter().Run(value); }

}  // namespace pluvo::yaml
