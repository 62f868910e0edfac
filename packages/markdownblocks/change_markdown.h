// The check every replacement text of a change passes before it is composed into a
// document: headings stay below the target section's level, copied section-id markers
// belong to the replaced range and stand directly above a heading, HTML is refused and
// code fences are closed. New headings that match exactly one old heading get its marker
// back, so a rewritten section keeps its id.
//
//   PLUVO_ASSIGN_OR_RETURN(PreparedChangeMarkdown prepared,
//                          PrepareChangeMarkdown(text, replaced_lines_text, /*level=*/2));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::markdownblocks {

struct PreparedChangeMarkdown {
  std::string markdown;  // line feeds trimmed, re-attached markers inserted
  int blocks = 0;        // top-level blocks, markers not counted
};

// level 0 sets no limit on the new headings' levels. The error's text is meant for the
// author of the change.
[[nodiscard]] Result<PreparedChangeMarkdown> PrepareChangeMarkdown(std::string_view text,
                                                                   std::string_view old_text,
                                                                   int level);

// The marker line that gives the heading below it a section id.
std::string SectionMarkerLine(std::string_view section_id);

}  // namespace pluvo::markdownblocks
