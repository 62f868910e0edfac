// The check every written block passes: the input renders to the Markdown of exactly one
// writable block of the kind it declares.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string md, RenderSingleBlock(input));
#pragma once

#include <string>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

// The block's Markdown, or an "invalid_block: ..." refusal (kind invalid input).
Result<std::string> RenderSingleBlock(const DocumentBlockInput& input);

}  // namespace pluvo::markdownblocks
