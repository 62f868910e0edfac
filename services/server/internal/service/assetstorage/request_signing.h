// Pieces shared by the object stores' request signers: RFC 3986 percent-encoding, the
// sorted canonical query and the compact UTC time stamp both signature schemes use.
//
//   std::string path = signing::UriEncode("/bucket/a b.png", /*keep_slash=*/true);
//   std::string query = signing::CanonicalQuery({{"b", "2"}, {"a", "1"}});  // "a=1&b=2"
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::service::assetstorage::signing {

// Names and values as they are meant, not yet encoded; order as given.
using Params = std::vector<std::pair<std::string, std::string>>;

// Every byte outside A-Z a-z 0-9 "-" "_" "." "~" as "%XX" (uppercase); "/" stays when
// keep_slash.
std::string UriEncode(std::string_view text, bool keep_slash);

// Each name and value encoded, the pairs sorted by encoded name and then value, joined
// with "&". With bare_empty_names a pair without value is written as its name alone.
std::string CanonicalQuery(const Params& query, bool bare_empty_names = false);

// "20150830T123600Z".
std::string CompactTime(std::chrono::system_clock::time_point time);
// "20150830".
std::string CompactDate(std::chrono::system_clock::time_point time);

// Trimmed, with every run of blanks inside collapsed to one: the canonical header value.
std::string CanonicalHeaderValue(std::string_view value);

}  // namespace pluvo::service::assetstorage::signing
