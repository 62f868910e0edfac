// File names taken from users or peers, made safe to store.
//
//   std::string name = fsutil::SafeFilename(upload_name);         // "" when nothing is left
//   if (name.empty()) name = "upload.bin";
//   std::string rel = fsutil::CleanRelativeFilename("../../notes/.a.md");  // "notes/a.md"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::platform::fsutil {

// The last "/"-separated element of name, without NUL or other control characters,
// trimmed, with each of " * / : < > ? \ | replaced by "-". Empty when nothing usable is
// left: an empty name, "/", blanks, or a name made only of dots ("." and ".." included).
[[nodiscard]] std::string SafeFilename(std::string_view name);

// A relative path whose segments are each cleaned like SafeFilename and stripped of
// leading and trailing dots and blanks; empty, "." and ".." segments are dropped (never
// applied), so "a/b/../c" gives "a/b/c". "untitled.md" when nothing is left.
[[nodiscard]] std::string CleanRelativeFilename(std::string_view name);

}  // namespace pluvo::platform::fsutil
