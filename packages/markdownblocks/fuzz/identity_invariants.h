// What the block engine promises about the identities of any text, checked on one input:
// the identities made for the text as a new document read back without error and each
// names the block it was made for; the blocks read with them are the blocks read without
// them; saving the same text again keeps every id; and the block list hangs together
// (ranges inside the text, hashes of the blocks' Markdown, parents and children that name
// each other). The fuzz target runs the check on generated input, and a plain test replays
// the seed corpus with it.
//
//   std::string broken = IdentityInvariantViolation(text);
//   if (!broken.empty()) Report(broken);
#pragma once

#include <string>
#include <string_view>

namespace pluvo::markdownblocks::fuzz {

// The first broken promise for text, described; empty when every one holds. A text the
// engine refuses as a new document (a heading without its section marker) breaks nothing.
// The text is also checked with a section marker added above each top-level heading, as
// stored documents have them.
std::string IdentityInvariantViolation(std::string_view text);

}  // namespace pluvo::markdownblocks::fuzz
