// What the section listing answers: the project's section registry records.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/documents/sections/section_records.h"

namespace pluvo::service::documents {

struct ProjectSectionsResponse {
  std::string project_id;
  // Null without a section registry; an empty list for a project without sections.
  std::optional<std::vector<sections::Record>> sections;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &ProjectSectionsResponse::project_id, json::kOmitEmpty),
      json::Field("sections", &ProjectSectionsResponse::sections));
};

}  // namespace pluvo::service::documents
