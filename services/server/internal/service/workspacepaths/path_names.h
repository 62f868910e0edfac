// Names that the workspace layout derives from ids, tool names and generation kinds: each
// gives exactly one safe file-name segment, so a value from a request or a record can
// never add a directory level or climb out of the directory it is joined to.
//
//   std::string dir = filepath::Join(root, AssetPathSegment(session_id, "session"));
//   StudioToolDirName("Comfy.UI");        // "comfy-ui"
//   StudioGenerationDirName("Image");     // "image-generation"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::service::workspacepaths {

// One file-name segment from an id: URL-query decoded when that works, separators and
// runs of other unsafe characters turned into "-", dots, dashes and blanks trimmed; the
// trimmed fallback when nothing is left, and "ungrouped" when that is empty too.
[[nodiscard]] std::string AssetPathSegment(std::string_view value, std::string_view fallback);

// Lower-case letters and digits joined by single dashes; "unknown-tool" when nothing is
// left.
[[nodiscard]] std::string StudioToolDirName(std::string_view tool);

// "text-generation", "image-generation" and "video-generation" for the three built-in
// kinds; other kinds are named like tools with "-generation" added, or "generation".
[[nodiscard]] std::string StudioGenerationDirName(std::string_view kind);

// The id a workspace gets in its manifest: "workspace-" and the cleaned, lower-cased last
// element of the path ("workspace-workspace" when that cleans to nothing).
[[nodiscard]] std::string FallbackWorkspaceID(std::string_view path);

// The "YYYY-MM" folder a studio run is filed under: the year and month of an RFC 3339
// time in its own offset, or of the current local time when the text is empty or does
// not parse.
[[nodiscard]] std::string RunMonth(std::string_view time_text);

}  // namespace pluvo::service::workspacepaths
