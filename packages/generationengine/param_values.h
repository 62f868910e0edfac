// The value readings shared by parameter normalisation, translation and the execution
// budget. A parameter value is any JSON value; a null Value is no value.
//
//   ParamFloatValue(" 12 ")  -> 12        ParamBoolValue(" Yes ") -> true
//   ComparableParamText(3.0) -> "3"       IsEmptyParamValue("  ") -> true
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/json_value.h"

namespace pluvo::generationengine {

// No value, or a text whose trimmed text is empty. Zero, false and empty lists are values.
bool IsEmptyParamValue(const json::Value& value);

// The text of a text value (a string), untrimmed.
std::optional<std::string> ParamTextValue(const json::Value& value);

// Any integer or real, or a text whose trimmed text parses as a finite real. Booleans are
// not numbers.
std::optional<double> ParamFloatValue(const json::Value& value);

// A boolean, or a text that trimmed and lower-cased is 1/on/yes/true or 0/no/off/false.
// Numbers are not booleans.
std::optional<bool> ParamBoolValue(const json::Value& value);

// A text's trimmed text, or a number's formatted number; none for anything else.
std::optional<std::string> ComparableParamText(const json::Value& value);

// A whole number as a decimal integer (3.0 as 3), any other as the shortest plain decimal
// that reads back exactly, never in exponent form.
std::string FormatParamNumber(double number);

// The real of text that is exactly one JSON number literal (a number kept as text).
std::optional<double> ParseJSONNumberText(std::string_view text);

}  // namespace pluvo::generationengine
