// The temporary names that temp-then-rename writers draw beside their targets, so that the
// writer and whoever sweeps what a kill left after it recognise one form.
//
//   std::string temp = ".retries-" + *crypto::RandomHex(8) + ".tmp";
//   IsHexTempName(name, ".retries-", 16, ".tmp");   // true for temp's form only
#pragma once

#include <cstddef>
#include <string_view>

namespace pluvo {

// prefix, then exactly hex_digits lowercase hexadecimal digits, then suffix.
[[nodiscard]] bool IsHexTempName(std::string_view name, std::string_view prefix, size_t hex_digits,
                                 std::string_view suffix = "");
// prefix, then the six letters and digits that mkstemp, mkstemps and mkdtemp put in place of
// "XXXXXX", then suffix.
[[nodiscard]] bool IsMkstempName(std::string_view name, std::string_view prefix,
                                 std::string_view suffix = "");

}  // namespace pluvo
