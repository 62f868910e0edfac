// The link targets and text runs of a Markdown text in which media references are looked
// for; nothing inside code is ever one.
//
//   for (const std::string& source : MediaReferenceSources(content)) FindAssetIDs(source);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::markdownblocks {

// Text runs, link and image destinations and autolink URLs in source order, duplicates kept.
std::vector<std::string> MediaReferenceSources(std::string_view content);

}  // namespace pluvo::markdownblocks
