// The opaque cursor of the paged project metadata listing: the listing's query and status
// and the position of the last item of the page, as compact JSON in URL-safe base64
// without padding. A cursor is only valid for a listing with the same query and status.
//
//   std::string next = EncodeProjectMetadataCursor({query, status, last.updated_at, last.id});
//   PLUVO_ASSIGN_OR_RETURN(ProjectMetadataCursor at, DecodeProjectMetadataCursor(next));
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::projects {

struct ProjectMetadataCursor {
  std::string query;  // trimmed
  std::string status;
  std::string updated_at;
  std::string id;

  bool operator==(const ProjectMetadataCursor&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Query", &ProjectMetadataCursor::query),
                      json::Field("Status", &ProjectMetadataCursor::status),
                      json::Field("UpdatedAt", &ProjectMetadataCursor::updated_at),
                      json::Field("ID", &ProjectMetadataCursor::id));
};

[[nodiscard]] std::string EncodeProjectMetadataCursor(const ProjectMetadataCursor& cursor);

// ErrInvalidProjectMetadataRequest unless text is URL-safe base64 without padding of at
// most 2048 bytes that hold exactly one cursor record. The fields are not checked here.
[[nodiscard]] Result<ProjectMetadataCursor> DecodeProjectMetadataCursor(std::string_view text);

}  // namespace pluvo::service::projects
