// Section versions: the id of the stored version holding a section's saved text, stored
// now when no version holds it, so generation results can name the text they came from.
#include <mutex>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/sections/section_history.h"
#include "services/server/internal/service/documents/sections/section_markers.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

// Finds the section in the saved document and settles on a version id in one of three ways: the
// requested id if it still fits the text, else for a call without one a listed version with the
// same text, else a newly stored one. The result also carries the document and the section's
// markdown as read under the lock.
Result<ResolvedSectionVersion> Service::ResolveCurrentDocumentSectionVersion(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    std::string_view section_id, std::string_view requested_version_id) const {
  if (init_error_) return init_error_;
  if (!versions_) return Error("document section version repository is not configured");
  const std::string project = domain::CleanProjectID(project_id);
  const std::string document_key = strings::TrimSpaceCopy(document_id);
  const std::string section = sections::NormalizeID(section_id);
  // NormalizeID turns an id of another form into an empty one, so a malformed id is answered like
  // a section that does not exist, before the lock is taken or anything is loaded.
  if (project.empty() || document_key.empty() || section.empty()) {
    return sqldb::ErrRecordNotFound();
  }
  // Exclusive: two resolutions of one text must not both store a version.
  ProjectLock lock = WriteProjectOrWorkspace(ctx, project);
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state, LoadUnlocked(ctx, project));
  const documentrecords::WorkspaceDocument* document =
      documentrecords::FindWorkspaceDocumentByID(state.documents, document_key);
  if (!document) return sqldb::ErrRecordNotFound();
  std::optional<sections::HistorySection> found =
      sections::HistorySectionFromContent(document->content, section);
  if (!found) return sqldb::ErrRecordNotFound();

  const std::string hash = sections::VersionContentHash(found->markdown);
  // A row counts when its text and its stored hash pass the validity check and its text, hashed
  // again here, equals the hash of the current section. The row's content_hash is not compared
  // with the current hash directly.
  const auto holds_current = [&](const repository::documents::DocumentSectionVersionModel& v) {
    return sections::VersionContentIsValid(v.section_markdown, v.content_hash) &&
           sections::VersionContentHash(v.section_markdown) == hash;
  };
  // Copies both parts: found->markdown is needed again if a version has to be stored, and document
  // points into state, which ends with this call.
  ResolvedSectionVersion out{.document = *document, .section_markdown = found->markdown};
  const std::string requested = strings::TrimSpaceCopy(requested_version_id);
  // A caller that names a version gets that version or an error. This branch does not fall through
  // to the search or the insert, so a wrong id cannot quietly turn into another one.
  if (!requested.empty()) {
    PLUVO_ASSIGN_OR_RETURN(repository::documents::DocumentSectionVersionModel version,
                           versions_->GetDocumentSectionVersion(ctx, requested));
    // Another project's or section's version is absent here, not a mismatch.
    if (version.project_id != project || version.section_id != section) {
      return sqldb::ErrRecordNotFound();
    }
    if (!holds_current(version)) {
      return Errorf("document section version %s does not match the current saved section content",
                    requested);
    }
    out.version_id = version.id;
    return out;
  }
  // The whole list is searched, not just its newest entry: after Brave, Bold and Brave again, the
  // match is the older row.
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::documents::DocumentSectionVersionModel> listed,
                         versions_->ListDocumentSectionVersions(ctx, project, section, 0));
  for (const auto& version : listed) {
    // Coming back to earlier text reuses its version.
    if (holds_current(version)) {
      out.version_id = version.id;
      return out;
    }
  }
  // Asked only once a new row is needed, so an archived project can still resolve text that
  // already has a version. The error handed back is the history one; err itself only decides the
  // branch.
  if (Error err = RequireDatabaseDocuments(ctx, project)) {
    return Errorf("%w: no stored version matches the current section",
                  ErrDocumentHistoryUnavailable);
  }
  PLUVO_ASSIGN_OR_RETURN(repository::documents::StoredSectionVersion stored,
                         versions_->InsertSectionVersionIfLatestHashChanged(
                             ctx, {.id = platform::id::MustRandomID("section-version"),
                                   .project_id = project,
                                   .document_id = document->id,
                                   .section_id = section,
                                   .section_markdown = found->markdown,
                                   .content_hash = hash,
                                   .created_at = Time::Now()}));
  // Taken from the row the repository returns, not from the random id generated above, so the
  // caller names what the store answered with.
  out.version_id = stored.version.id;
  return out;
}

// Same lookup, same errors and same possible insert, for callers that need just the id.
Result<std::string> Service::EnsureCurrentDocumentSectionVersion(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    std::string_view section_id, std::string_view requested_version_id) const {
  PLUVO_ASSIGN_OR_RETURN(ResolvedSectionVersion resolved,
                         ResolveCurrentDocumentSectionVersion(ctx, project_id, document_id,
                                                              section_id, requested_version_id));
  // The explicit move matters because a member of a local is not moved on return by itself; the
  // rest of resolved is dropped.
  return std::move(resolved.version_id);
}

}  // namespace pluvo::service::documents
