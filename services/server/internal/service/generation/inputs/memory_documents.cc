/*
 * An in-memory source of documents, project configs and section versions, held in maps behind one
 * mutex. The public methods take the lock and work on the maps directly or through Find. Section
 * versions are not put in by callers: they are created on demand when a section is resolved, and
 * each keeps the markdown it was made from.
 */
#include "services/server/internal/service/generation/inputs/memory_documents.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::inputs {

using documentrecords::WorkspaceDocument;

void MemoryDocuments::Put(std::string_view project_id, WorkspaceDocument document) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key copies document.id before the assignment moves the document's contents; std::move by
  // itself moves nothing. An existing entry with the same key is replaced.
  documents_[{std::string(project_id), document.id}] = std::move(document);
}

void MemoryDocuments::PutProjectConfig(std::string_view project_id,
                                       projects::ProjectConfig config) {
  std::lock_guard<std::mutex> lock(mu_);
  configs_[std::string(project_id)] = std::move(config);
}

// Does not lock: the caller must already hold mu_, and locking a std::mutex again on the same
// thread would be undefined. The result is a copy, so it stays valid after the caller releases the
// lock.
Result<WorkspaceDocument> MemoryDocuments::Find(std::string_view project_id,
                                                std::string_view document_id) {
  const std::string id = strings::TrimSpaceCopy(document_id);
  if (id.empty()) return Error("documentId is required");
  auto it = documents_.find({std::string(project_id), id});
  if (it == documents_.end()) return Errorf("文档不存在：%s", id);
  return it->second;
}

Result<WorkspaceDocument> MemoryDocuments::RequireWorkspaceDocument(const Context&,
                                                                    std::string_view project_id,
                                                                    std::string_view document_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return Find(project_id, document_id);
}

Result<ResolvedDocumentSection> MemoryDocuments::ResolveCurrentDocumentSectionVersion(
    const Context&, std::string_view project_id, std::string_view document_id,
    std::string_view section_id, std::string_view section_version_id) {
  std::lock_guard<std::mutex> lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocument document, Find(project_id, document_id));
  // A heading under a section-id marker has the marker's id as its block id.
  std::optional<std::string> markdown =
      GenerationDocumentSectionByBlockID(section_id, document.id, document.content);
  if (!markdown.has_value()) return Error("record not found");
  // Two versions are the same only if the ids and the full markdown agree, so editing a section
  // makes its earlier version id stop matching.
  const Version wanted{std::string(project_id), document.id, std::string(section_id), *markdown};
  auto same = [&wanted](const Version& v) {
    return v.project_id == wanted.project_id && v.document_id == wanted.document_id &&
           v.section_id == wanted.section_id && v.markdown == wanted.markdown;
  };
  std::string version_id(strings::TrimSpace(section_version_id));
  if (!version_id.empty()) {
    auto it = versions_.find(version_id);
    // An id supplied by the caller is only verified, never created: it must exist and hold the
    // section's present text.
    if (it == versions_.end() || !same(it->second)) {
      return Errorf("document section version %s does not match the current saved section content",
                    version_id);
    }
  } else {
    // Reuses the id of an equal version, so resolving an unchanged section twice gives the same
    // answer.
    for (const auto& [id, version] : versions_) {
      if (same(version)) version_id = id;
    }
    if (version_id.empty()) {
      // With two versions stored the next id is "version-3". This relies on entries never being
      // removed, since a smaller map could produce an id already in use.
      version_id = "version-" + std::to_string(versions_.size() + 1);
      versions_[version_id] = wanted;
    }
  }
  return ResolvedDocumentSection{std::move(document), *markdown, version_id};
}

Result<projects::ProjectConfig> MemoryDocuments::LoadProjectConfig(const Context&,
                                                                   std::string_view project_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = configs_.find(std::string(project_id));
  if (it == configs_.end()) return Error("project not found");
  return it->second;
}

}  // namespace pluvo::service::generation::inputs
