// The only form in which a stored secret is ever shown: never more than its last four
// characters, and those only for secrets of 16 characters or more.
//
//   secretbox::MaskSecret("");                         // ""
//   secretbox::MaskSecret("short-key");                // "••••"
//   secretbox::MaskSecret("sk-0123456789abcdefWXYZ");  // "••••••••WXYZ"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::platform::secretbox {

inline constexpr size_t kMaskRevealMinLength = 16;
inline constexpr size_t kMaskRevealedTail = 4;

// Characters are counted as UTF-8 code points; the text is masked as given (not trimmed).
[[nodiscard]] std::string MaskSecret(std::string_view secret);

}  // namespace pluvo::platform::secretbox
