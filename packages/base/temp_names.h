// The temporary names that temp-then-rename writers draw beside their targets, so that the
// writer and whoever sweeps what a kill left after it recognise one form.
//
//   std::string temp = ".retries-" + *crypto::RandomHex(8) + ".tmp";
//   IsHexTempName(name, ".retries-", 16, ".tmp");   // true for temp's form only
#pragma once

#include <cstddef>
#include <string_view>

namespace pluvo {

// The temporary files of the shared atomic writers (ConfinedRoot::WriteFile and the server's
// WriteFileAtomic) begin with this, followed by sixteen lowercase hexadecimal digits or by
// mkstemp's six letters or digits.
inline constexpr std::string_view kAtomicWriteTempPrefix = ".quorvel-write-";
[[nodiscard]] bool IsAtomicWriteTempName(std::string_view name);

// prefix, then exactly hex_digits lowercase hexadecimal digits, then suffix.
[[nodiscard]] bool IsHexTempName(std::string_view name, std::string_view prefix, size_t hex_digits,
                                 std::string_view suffix = "");
// prefix, then the six letters and digits that mkstemp, mkstemps and mkdtemp put in place of
// "XXXXXX", then suffix.
[[nodiscard]] bool IsMkstempName(std::string_view name, std::string_view prefix,
                                 std::string_view suffix = "");

}  // namespace pluvo
