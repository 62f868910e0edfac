// The media a document's Markdown points at: ids of the library's content, cover and
// thumbnail routes and of asset:// links, which the stored snapshot records so that asset
// clean-up can tell what is still in use.
//
//   records::DocumentMediaIDs("![](asset://img%201)\n/api/v1/media-assets/a1/content");
//   // {"a1", "img 1"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::documents::records {

// Sorted, without repeats. asset:// ids are percent-decoded; one whose escapes are broken
// or that decodes to nothing is left out.
[[nodiscard]] std::vector<std::string> DocumentMediaIDs(std::string_view markdown);

}  // namespace pluvo::service::documents::records
