// Web text the account needs and the base library lacks: URL-safe base64 without padding,
// a query encoded in the standard form (with pluvo::QueryEscape), and resolving a reference
// against a base URL.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"
#include "packages/base/url.h"

namespace pluvo::commercialruntime::account::internal {

// RFC 4648 URL-safe alphabet, no "=" padding.
std::string Base64URL(std::string_view bytes);

// "a=1&b=2" with the keys sorted by bytes and each value escaped.
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);
// The first value of key in a raw query, "+" read as a space; empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

// base (absolute, normalised) with reference resolved onto it: a reference path starting
// with "/" replaces the base's path, another one is appended to it; the reference's query
// and fragment are its own.
[[nodiscard]] Result<URL> ResolveOn(const URL& base, std::string_view reference);

}  // namespace pluvo::commercialruntime::account::internal
