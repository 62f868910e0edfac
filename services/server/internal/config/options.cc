/*
 * Turns short texts from flags and environment variables into checked values. ParseDecimalInt is
 * the strict base: it accepts no blanks, so ParseServerPort trims first and then narrows the
 * range.
 */
#include "services/server/internal/config/options.h"

#include <charconv>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/config/env_vars.h"

namespace pluvo::config {

bool TruthyEnvValue(std::string_view value) {
  std::string word = strings::ToLower(strings::TrimSpace(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool ExitOnStdinCloseEnabled(const EnvLookup& lookup) {
  // An empty lookup cannot be asked, so it counts as the variable being unset.
  if (!lookup) return false;
  return TruthyEnvValue(lookup(kEnvExitOnStdinClose).value_or(""));
}

Result<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  // from_chars stops at the first non-digit and its end pointer is not examined, so without this
  // check "80a" would pass as 80.
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return Errorf("parsing %q: invalid syntax", text);
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  if (ec != std::errc() || magnitude > limit) {
    return Errorf("parsing %q: value out of range", text);
  }
  // Negating while unsigned avoids signed overflow for the magnitude 2^63, which becomes
  // INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<int> ParseServerPort(std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(int64_t port, ParseDecimalInt(strings::TrimSpace(text)));
  if (port < 0 || port > 65535) return Error("port must be between 0 and 65535");
  return static_cast<int>(port);
}

Result<std::string> CleanConfigPath(std::string_view value) {
  std::string trimmed = strings::TrimSpaceCopy(value);
  // Returns before Abs so that blank stays "no file" and is not resolved against the current
  // directory.
  if (trimmed.empty()) return std::string();
  auto absolute = filepath::Abs(trimmed);
  if (!absolute.ok()) return Errorf("resolving config path %s: %w", trimmed, absolute.error());
  return std::move(absolute).value();
}

}  // namespace pluvo::config
