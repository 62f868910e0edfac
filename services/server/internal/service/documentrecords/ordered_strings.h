// The one clean-up of user-ordered text lists (tags, task ids, enabled prompt packs): each
// entry trimmed, blank entries and repeats dropped, the first-seen order kept.
//
//   documentrecords::NormalizeOrderedStrings({" b", "a ", "", "b"});   // {"b", "a"}
#pragma once

#include <string>
#include <vector>

namespace pluvo::service::documentrecords {

// Never absent: no entries give an empty list.
[[nodiscard]] std::vector<std::string> NormalizeOrderedStrings(
    const std::vector<std::string>& values);

}  // namespace pluvo::service::documentrecords
