// Headers: the header fields of a request or an answer. Names compare without regard to
// ASCII letter case and keep the spelling they were first given; a name may carry several
// values, kept in the order they were added.
//
//   Headers h;
//   h.Set("Content-Type", "application/json");
//   h.Add("Vary", "Origin");
//   std::string type = h.Get("content-type");   // "application/json"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::httpserver {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a name may stand in a header field: a non-empty token of RFC 9110.
bool ValidHeaderName(std::string_view name);
// The value with every CR, LF and NUL replaced by a blank, so that a value taken from
// outside input can never start a field or an answer of its own.
std::string SanitizeHeaderValue(std::string_view value);

namespace internal {
// A Content-Length value: a non-negative decimal number, blanks around it allowed.
bool ParseContentLength(std::string_view text, int64_t* out);
}  // namespace internal

}  // namespace pluvo::httpserver
