// The clean-up applied to document lists and folder trees before they are stored or
// shown, and the lookups over document lists. Pure functions: nothing is read or written.
//
//   std::vector<documentrecords::WorkspaceDocument> docs =
//       documentrecords::NormalizeWorkspaceDocuments(loaded);
//   std::vector<documentrecords::DocumentFolder> tree =
//       documentrecords::NormalizeDocumentFolders(folders);
//   if (const documentrecords::WorkspaceDocument* doc =
//           documentrecords::FindWorkspaceDocumentByID(docs, id)) {...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documentrecords {

// One pass in order with one timestamp: blank ids become "doc-<position+1>", blank titles
// "未命名"; category, content, parent and folder ids, tags, artifact, derivations, version
// and workbench draft normalised; a negative sort order becomes the position and a blank
// updatedAt the timestamp. Then a parent that is the document itself or names no document
// of the list is cleared. Duplicate ids stay.
[[nodiscard]] std::vector<WorkspaceDocument> NormalizeWorkspaceDocuments(
    std::vector<WorkspaceDocument> documents);

// Kept only for the types "image", "video" and "prompt" (trimmed, lower-cased); task ids
// trimmed and deduplicated; a selection kept only with a task id and a slot index of at
// least 0, and its task id added to the list when missing.
[[nodiscard]] std::optional<WorkspaceDocumentArtifact> NormalizeWorkspaceDocumentArtifact(
    std::optional<WorkspaceDocumentArtifact> artifact);

// Fields trimmed (content hashes also lower-cased); entries without a document id and
// repeats of a (document, section) pair dropped; negative versions made 0.
[[nodiscard]] std::vector<WorkspaceDocumentDerivedFrom> NormalizeWorkspaceDocumentDerivedFrom(
    std::vector<WorkspaceDocumentDerivedFrom> entries);

// The draft of a document: its own id or "draft-<document id>", the document id, its own
// title or "<document title> · 剪辑草稿", kind "episode", and its times falling back to
// updated_at (the current time when blank). No draft stays none.
[[nodiscard]] std::optional<DocumentWorkbenchDraft> NormalizeWorkbenchDraftRecord(
    std::optional<DocumentWorkbenchDraft> draft, std::string_view document_id,
    std::string_view title, std::string_view updated_at);

// Versions below 1 become 1.
[[nodiscard]] int64_t NormalizedDocumentVersion(int64_t version);

// Trimmed, blank tags and repeats dropped, order kept.
[[nodiscard]] std::vector<std::string> NormalizeDocumentTags(const std::vector<std::string>& tags);

// One pass in order with one timestamp: blank ids become "folder-<position+1>", a repeated
// id drops the later folder, blank names become "未命名文件夹", negative sort orders the
// position, blank times the timestamp. Then every parent that is the folder itself, names
// no folder, or leads into a cycle is cleared, so such folders end at the top level.
[[nodiscard]] std::vector<DocumentFolder> NormalizeDocumentFolders(
    std::vector<DocumentFolder> folders);

// Lookups compare the trimmed id given with each document's id as stored.
[[nodiscard]] bool WorkspaceDocumentIDExists(const std::vector<WorkspaceDocument>& documents,
                                             std::string_view id);
// The first document with the id, or nullptr.
[[nodiscard]] const WorkspaceDocument* FindWorkspaceDocumentByID(
    const std::vector<WorkspaceDocument>& documents, std::string_view id);
// Its position, or -1.
[[nodiscard]] int64_t FindWorkspaceDocumentIndexByID(
    const std::vector<WorkspaceDocument>& documents, std::string_view id);

// True for the trimmed id "overview".
[[nodiscard]] bool IsOverviewDocumentID(std::string_view id);
// The documents other than the overview, in order, and their number.
[[nodiscard]] size_t CountRegularWorkspaceDocuments(
    const std::vector<WorkspaceDocument>& documents);
[[nodiscard]] std::vector<WorkspaceDocument> RegularWorkspaceDocuments(
    const std::vector<WorkspaceDocument>& documents);

}  // namespace pluvo::service::documentrecords
