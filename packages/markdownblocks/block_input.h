// Rendering of a typed block input into the Markdown of one block. Raw Markdown in the input
// wins; otherwise the kind, level, text and attributes are written out.
//
//   DocumentBlockInput input{.kind = "heading", .level = 3, .text = "Scene"};
//   std::string md = RenderBlockInput(input);   // "### Scene"
#pragma once

#include <string>
#include <string_view>

#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

// Never fails; whether the result is one writable block is for RenderSingleBlock to say.
std::string RenderBlockInput(const DocumentBlockInput& input);

// text with line feeds trimmed at both ends, prefix before every line (empty ones too).
std::string PrefixMarkdownLines(std::string_view text, std::string_view prefix);

}  // namespace pluvo::markdownblocks
