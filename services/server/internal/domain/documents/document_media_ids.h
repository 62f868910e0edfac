// The media a document's Markdown points at: ids of the library's content, cover and
// thumbnail routes and of asset:// links. The stored snapshot records them so that asset
// clean-up can tell what is still in use, and the content store checks them against the
// library and against the section that embeds them.
//
//   domain::documents::DocumentMediaIDs("![](asset://img%201)\n/api/v1/media-assets/a1/content");
//   // {"a1", "img 1"}
//   domain::documents::BlockMediaIDs("`/api/v1/media-assets/a1/content`");  // {}: code
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::domain::documents {

// Sorted, without repeats. asset:// ids are percent-decoded; one whose escapes are broken
// or that decodes to nothing is left out.
[[nodiscard]] std::vector<std::string> DocumentMediaIDs(std::string_view markdown);

// The media a stored block embeds: the ids of its link targets and text runs only, so a
// reference written inside code belongs to no section.
[[nodiscard]] std::vector<std::string> BlockMediaIDs(std::string_view block_text);

}  // namespace pluvo::domain::documents
