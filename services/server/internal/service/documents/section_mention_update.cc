// Ticking a resource into or out of one section of a document: the text edit runs under
// the lock on the loaded state, and a changed text is stored by the ordinary update at the
// same expected version, so a write landing in between is caught as a version conflict.
#include <map>
#include <mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/sections/section_markers.h"
#include "services/server/internal/service/documents/sections/section_mentions.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

// Checks the request before taking the lock, then loads, compares versions and edits under it. The
// answer comes from UpdateWorkspaceDocument when the text changed, otherwise from the state just
// loaded.
Result<documentrecords::WorkspaceDocumentMutationResponse>
Service::UpdateWorkspaceDocumentSectionMention(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    const documentrecords::WorkspaceDocumentSectionMentionRequest& request) const {
  // Runs ahead of the field checks, so a project refused here gets this error even when the
  // request is malformed too.
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  if (!request.expected_version) {
    return Errorf("%w: expectedVersion is required", ErrInvalidDocumentInput);
  }
  const int64_t expected = *request.expected_version;
  // An id of no accepted form comes back empty: "intro" is refused below, while " section_a " goes
  // on as section_a.
  const std::string section_id = sections::NormalizeMentionID(request.section_id);
  if (section_id.empty()) return Error("sectionId is required", ErrorKind::kInvalidInput);
  documentrecords::WorkspaceSectionMentionReference reference{
      .document_id = strings::TrimSpaceCopy(request.reference.document_id),
      .block_id = strings::TrimSpaceCopy(request.reference.block_id),
      .title = strings::TrimSpaceCopy(request.reference.title),
      .category = strings::TrimSpaceCopy(request.reference.category)};
  if (reference.document_id.empty()) {
    return Error("reference.documentId is required", ErrorKind::kInvalidInput);
  }
  // The title becomes the link text of the mention, so a tick needs it and an untick may leave it
  // out.
  if (request.selected && reference.title.empty()) {
    return Error("reference.title is required", ErrorKind::kInvalidInput);
  }

  ProjectLock lock = WriteProject(domain::CleanProjectID(project_id));
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state,
                         LoadUnlocked(ctx, project_id));
  const documentrecords::WorkspaceDocument* found =
      documentrecords::FindWorkspaceDocumentByID(state.documents, document_id);
  if (!found) return sqldb::ErrRecordNotFound();
  // A copy, because found points into state: doc is moved into the response at the end while the
  // document list is still built from state.
  documentrecords::WorkspaceDocument doc = *found;
  doc.version = documentrecords::NormalizedDocumentVersion(doc.version);
  // Compared before the edit is tried, so an outdated caller gets the conflict even when its tick
  // would have changed nothing.
  if (expected != doc.version) {
    return documentrecords::NewWorkspaceVersionConflictError(doc.id, expected, doc.version);
  }
  // Maps the id of every loaded document, this one included, to its category for UpdateMention;
  // emplace keeps the first entry should an id occur twice.
  std::map<std::string, std::string, std::less<>> categories;
  for (const documentrecords::WorkspaceDocument& each : state.documents) {
    categories.emplace(each.id, each.category);
  }
  PLUVO_ASSIGN_OR_RETURN(sections::MentionEdit edit,
                         sections::UpdateMention(doc.content, doc.id, section_id, reference,
                                                 request.selected, doc.category, categories));
  // An edit that changes nothing skips the write: ticking the same resource again at version 2
  // answers with version 2.
  if (edit.changed) {
    // The update takes the lock itself; it is not re-entrant.
    lock.Release();
    // Carries the text and the expected version and sets no other field. The values used from here
    // on are locals, so they stay valid once the lock is gone.
    documentrecords::UpdateWorkspaceDocumentRequest update;
    update.content = std::move(edit.content);
    update.expected_version = expected;
    return UpdateWorkspaceDocument(ctx, project_id, doc.id, update);
  }
  return documentrecords::WorkspaceDocumentMutationResponse{
      std::move(doc), documentrecords::WorkspaceDocumentsFromState(state)};
}

}  // namespace pluvo::service::documents
