// The operation log of a document: one entry per applied change, with the document's
// title, content and comments before and after, stored as JSON text in the log rows.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::DocumentOperationLogRecord> log,
//                          documentrecords::DocumentOperationLogRecordsFromModels(rows));
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documentrecords {

struct DocumentSnapshotRecord {
  std::string title;
  std::string content;
  std::vector<DocumentComment> comments;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("title", &DocumentSnapshotRecord::title),
                      json::Field("content", &DocumentSnapshotRecord::content),
                      json::Field("comments", &DocumentSnapshotRecord::comments));
};

struct DocumentOperationLogRecord {
  std::string id;
  std::string document_id;
  std::vector<json::Value> operations;  // free-form objects, kept as they are
  std::string summary;
  std::string source;
  std::string created_at;
  DocumentSnapshotRecord before;
  DocumentSnapshotRecord after;
  std::string undone_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentOperationLogRecord::id),
      json::Field("documentId", &DocumentOperationLogRecord::document_id),
      json::Field("operations", &DocumentOperationLogRecord::operations),
      json::Field("summary", &DocumentOperationLogRecord::summary),
      json::Field("source", &DocumentOperationLogRecord::source),
      json::Field("createdAt", &DocumentOperationLogRecord::created_at),
      json::Field("before", &DocumentOperationLogRecord::before),
      json::Field("after", &DocumentOperationLogRecord::after),
      json::Field("undoneAt", &DocumentOperationLogRecord::undone_at, json::kOmitEmpty));
};

// Each row's JSON decoded in row order (keys this build does not know are ignored); the
// first row that does not decode fails all with "decoding operation log record: %w".
[[nodiscard]] Result<std::vector<DocumentOperationLogRecord>> DocumentOperationLogRecordsFromModels(
    const std::vector<repository::projects::DocumentOperationLogModel>& rows);

}  // namespace pluvo::service::documentrecords
