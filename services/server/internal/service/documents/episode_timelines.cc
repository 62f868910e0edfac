// The saved episode timelines of documents: read under the shared lock, saved behind the
// authoring guard (the last save wins), and resolved against the current document.
#include "services/server/internal/service/documents/episode_timelines.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/documents/episodes/episode_model.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::EpisodeTimelineModel;

// The directory comes from the caller, who resolves it with ProjectDirUnlocked while still holding
// the lock; the other fields are taken from the row.
EpisodeTimelineStateResponse EpisodeTimelineStateFromModel(std::string project_dir,
                                                           const EpisodeTimelineModel& row) {
  EpisodeTimelineStateResponse out;
  out.workspace_dir = std::move(project_dir);
  out.project_id = row.project_id;
  out.document_id = row.document_id;
  out.episode = json::Raw(row.episode_json);
  out.created_at = domain::StringFromTime(row.created_at);
  out.updated_at = domain::StringFromTime(row.updated_at);
  return out;
}

}  // namespace

// Has to pass before anything dereferences the two pointers. With both set, the result is the
// document service's own init error, which PLUVO_TRY lets through when it is empty.
Error EpisodeTimelines::StoreError() const {
  if (!documents_ || !records_) return Error("document store is not configured");
  return documents_->InitErr();
}

EpisodeTimelines::EpisodeTimelines(
    std::shared_ptr<const Service> documents,
    std::shared_ptr<repository::projects::DocumentRecordRepository> records)
    : documents_(std::move(documents)), records_(std::move(records)) {}

// A null document service stays null in the new object, so its calls answer "document store is not
// configured" instead of dereferencing null here.
EpisodeTimelines EpisodeTimelines::ForAccount(std::string_view account_id) const {
  return EpisodeTimelines(documents_ ? documents_->ForAccount(account_id) : nullptr, records_);
}

// Takes no lock itself: both callers already hold documents_->Lock(). An empty id means the
// document service's own directory. A missing registry, a failed lookup or a blank project_dir
// gives "" and no error, so the timeline is still returned without a directory.
std::string EpisodeTimelines::ProjectDirUnlocked(const Context& ctx,
                                                 std::string_view cleaned_id) const {
  if (cleaned_id.empty()) return documents_->Dir();
  const auto& registry = documents_->workspace_repository();
  if (!registry) return "";
  auto row = registry->GetProject(ctx, cleaned_id);
  if (!row.ok() || strings::TrimSpace(row->project_dir).empty()) return "";
  return workspacepaths::ResolveWorkspaceDir(row->project_dir);
}

Result<std::optional<EpisodeTimelineStateResponse>> EpisodeTimelines::GetEpisodeTimelineState(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  PLUVO_TRY(StoreError());
  const std::string doc_id = strings::TrimSpaceCopy(document_id);
  if (doc_id.empty()) return Error("documentId is required");
  // Held to the end of the method, so no save through this class can fall between reading the row
  // and resolving its directory.
  std::shared_lock lock(documents_->Lock());
  const std::string cleaned = domain::CleanProjectID(project_id);
  Result<EpisodeTimelineModel> row = records_->GetEpisodeTimeline(ctx, cleaned, doc_id);
  if (!row.ok()) {
    // Only the not-found error becomes an empty optional. Other repository errors go back to the
    // caller, so a failed read is not mistaken for an unsaved timeline.
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return std::nullopt;
    return row.error();
  }
  return EpisodeTimelineStateFromModel(ProjectDirUnlocked(ctx, row->project_id), *row);
}

Result<EpisodeTimelineStateResponse> EpisodeTimelines::SaveEpisodeTimelineState(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const SaveEpisodeTimelineStateRequest& request) const {
  // Checked ahead of StoreError because the authoring guard on the next line already dereferences
  // documents_.
  if (!documents_) return Error("document store is not configured");
  PLUVO_TRY(documents_->RequireProjectAuthoring(ctx, project_id));
  PLUVO_TRY(StoreError());
  const std::string cleaned = domain::CleanProjectID(project_id);
  const std::string doc_id = strings::TrimSpaceCopy(document_id);
  if (doc_id.empty()) return Error("documentId is required");
  const std::string episode = strings::TrimSpaceCopy(request.episode.text());
  if (episode.empty()) return Error("episode is required");
  // The parse is only a test: the trimmed text itself is stored, not a rewritten form. Whether it
  // fits an EpisodeRecord is tested later, when GetResolvedEpisodeTimelineState decodes it.
  if (!json::Parse(episode).ok()) return Error("episode must be valid JSON");

  // Taken after the text checks, so bad input does not wait for the lock. From here the project
  // check, document check, write and read-back are one step for all who use this lock.
  std::unique_lock lock(documents_->Lock());
  // An empty id names no registered project, so there is nothing to look up.
  if (!cleaned.empty()) {
    Result<bool> exists = documents_->workspace_repository()->ProjectExists(ctx, cleaned);
    if (!exists.ok()) return Errorf("checking project %s: %w", cleaned, exists.error());
    if (!*exists) {
      return Errorf("project %s is not registered; create it with projectDir first", cleaned);
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::WorkspaceDocument> documents,
                         documents_->LoadDocumentsFromDBUnlocked(ctx, cleaned));
  // A timeline is written only for a document the project holds now; an unknown id ends with the
  // not-found error before the upsert.
  bool known = false;
  for (const documentrecords::WorkspaceDocument& doc : documents) known = known || doc.id == doc_id;
  if (!known) return sqldb::ErrRecordNotFound();

  const Time now = domain::TimeFromString(platform::timestamp::NowRFC3339Nano());
  PLUVO_TRY(records_->UpsertEpisodeTimeline(ctx, {cleaned, doc_id, episode, now, now}));
  // Reads the row back so that the response shows the times the repository holds, which matters
  // for created_at when the document was saved before.
  PLUVO_ASSIGN_OR_RETURN(EpisodeTimelineModel row,
                         records_->GetEpisodeTimeline(ctx, cleaned, doc_id));
  return EpisodeTimelineStateFromModel(ProjectDirUnlocked(ctx, cleaned), row);
}

Result<EpisodeTimelineResolvedResponse> EpisodeTimelines::GetResolvedEpisodeTimelineState(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  PLUVO_TRY(StoreError());
  const std::string cleaned = domain::CleanProjectID(project_id);
  const std::string doc_id = strings::TrimSpaceCopy(document_id);
  if (doc_id.empty()) return Error("documentId is required");
  // No lock is held in this method, because GetEpisodeTimelineState below takes it itself and the
  // same thread must not lock it twice.
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state,
                         documents_->LoadWorkspaceState(ctx, cleaned));
  // Points into state.documents, so state must stay alive and unchanged until the response is
  // filled.
  const documentrecords::WorkspaceDocument* document = nullptr;
  for (const documentrecords::WorkspaceDocument& doc : state.documents) {
    if (doc.id == doc_id) document = &doc;
    if (document != nullptr) break;
  }
  if (document == nullptr) return sqldb::ErrRecordNotFound();

  EpisodeTimelineResolvedResponse out;
  out.episode = episodes::FromDocument(*document);
  PLUVO_ASSIGN_OR_RETURN(std::optional<EpisodeTimelineStateResponse> saved,
                         GetEpisodeTimelineState(ctx, cleaned, doc_id));
  if (saved.has_value()) {
    episodes::EpisodeRecord stored;
    // Extra fields in the saved JSON are ignored, but text that does not decode ends the call with
    // an error instead of returning an episode without its saved media.
    if (Error err = json::UnmarshalComplete(saved->episode.text(), &stored,
                                            {.allow_unknown_fields = true})) {
      return Errorf("decoding persisted episode: %w", err);
    }
    out.episode = episodes::MergeGeneratedMedia(std::move(out.episode), stored);
    // Stays empty when nothing was saved, and kOmitEmpty then leaves the key out of the JSON.
    out.persisted_updated_at = saved->updated_at;
  }
  out.workspace_dir = state.workspace_dir;
  out.project_id = cleaned;
  out.document_id = document->id;
  out.document_updated_at = document->updated_at;
  return out;
}

}  // namespace pluvo::service::documents
