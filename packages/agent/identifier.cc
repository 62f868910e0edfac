#include "packages/agent/identifier.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::agent::internal {
namespace {

bool IsControlRune(char32_t r) { return r <= 0x1f || (r >= 0x7f && r <= 0x9f); }

}  // namespace

Result<std::string> NormalizeIdentifier(std::string_view label, std::string_view value) {
  std::string_view trimmed = strings::TrimSpace(value);
  if (trimmed.empty()) return Errorf("%w: %s is empty", ErrInvalidArgument(), label);
  if (trimmed.size() > kMaxIdentifierBytes) {
    return Errorf("%w: %s exceeds %d bytes", ErrInvalidArgument(), label, kMaxIdentifierBytes);
  }
  for (std::string_view rest = trimmed; !rest.empty();) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(rest, &rune);
    // Such an id could not be stored or sent as JSON text and read back unchanged.
    if (n == 0) return Errorf("%w: %s is not valid UTF-8", ErrInvalidArgument(), label);
    if (strings::IsSpaceRune(rune) || IsControlRune(rune)) {
      return Errorf("%w: %s contains whitespace or control characters", ErrInvalidArgument(),
                    label);
    }
    rest.remove_prefix(n);
  }
  return std::string(trimmed);
}

Error ValidateRequiredIdentifier(std::string_view label, std::string_view value) {
  Result<std::string> normalized = NormalizeIdentifier(label, value);
  if (!normalized.ok() || *normalized != value) {
    return Errorf("%w: invalid %s", ErrInvalidArgument(), label);
  }
  return Error();
}

Error ValidateOptionalRunID(std::string_view label, std::string_view value) {
  if (value.empty()) return Error();
  return ValidateRequiredIdentifier(label, value);
}

std::string_view ValidUTF8Prefix(std::string_view text, size_t limit) {
  // A prefix is valid exactly when it ends on a rune boundary reached before any invalid
  // sequence, so the longest one is the last such boundary within the limit.
  size_t end = 0;
  while (end < text.size()) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text.substr(end), &rune);
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return text.substr(0, end);
}

std::string NormalizeOptionalText(std::string_view text, size_t limit) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.size() <= limit) return std::string(trimmed);
  return std::string(strings::TrimSpace(ValidUTF8Prefix(trimmed, limit)));
}

bool Blank(std::string_view text) { return strings::TrimSpace(text).empty(); }

}  // namespace pluvo::agent::internal
