// Section records: registry rows in the form the endpoints answer, with each active
// heading section linked to the nearest active section above it in the same document that
// has a lower heading level.
//
//   std::vector<Record> records = RecordsFromModels(sections.ListProjectSections(...).value());
//   std::string body = json::Marshal(records);   // [{"sectionId":"section_a","type":...}]
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/repository/documents/models.h"

namespace pluvo::service::documents::sections {

struct Record {
  std::string project_id;
  std::string section_id;
  std::string document_id;
  std::string type;
  std::string subtype;
  std::string title;
  std::string metadata_json;
  std::string status;
  std::string observed_title;
  int64_t heading_level = 0;
  std::string heading_path;
  std::string parent_section_id;
  int64_t line_start = 0;
  int64_t line_end = 0;
  std::string content_hash;
  std::string created_at;  // RFC 3339, empty for the zero time
  std::string updated_at;
  std::string last_seen_at;

  bool operator==(const Record&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &Record::project_id, json::kOmitEmpty),
                      json::Field("sectionId", &Record::section_id),
                      json::Field("documentId", &Record::document_id, json::kOmitEmpty),
                      json::Field("type", &Record::type),
                      json::Field("subtype", &Record::subtype, json::kOmitEmpty),
                      json::Field("title", &Record::title, json::kOmitEmpty),
                      json::Field("metadataJson", &Record::metadata_json, json::kOmitEmpty),
                      json::Field("status", &Record::status),
                      json::Field("observedTitle", &Record::observed_title, json::kOmitEmpty),
                      json::Field("headingLevel", &Record::heading_level, json::kOmitEmpty),
                      json::Field("headingPath", &Record::heading_path, json::kOmitEmpty),
                      json::Field("parentSectionId", &Record::parent_section_id, json::kOmitEmpty),
                      json::Field("lineStart", &Record::line_start, json::kOmitEmpty),
                      json::Field("lineEnd", &Record::line_end, json::kOmitEmpty),
                      json::Field("contentHash", &Record::content_hash, json::kOmitEmpty),
                      json::Field("createdAt", &Record::created_at, json::kOmitEmpty),
                      json::Field("updatedAt", &Record::updated_at, json::kOmitEmpty),
                      json::Field("lastSeenAt", &Record::last_seen_at, json::kOmitEmpty));
};

// One record per row, in the rows' order.
[[nodiscard]] std::vector<Record> RecordsFromModels(
    const std::vector<repository::documents::DocumentSectionModel>& rows);

}  // namespace pluvo::service::documents::sections
