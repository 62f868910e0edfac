// The project status words. "active", "archived" and "trashed" are stored; "all" exists
// only as a listing filter.
//
//   std::string status = projects::NormalizeProjectStatus(" archived ");   // "archived"
//   projects::NormalizeProjectStatus("Archived");                          // "active"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::repository::projects {

inline constexpr std::string_view kProjectStatusActive = "active";
inline constexpr std::string_view kProjectStatusArchived = "archived";
inline constexpr std::string_view kProjectStatusTrashed = "trashed";
inline constexpr std::string_view kProjectStatusAll = "all";

// "all", "trashed" or "archived" when the trimmed text is exactly that word (letter case
// counts); "active" for anything else, the empty text included.
[[nodiscard]] std::string NormalizeProjectStatus(std::string_view status);

}  // namespace pluvo::repository::projects
