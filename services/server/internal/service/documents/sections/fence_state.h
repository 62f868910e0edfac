// Tracks fenced code while a scan walks a document line by line, so headings and markers
// inside code are not taken for structure.
//
//   FenceState fence;
//   for (const std::string& line : lines) {
//     bool inside = fence.open;   // ask before feeding: the closing line is inside too
//     fence.Update(line);
//     if (!inside) Examine(line);
//   }
#pragma once

#include <string_view>

namespace pluvo::service::documents::sections {

struct FenceState {
  bool open = false;
  char fence_char = 0;  // a backtick or a tilde
  int fence_length = 0;

  // Feeds one line: opens on a run of three or more backticks or tildes after at most three
  // spaces (not on backticks followed by another backtick); closes on a run of the same
  // character at least as long as the opening one.
  void Update(std::string_view line);
};

}  // namespace pluvo::service::documents::sections
