/*
 * Builds ids by joining a prefix to digits from the random source. The two public functions differ
 * only when that source fails: one returns the error, the other uses the clock.
 */
#include "services/server/internal/platform/id/id.h"

#include "packages/base/crypto.h"
#include "packages/base/time_text.h"

namespace pluvo::platform::id {
namespace {

constexpr size_t kRandomBytes = 8;

std::string WithPrefix(std::string_view prefix, std::string_view digits) {
  std::string out;
  // For "task" and 16 digits this reserves 4 + 1 + 16 = 21 characters.
  out.reserve(prefix.size() + 1 + digits.size());
  out.append(prefix);
  out.push_back('-');
  out.append(digits);
  return out;
}

}  // namespace

Result<std::string> RandomID(std::string_view prefix) {
  PLUVO_ASSIGN_OR_RETURN(std::string digits, crypto::RandomHex(kRandomBytes));
  return WithPrefix(prefix, digits);
}

std::string MustRandomID(std::string_view prefix) {
  Result<std::string> digits = crypto::RandomHex(kRandomBytes);
  if (digits.ok()) return WithPrefix(prefix, *digits);
  // These digits are decimal, and 19 of them for present-day times, so such an id is longer than
  // usual.
  return WithPrefix(prefix, std::to_string(Time::Now().UnixNano()));
}

}  // namespace pluvo::platform::id
