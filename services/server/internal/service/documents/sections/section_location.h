// Locating a level-two section by its id for mention editing, with the migration of a
// legacy marker (or of a heading found by its legacy id) to a canonical id.
//
//   SectionLocation at = WorkspaceSectionLocationByID(lines, "doc", "section-ojk6h9");
//   if (at.found && Edited(...)) {
//     lines = InsertWorkspaceSectionAnchor(lines, at.heading_index, at.migrated_id,
//                                          at.legacy_marker_line);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::documents::sections {

struct SectionLocation {
  int heading_index = -1;
  int level = 0;
  std::string migrated_id;      // the canonical id to write, empty when none is needed
  int legacy_marker_line = -1;  // the legacy marker to replace, -1 to insert one
  bool found = false;
};

// Headings here are lines beginning with "##" and white space; code fences are not tracked.
SectionLocation WorkspaceSectionLocationByID(const std::vector<std::string>& lines,
                                             std::string_view document_id,
                                             std::string_view section_id);

// The exclusive end of the section: the next heading line of at most level "#", moved up to
// its marker when one stands directly above it.
int WorkspaceSectionEndLine(const std::vector<std::string>& lines, int heading_index, int level);

// lines with the canonical marker of migrated_id written: in place of the legacy marker, or
// inserted directly above the heading; unchanged for an empty migrated_id.
std::vector<std::string> InsertWorkspaceSectionAnchor(std::vector<std::string> lines,
                                                      int heading_index,
                                                      std::string_view migrated_id,
                                                      int legacy_marker_line);

}  // namespace pluvo::service::documents::sections
