/*
 * Decodes stored operation log rows into typed records, giving back either the whole list or an
 * error.
 */
#include "services/server/internal/service/documentrecords/operation_log.h"

#include "packages/base/format.h"

namespace pluvo::service::documentrecords {

Result<std::vector<DocumentOperationLogRecord>> DocumentOperationLogRecordsFromModels(
    const std::vector<repository::projects::DocumentOperationLogModel>& rows) {
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  std::vector<DocumentOperationLogRecord> out;
  out.reserve(rows.size());
  for (const repository::projects::DocumentOperationLogModel& row : rows) {
    // Made anew for each row, so a key missing from one row cannot keep the previous row's value.
    DocumentOperationLogRecord record;
    if (Error err = json::UnmarshalComplete(row.record_json, &record, options)) {
      return Errorf("decoding operation log record: %w", err);
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace pluvo::service::documentrecords
