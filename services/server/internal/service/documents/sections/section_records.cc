#include "services/server/internal/service/documents/sections/section_records.h"

#include <map>

#include "services/server/internal/domain/record_time.h"

namespace pluvo::service::documents::sections {

std::vector<Record> RecordsFromModels(
    const std::vector<repository::documents::DocumentSectionModel>& rows) {
  struct Open {
    int64_t level;
    std::string section_id;
  };
  std::map<std::string, std::vector<Open>> stacks;  // per document id
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const repository::documents::DocumentSectionModel& row : rows) {
    Record r{.project_id = row.project_id,
             .section_id = row.section_id,
             .document_id = row.document_id,
             .type = row.section_type,
             .subtype = row.subtype,
             .title = row.title,
             .metadata_json = row.metadata_json,
             .status = row.status,
             .observed_title = row.observed_title,
             .heading_level = row.heading_level,
             .heading_path = row.heading_path,
             .line_start = row.line_start,
             .line_end = row.line_end,
             .content_hash = row.content_hash,
             .created_at = domain::StringFromTime(row.created_at),
             .updated_at = domain::StringFromTime(row.updated_at),
             .last_seen_at = row.last_seen_at ? domain::StringFromTime(*row.last_seen_at) : ""};
    // Only active headings take part in the tree; other rows neither get nor give a parent.
    if (row.status == repository::documents::kSectionActive && row.heading_level > 0) {
      std::vector<Open>& stack = stacks[row.document_id];
      while (!stack.empty() && stack.back().level >= row.heading_level) stack.pop_back();
      if (!stack.empty()) r.parent_section_id = stack.back().section_id;
      stack.push_back({row.heading_level, row.section_id});
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pluvo::service::documents::sections
