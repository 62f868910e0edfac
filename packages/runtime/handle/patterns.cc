/*
 * Compiles the library's text patterns and applies them to identifiers and log text. Each accessor
 * keeps its pattern in a function-local static, so the first call compiles it, even when threads
 * race, and later calls share it. The text helpers edit a copy and leave their input alone.
 */
#include "packages/runtime/handle/patterns.h"

namespace pluvo::runtime::handle {
namespace {

const RE2& Compiled(const char* pattern) {
  // Never destroyed: the patterns live as long as the library.
  return *new RE2(pattern);
}

}  // namespace

const RE2& TerminalEscapePattern() {
  static const RE2& re = Compiled(R"(\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07]*(?:\x07|\x1b\\)))");
  return re;
}
const RE2& AddressCredentialPattern() {
  static const RE2& re = Compiled(R"((?i)(https?://)[^/@\s]+@)");
  return re;
}
// The group keeps the name and separator; the value ends at white space or "&", so "token=abc&x=1"
// becomes "token=***&x=1".
const RE2& NamedCredentialPattern() {
  static const RE2& re =
      Compiled(R"((?i)((?:token|api[_-]?key|secret|password)(?:=|:\s*))[^\s&]+)");
  return re;
}
const RE2& BearerCredentialPattern() {
  static const RE2& re = Compiled(R"((?i)(authorization:\s*bearer\s+)[^\s&]+)");
  return re;
}
const RE2& IdentifierPattern() {
  static const RE2& re = Compiled(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)");
  return re;
}
const RE2& EnvironmentNamePattern() {
  static const RE2& re = Compiled(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  return re;
}
const RE2& DiagnosticsGroupPattern() {
  static const RE2& re = Compiled(R"(^(install|[0-9]{8}T[0-9]{6}\.[0-9]{9}Z-[0-9a-f]{16})$)");
  return re;
}
const RE2& DiagnosticsLogPattern() {
  static const RE2& re =
      Compiled(R"(^(stdout|stderr|[0-9]{3,}(\.fallback)?\.(stdout|stderr))\.log(\.1)?$)");
  return re;
}
const RE2& ServiceInstanceLogPattern() {
  static const RE2& re = Compiled(R"(^[A-Za-z0-9][A-Za-z0-9._-]*\.log(\.1|\.gz)?$)");
  return re;
}

// PartialMatch is enough because the pattern carries its own ^ and $. Empty text and text over 128
// characters fail.
bool IsIdentifier(std::string_view text) { return RE2::PartialMatch(text, IdentifierPattern()); }

std::string StripTerminalEscapes(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, TerminalEscapePattern(), "");
  return out;
}

std::string RedactCredentials(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, AddressCredentialPattern(), R"(\1***@)");
  RE2::GlobalReplace(&out, NamedCredentialPattern(), R"(\1***)");
  RE2::GlobalReplace(&out, BearerCredentialPattern(), R"(\1***)");
  return out;
}

}  // namespace pluvo::runtime::handle
