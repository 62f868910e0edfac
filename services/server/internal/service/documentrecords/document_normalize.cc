/*
 * Brings documents and folders into one regular form, then answers lookups over document lists.
 * Both list passes work in two phases: the entries are first trimmed and filled in by position,
 * and only then are parents checked, because a parent may stand later in the list or have an id
 * that the first phase trims or generates. Documents hand their artifact, derivations and draft to
 * the helpers below, which can also be called alone. Lookups trim the id asked for but not the
 * stored ids, so they expect a list that has been normalised.
 */
#include "services/server/internal/service/documentrecords/document_normalize.h"

#include <map>
#include <set>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documentrecords/document_markdown.h"
#include "services/server/internal/service/documentrecords/ordered_strings.h"

namespace pluvo::service::documentrecords {
namespace {

constexpr std::string_view kUntitledDocument = "未命名";
constexpr std::string_view kUntitledFolder = "未命名文件夹";

std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Exact comparison, so the caller must trim and lower-case the type first.
bool IsArtifactType(std::string_view type) {
  return type == "image" || type == "video" || type == "prompt";
}

// Clears parents that are the folder itself, name no folder, or lead back into a folder
// already on the chain; chains are followed over the parents as given, not as cleared.
void ClearBrokenFolderParents(std::vector<DocumentFolder>* folders) {
  // The map is a snapshot taken before a parent is cleared. With P under Q and Q under P, clearing
  // P in a live map would end Q's chain at P and leave Q in place; with the snapshot both are
  // cleared.
  std::map<std::string, std::string> parent_of;
  for (const DocumentFolder& folder : *folders) parent_of[folder.id] = folder.parent_id;
  for (DocumentFolder& folder : *folders) {
    if (folder.parent_id.empty()) continue;
    // The folder's own parent has to exist, and a parent equal to its own id is caught here
    // without a walk.
    if (folder.parent_id == folder.id || parent_of.count(folder.parent_id) == 0) {
      folder.parent_id.clear();
      continue;
    }
    std::set<std::string> visited = {folder.id};
    std::string current = folder.parent_id;
    while (!current.empty()) {
      // A failed insert means the chain has come back to an id already seen. That also bounds the
      // walk, as an id is passed at most once. The folder need not be on the cycle itself: R under
      // P, with P and Q under each other, visits R, P, Q, then P again, and loses its parent.
      if (!visited.insert(current).second) {
        folder.parent_id.clear();
        break;
      }
      auto next = parent_of.find(current);
      // An ancestor's missing parent just ends the chain. This folder keeps its own parent, which
      // is known to exist; the ancestor is cleared on its own turn.
      if (next == parent_of.end()) break;
      current = next->second;
    }
  }
}

}  // namespace

std::vector<WorkspaceDocument> NormalizeWorkspaceDocuments(
    std::vector<WorkspaceDocument> documents) {
  // Read once, so documents without a time share the same one.
  const std::string now = platform::timestamp::NowRFC3339Nano();
  for (size_t i = 0; i < documents.size(); ++i) {
    WorkspaceDocument& doc = documents[i];
    doc.id = Trim(doc.id);
    if (doc.id.empty()) doc.id = "doc-" + std::to_string(i + 1);
    doc.title = Trim(doc.title);
    if (doc.title.empty()) doc.title = std::string(kUntitledDocument);
    doc.category = NormalizeDocumentCategoryValue(doc.category);
    doc.content = NormalizeWorkspaceDocumentMarkdown(doc.content);
    if (doc.updated_at.empty()) doc.updated_at = now;
    doc.parent_id = Trim(doc.parent_id);
    doc.folder_id = Trim(doc.folder_id);
    // Negative means unset; 0 is a real position and stays.
    if (doc.sort_order < 0) doc.sort_order = static_cast<int64_t>(i);
    doc.tags = NormalizeDocumentTags(doc.tags);
    doc.artifact = NormalizeWorkspaceDocumentArtifact(std::move(doc.artifact));
    doc.derived_from = NormalizeWorkspaceDocumentDerivedFrom(std::move(doc.derived_from));
    doc.version = NormalizedDocumentVersion(doc.version);
    // Has to follow the id, title and updated_at steps, since the draft falls back on their final
    // values: a document " ep1 " gives the draft id "draft-ep1", not one with blanks in it.
    doc.workbench_draft = NormalizeWorkbenchDraftRecord(std::move(doc.workbench_draft), doc.id,
                                                        doc.title, doc.updated_at);
  }
  // Collected after the first loop, when the ids are trimmed and generated, so a child may come
  // before its parent. No id is blank by now, so a blank parent isn't found and clearing it
  // changes nothing.
  std::set<std::string> ids;
  for (const WorkspaceDocument& doc : documents) ids.insert(doc.id);
  for (WorkspaceDocument& doc : documents) {
    if (doc.parent_id == doc.id || ids.count(doc.parent_id) == 0) doc.parent_id.clear();
  }
  return documents;
}

std::optional<WorkspaceDocumentArtifact> NormalizeWorkspaceDocumentArtifact(
    std::optional<WorkspaceDocumentArtifact> artifact) {
  if (!artifact) return std::nullopt;
  // Written back as well as checked: " Image " is stored as "image".
  artifact->type = strings::ToLower(strings::TrimSpace(artifact->type));
  if (!IsArtifactType(artifact->type)) return std::nullopt;
  artifact->target_model = Trim(artifact->target_model);
  artifact->task_ids = NormalizeOrderedStrings(artifact->task_ids);
  if (artifact->selected) {
    WorkspaceDocumentArtifactSelection& selected = *artifact->selected;
    selected.task_id = Trim(selected.task_id);
    selected.asset_id = Trim(selected.asset_id);
    // Only the selection goes, the artifact stays. A blank asset id is accepted.
    if (selected.task_id.empty() || selected.slot_index < 0) {
      artifact->selected.reset();
    } else {
      bool listed = false;
      // Both sides are trimmed by now, so plain equality is enough. Task ids t1 and t2 with t3
      // selected become t1, t2, t3, which keeps the selected task in the list.
      for (const std::string& id : artifact->task_ids) listed = listed || id == selected.task_id;
      if (!listed) artifact->task_ids.push_back(selected.task_id);
    }
  }
  return artifact;
}

std::vector<WorkspaceDocumentDerivedFrom> NormalizeWorkspaceDocumentDerivedFrom(
    std::vector<WorkspaceDocumentDerivedFrom> entries) {
  std::vector<WorkspaceDocumentDerivedFrom> out;
  // Keyed by document and section, so one document may be a source once for each section. A blank
  // section is a key of its own.
  std::set<std::pair<std::string, std::string>> seen;
  for (WorkspaceDocumentDerivedFrom& entry : entries) {
    entry.document_id = Trim(entry.document_id);
    entry.section_id = Trim(entry.section_id);
    entry.usage = Trim(entry.usage);
    entry.content_hash = strings::ToLower(strings::TrimSpace(entry.content_hash));
    if (entry.document_id.empty()) continue;
    // The first entry of a pair wins, and the hash, usage and version of later ones are lost. The
    // set copies the strings, so moving the entry out below is fine.
    if (!seen.emplace(entry.document_id, entry.section_id).second) continue;
    if (entry.version < 0) entry.version = 0;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<DocumentWorkbenchDraft> NormalizeWorkbenchDraftRecord(
    std::optional<DocumentWorkbenchDraft> draft, std::string_view document_id,
    std::string_view title, std::string_view updated_at) {
  if (!draft) return std::nullopt;
  const std::string doc_id = Trim(document_id);
  const std::string doc_title = Trim(title);
  std::string at = Trim(updated_at);
  if (at.empty()) at = platform::timestamp::NowRFC3339Nano();

  // Built from scratch instead of edited in place: the draft's own document id and kind are not
  // carried over, whatever they held.
  DocumentWorkbenchDraft out;
  out.id = Trim(draft->id);
  if (out.id.empty()) out.id = "draft-" + doc_id;
  out.document_id = doc_id;
  out.title = Trim(draft->title);
  if (out.title.empty()) {
    // The untitled name is for direct callers; the list pass hands in a title that is already
    // filled.
    out.title = (doc_title.empty() ? std::string(kUntitledDocument) : doc_title) + " · 剪辑草稿";
  }
  out.kind = "episode";
  out.created_at = Trim(draft->created_at);
  if (out.created_at.empty()) out.created_at = at;
  out.updated_at = Trim(draft->updated_at);
  // Falls back to the document's time, not to the draft's own created_at.
  if (out.updated_at.empty()) out.updated_at = at;
  return out;
}

int64_t NormalizedDocumentVersion(int64_t version) { return version > 0 ? version : 1; }

std::vector<std::string> NormalizeDocumentTags(const std::vector<std::string>& tags) {
  return NormalizeOrderedStrings(tags);
}

std::vector<DocumentFolder> NormalizeDocumentFolders(std::vector<DocumentFolder> folders) {
  const std::string now = platform::timestamp::NowRFC3339Nano();
  std::vector<DocumentFolder> kept;
  std::set<std::string> taken;
  for (size_t i = 0; i < folders.size(); ++i) {
    DocumentFolder& folder = folders[i];
    folder.id = Trim(folder.id);
    if (folder.id.empty()) folder.id = "folder-" + std::to_string(i + 1);
    // Ids must be unique before the parent check, which maps an id to one parent. Children naming
    // a repeated id end up under the first folder that has it.
    if (!taken.insert(folder.id).second) continue;
    folder.name = Trim(folder.name);
    if (folder.name.empty()) folder.name = std::string(kUntitledFolder);
    folder.parent_id = Trim(folder.parent_id);
    // Positions count the input, dropped folders included.
    if (folder.sort_order < 0) folder.sort_order = static_cast<int64_t>(i);
    if (folder.created_at.empty()) folder.created_at = now;
    // Follows created_at, so a folder created in 2024 without an update time gets that 2024 time
    // and not the current one.
    if (folder.updated_at.empty()) folder.updated_at = folder.created_at;
    kept.push_back(std::move(folder));
  }
  // Runs last, on the kept folders only, so that trimmed and generated ids are the ones matched.
  ClearBrokenFolderParents(&kept);
  return kept;
}

bool WorkspaceDocumentIDExists(const std::vector<WorkspaceDocument>& documents,
                               std::string_view id) {
  return FindWorkspaceDocumentIndexByID(documents, id) >= 0;
}

const WorkspaceDocument* FindWorkspaceDocumentByID(const std::vector<WorkspaceDocument>& documents,
                                                   std::string_view id) {
  int64_t index = FindWorkspaceDocumentIndexByID(documents, id);
  // Points into the caller's vector, so it is valid only while that vector lives and isn't resized
  // or reassigned.
  return index < 0 ? nullptr : &documents[static_cast<size_t>(index)];
}

int64_t FindWorkspaceDocumentIndexByID(const std::vector<WorkspaceDocument>& documents,
                                       std::string_view id) {
  std::string_view wanted = strings::TrimSpace(id);
  for (size_t i = 0; i < documents.size(); ++i) {
    if (documents[i].id == wanted) return static_cast<int64_t>(i);
  }
  return -1;
}

bool IsOverviewDocumentID(std::string_view id) {
  return strings::TrimSpace(id) == kOverviewDocumentID;
}

size_t CountRegularWorkspaceDocuments(const std::vector<WorkspaceDocument>& documents) {
  size_t count = 0;
  for (const WorkspaceDocument& doc : documents) count += IsOverviewDocumentID(doc.id) ? 0 : 1;
  return count;
}

std::vector<WorkspaceDocument> RegularWorkspaceDocuments(
    const std::vector<WorkspaceDocument>& documents) {
  std::vector<WorkspaceDocument> out;
  for (const WorkspaceDocument& doc : documents) {
    // Copies the documents; changes to the result don't reach the input list.
    if (!IsOverviewDocumentID(doc.id)) out.push_back(doc);
  }
  return out;
}

}  // namespace pluvo::service::documentrecords
