// The package-level text patterns of the runtime library, compiled once. Other code refers
// to them by number: 1 terminal escapes, 2 credentials in an address, 3 named credential
// values, 4 identifiers, 5 environment variable names, 6 diagnostics groups, 7 their log
// files, 8 log files of a service instance.
//
//   if (!RE2::FullMatch(id, handle::IdentifierPattern())) return Invalid(id);
//   std::string line = handle::RedactCredentials(handle::StripTerminalEscapes(raw));
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace pluvo::runtime::handle {

const RE2& TerminalEscapePattern();     // 1
const RE2& AddressCredentialPattern();  // 2, replaced by "${1}***@"
const RE2& NamedCredentialPattern();    // 3, replaced by "${1}***"
// Beside 3: the value of an "Authorization: Bearer" header, replaced by "${1}***".
const RE2& BearerCredentialPattern();
const RE2& IdentifierPattern();          // 4
const RE2& EnvironmentNamePattern();     // 5
const RE2& DiagnosticsGroupPattern();    // 6
const RE2& DiagnosticsLogPattern();      // 7
const RE2& ServiceInstanceLogPattern();  // 8

// True when the whole text is an identifier (pattern 4).
bool IsIdentifier(std::string_view text);

// Removes every terminal escape sequence (pattern 1).
std::string StripTerminalEscapes(std::string_view text);
// Hides credentials in addresses, named credential values and bearer tokens, so that
// install logs and their lines never show them.
std::string RedactCredentials(std::string_view text);

}  // namespace pluvo::runtime::handle
