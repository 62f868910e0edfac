/*
 * Maps free text to one of the four project status words, comparing the trimmed text exactly and
 * falling back to "active" when nothing matches.
 */
#include "services/server/internal/repository/projects/project_status.h"

#include "packages/base/strings.h"

namespace pluvo::repository::projects {

std::string NormalizeProjectStatus(std::string_view status) {
  std::string_view trimmed = strings::TrimSpace(status);
  for (std::string_view word : {kProjectStatusAll, kProjectStatusTrashed, kProjectStatusArchived}) {
    if (trimmed == word) return std::string(word);
  }
  return std::string(kProjectStatusActive);
}

}  // namespace pluvo::repository::projects
