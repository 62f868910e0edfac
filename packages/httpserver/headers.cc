/*
 * Keeps header fields in one flat vector and answers lookups with a linear scan that ignores ASCII
 * case. Set hands a new name to Add, which appends, so the vector's order is the order in which
 * names first came or values were added. The free functions at the end work on plain text and
 * touch no stored field.
 */
#include "packages/httpserver/headers.h"

#include <algorithm>
#include <charconv>

#include "packages/base/strings.h"

namespace pluvo::httpserver {

std::string Headers::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (strings::EqualFoldASCII(field.first, name)) return field.second;
  }
  // A missing name and a field stored with an empty value give the same result here; Has tells
  // them apart.
  return std::string();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Field& field : fields_) {
    if (strings::EqualFoldASCII(field.first, name)) values.push_back(field.second);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& field) {
    return strings::EqualFoldASCII(field.first, name);
  });
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) {
    return strings::EqualFoldASCII(field.first, name);
  });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // With A:1, B:2, a:3 stored, Set("a", "9") leaves A:9, B:2.
  it->second.assign(value);
  // Later values of the same name go; the first keeps its place and spelling.
  fields_.erase(std::remove_if(
                    std::next(it), fields_.end(),
                    [&](const Field& field) { return strings::EqualFoldASCII(field.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for the fields a usual request or answer has, taken once rather than regrown.
  constexpr size_t kUsualFields = 8;
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(
                    fields_.begin(), fields_.end(),
                    [&](const Field& field) { return strings::EqualFoldASCII(field.first, name); }),
                fields_.end());
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    // Bytes from 0x80 up fit no range and no punctuation, so a non-ASCII name fails, as does one
    // with a blank or a colon.
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // One blank per byte keeps the length: "a\r\nb" becomes "a", two blanks, "b".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

namespace internal {

bool ParseContentLength(std::string_view text, int64_t* out) {
  text = strings::TrimSpace(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The number must fill the whole text: "12, 12" stops at the comma and fails, though *out
  // already holds 12. "-5" parses but fails on its sign, and a number too large for int64_t sets
  // ec. Callers may use *out only after true.
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

}  // namespace internal

}  // namespace pluvo::httpserver
