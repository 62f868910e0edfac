// Lists of texts as references and ids arrive from clients: trimmed, blanks dropped.
//
//   CompactStrings({" a ", "", "a"})        // {"a", "a"}
//   UniqueCompactStrings({" a ", "", "a"})  // {"a"}
#pragma once

#include <string>
#include <vector>

namespace pluvo::service::generation::inputs {

// The trimmed entries that are not blank, in order, repeats kept.
[[nodiscard]] std::vector<std::string> CompactStrings(const std::vector<std::string>& texts);
// As CompactStrings, keeping only the first of equal entries (compared exactly).
[[nodiscard]] std::vector<std::string> UniqueCompactStrings(const std::vector<std::string>& texts);

}  // namespace pluvo::service::generation::inputs
