// The name of a draft folder: a requested name made safe for every file system the editor
// runs on, or one made from the episode title and the local time of the export.
//
//   SanitizeDraftName(" a/b:c ");                 // "a b c"
//   DefaultDraftName("第一集", now);              // "第一集-20260131-094205"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pluvo::service::draftexport {

// Trimmed; each of " * / : < > ? \ | becomes a blank; runs of white space become one
// blank; at most 60 code points, trimmed again.
[[nodiscard]] std::string SanitizeDraftName(std::string_view name);

// The sanitised title, or "剪映草稿" when that is empty, "-" and the local time as
// YYYYMMDD-HHMMSS.
[[nodiscard]] std::string DefaultDraftName(std::string_view title,
                                           std::chrono::system_clock::time_point now);

}  // namespace pluvo::service::draftexport
