/*
 * Maps a numeric HTTP status to its reason phrase through a table fixed at compile time, so a
 * lookup allocates nothing, takes no lock and may run on several threads at once. A new code must
 * go in at its numeric place and the array's declared size must grow with it: a size larger than
 * the list would add entries with code 0 at the end and break the order.
 */
#include "packages/httpserver/status_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pluvo::httpserver {

namespace {

// Sorted by code, so that a lookup is a binary search.
constexpr std::array<std::pair<int, std::string_view>, 62> kStatusTexts{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view StatusText(int status) {
  // Finds the first entry whose code is not below status, which need not be an exact match: 404
  // lands on its own entry, 209 on 226, and 512 on end().
  auto found = std::lower_bound(kStatusTexts.begin(), kStatusTexts.end(), status,
                                [](const auto& entry, int code) { return entry.first < code; });
  // The end check must come first, since end() must not be dereferenced; the comparison then turns
  // away a neighbour, such as 226 found for 209 or 100 found for -1.
  if (found == kStatusTexts.end() || found->first != status) return "";
  return found->second;
}

}  // namespace pluvo::httpserver
