// The target-section guard of a document edit: a section is the heading that a
// "<!-- section-id: ID -->" marker line stands above, up to the next heading of its level or
// higher. Merging replaces exactly that byte range of the current document with the same
// section of a proposal, so everything else (the marker line included) stays as stored.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string merged,
//                          MergeAgentDocumentTargetSection(current, proposed, "s2"));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/result.h"

namespace pluvo::service::agentapp::documentedit {

// The current text with the section's range taken from the proposed text, which may hold
// the whole document or only the marked section.
[[nodiscard]] Result<std::string> MergeAgentDocumentTargetSection(std::string_view current,
                                                                  std::string_view proposed,
                                                                  std::string_view section_id);

// The byte range [first, second) of the section in markdown.
[[nodiscard]] Result<std::pair<size_t, size_t>> LocateAgentDocumentTargetSection(
    std::string_view markdown, std::string_view section_id);

}  // namespace pluvo::service::agentapp::documentedit
