// The compiled text patterns of the block engine, built once and shared read-only.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace pluvo::markdownblocks {

// A saved block id.
const RE2& SavedBlockIDPattern();
// A line that opens an ATX heading.
const RE2& ATXHeadingPattern();
// A section-id marker line as the engine reads it; group 1 is the id.
const RE2& EngineMarkerPattern();
// Whether the whole line matches EngineMarkerPattern, with its group 1 in id, without running
// the engine: for the marker lines every write of a long document reads.
bool MatchEngineMarker(std::string_view line, std::string* id);
// An opening code fence; group 1 is the fence run.
const RE2& OpeningFencePattern();
// A thematic break line.
const RE2& ThematicBreakPattern();

}  // namespace pluvo::markdownblocks
