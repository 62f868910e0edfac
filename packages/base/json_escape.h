// JSON string escaping: the one routine behind the JSON writer and the log handlers, so
// that every JSON text the server writes escapes the same characters the same way.
//
//   std::string out;
//   json::AppendQuoted(out, "a <b>\n");                        // "a \u003cb\u003e\n"
//   json::AppendQuoted(out, text, {.html = false});           // < > & as they are
//   json::AppendEscaped(out, prefix);                          // no quotes around it
#pragma once

#include <string>
#include <string_view>

namespace pluvo::json {

// Always escaped: " and \ (as \" and \\), line feed, carriage return and tab (as \n, \r,
// \t) and every other byte below 0x20 (as \u00XX).
struct EscapeOptions {
  // < > & as \u003c \u003e \u0026, so JSON embedded in HTML cannot close a script element
  // or start an entity.
  bool html = true;
  // Invalid UTF-8 bytes become \ufffd and U+2028 U+2029 become \u2028 \u2029 (they end a
  // line in script text); off, every byte from 0x80 on is copied as it is.
  bool utf8 = true;
};

// Appends the escaped text, without quotes.
void AppendEscaped(std::string& out, std::string_view text, EscapeOptions options = {});

// Appends the escaped text in double quotes.
void AppendQuoted(std::string& out, std::string_view text, EscapeOptions options = {});

}  // namespace pluvo::json
