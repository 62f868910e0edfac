/*
 * Reads loosely typed JSON parameter values as text, number, boolean or comparable text, answering
 * nullopt where a value does not fit. The public readers turn away a null Value before they look
 * at its JSON tree. Numbers held in strings end in ParseFinite, whichever function takes them, and
 * FormatParamNumber gives reals the spelling that ComparableParamText hands on for matching.
 */
#include "packages/generationengine/param_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "packages/base/strings.h"

namespace pluvo::generationengine {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses a decimal real; from_chars accepts "inf" and "nan", which no parameter may hold.
std::optional<double> ParseFinite(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so "+5" has to become "5" first.
  if (text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check refuses trailing characters: for "12px" the parse stops at "p", so there is no
  // number.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool IsEmptyParamValue(const json::Value& value) {
  if (value.is_null()) return true;
  const auto& tree = value.get();
  return tree.is_string() && strings::TrimSpace(tree.get_ref<const std::string&>()).empty();
}

std::optional<std::string> ParamTextValue(const json::Value& value) {
  if (value.is_null() || !value.get().is_string()) return std::nullopt;
  return value.get().get<std::string>();
}

std::optional<double> ParamFloatValue(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  const auto& tree = value.get();
  // nlohmann counts unsigned numbers as integers too, so they are kept out of this branch: read as
  // int64_t, 18446744073709551615 would turn negative.
  if (tree.is_number_integer() && !tree.is_number_unsigned()) {
    return static_cast<double>(tree.get<int64_t>());
  }
  if (tree.is_number_unsigned()) return static_cast<double>(tree.get<uint64_t>());
  if (tree.is_number_float()) return tree.get<double>();
  if (tree.is_string()) return ParseFinite(strings::TrimSpace(tree.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<bool> ParamBoolValue(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  const auto& tree = value.get();
  if (tree.is_boolean()) return tree.get<bool>();
  if (!tree.is_string()) return std::nullopt;
  std::string word = strings::ToLowerASCII(strings::TrimSpace(tree.get_ref<const std::string&>()));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

std::optional<std::string> ComparableParamText(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  const auto& tree = value.get();
  if (tree.is_string()) {
    return std::string(strings::TrimSpace(tree.get_ref<const std::string&>()));
  }
  // Integers are written from their own digits: a double would round wide ones.
  if (tree.is_number_unsigned()) return std::to_string(tree.get<uint64_t>());
  if (tree.is_number_integer()) return std::to_string(tree.get<int64_t>());
  if (tree.is_number_float()) return FormatParamNumber(tree.get<double>());
  return std::nullopt;
}

std::string FormatParamNumber(double number) {
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  // Both bounds are strict because 2^63 does not fit int64_t and casting it would be undefined.
  // Going through the integer also writes -0.0 as "0".
  if (std::isfinite(number) && number == std::trunc(number) && number > -kInt64Bound &&
      number < kInt64Bound) {
    return std::to_string(static_cast<int64_t>(number));
  }
  // The longest fixed forms belong to tiny numbers, with over 300 zeros after the point, and stay
  // under 340 characters.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(number);
  return std::string(buffer, end);
}

std::optional<double> ParseJSONNumberText(std::string_view text) {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero must stand alone: in "01" the 1 matches no later part, so the final length
  // check fails.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The grammar admits "1e999", which ParseFinite then turns down as out of range.
  return ParseFinite(text);
}

}  // namespace pluvo::generationengine
