// DocumentRecordRepository: the three small per-project tables kept beside the project
// registry: the saved timeline of each episode document (`episode_timelines`), the
// operation log of documents (`document_operation_logs`, the undo history older projects
// keep) and the identity of documents observed on disk (`documents`). None applies an
// account scope: rows are keyed by project id alone, and callers pass project ids they
// have already checked.
//
//   projects::DocumentRecordRepository records(db);
//   Result<projects::EpisodeTimelineModel> t = records.GetEpisodeTimeline(ctx, id, doc);
//   if (!t.ok() && t.error().SameAs(sqldb::ErrRecordNotFound())) { /* never saved */ }
//   PLUVO_TRY(records.ObserveDocuments(ctx, id, found_on_disk));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::repository::projects {

// An observation list that names another project, a blank id or one id twice.
inline const Error ErrInvalidDocumentIdentityObservation =
    Sentinel("invalid document identity observation", ErrorKind::kInvalidInput);

inline constexpr std::string_view kObservationPresent = "present";
inline constexpr std::string_view kObservationMissing = "missing";

// One `episode_timelines` row; episode_json belongs to the documents subsystem.
struct EpisodeTimelineModel {
  std::string project_id;
  std::string document_id;
  std::string episode_json;
  Time created_at;  // the current time at insert when zero
  Time updated_at;  // the current time when zero

  static auto SqlColumns() {
    using M = EpisodeTimelineModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("document_id", &M::document_id),
        sqldb::Col("episode_json", &M::episode_json), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `documents` identity row: where a document's file was seen and with which content.
struct DocumentIdentityModel {
  std::string project_id;
  std::string id;
  std::string relative_path;
  std::string content_hash;
  std::string observation_status;  // "present" or "missing"
  Time observed_at;

  static auto SqlColumns() {
    using M = DocumentIdentityModel;
    return std::make_tuple(sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
                           sqldb::Col("relative_path", &M::relative_path),
                           sqldb::Col("content_hash", &M::content_hash),
                           sqldb::Col("observation_status", &M::observation_status),
                           sqldb::Col("observed_at", &M::observed_at));
  }
};

class DocumentRecordRepository {
 public:
  explicit DocumentRecordRepository(std::shared_ptr<sqldb::Handle> db);

  // Both ids trimmed. sqldb::ErrRecordNotFound() itself when the timeline was never saved;
  // "getting episode timeline: %w" for any other failure.
  [[nodiscard]] Result<EpisodeTimelineModel> GetEpisodeTimeline(const Context& ctx,
                                                                std::string_view project_id,
                                                                std::string_view document_id) const;

  // Inserts the row; an existing one of the same project and document takes only the new
  // episode_json and updated_at, keeping its created_at ("upserting episode timeline: %w").
  [[nodiscard]] Error UpsertEpisodeTimeline(const Context& ctx, EpisodeTimelineModel row) const;

  // Every row of the trimmed project id, newest first; rows of one instant in reverse
  // insertion order ("listing document operation logs: %w").
  [[nodiscard]] Result<std::vector<DocumentOperationLogModel>> ListDocumentOperationLogs(
      const Context& ctx, std::string_view project_id) const;

  // In one transaction: deletes every row of the trimmed project id ("clearing operation
  // log: %w"), then inserts the given rows as they are ("saving operation log: %w", which
  // rolls the deletion back).
  [[nodiscard]] Error ReplaceDocumentOperationLogs(
      const Context& ctx, std::string_view project_id,
      const std::vector<DocumentOperationLogModel>& rows) const;

  // Records which documents of a project were found on disk now, in one transaction:
  // every present document not in the list becomes missing, and each listed identity is
  // inserted or, when its path, hash or status differ from the stored ones, updated
  // (observed_at included; an unchanged identity keeps its old time). The list must name
  // only this project (exactly), no blank id and no id twice, else
  // ErrInvalidDocumentIdentityObservation before any statement runs.
  [[nodiscard]] Error ObserveDocuments(const Context& ctx, std::string_view project_id,
                                       const std::vector<DocumentIdentityModel>& identities) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::projects
