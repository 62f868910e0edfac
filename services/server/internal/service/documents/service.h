// documents::Service: the document service of one workspace. It loads the documents and
// folders of any project (database projects from their stored snapshots, older projects
// from their Markdown tree) under the workspace lock and a lock per project
// (project_locks.h), answers the workspace state and the document queries, and runs the
// writability guards that the router, the agent tools, generation and workflows pass first.
// It keeps the repositories the document operations work on and the project services of the
// workspace (built and owned by the workspace state), whose lock it shares and which its
// account-bound copies bind to the same account.
//
//   auto projects = projects::NewProjectServices(dir, repos.workspace, init_error);
//   auto docs = documents::NewService(dir,
//                                     {.workspace = repos.workspace,
//                                      .sections = repos.document_sections,
//                                      .versions = repos.document_section_versions,
//                                      .relations = repos.document_relations,
//                                      .contents = repos.document_contents},
//                                     approvals, init_error, projects);
//   std::shared_ptr<const documents::Service> mine = docs->ForAccount(account_id);
//   if (Error err = mine->RequireProjectWritable(ctx, project_id)) return err;
//   PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state,
//                          mine->LoadWorkspaceState(ctx, project_id));
//
// The service never fails to build: a problem (a missing repository among them) becomes
// its initialisation error, which every guard returns first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"
#include "services/server/internal/repository/documents/repositories.h"
#include "services/server/internal/repository/media/repositories.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documentrecords/document_answer.h"
#include "services/server/internal/service/documentrecords/document_relations.h"
#include "services/server/internal/service/documentrecords/document_requests.h"
#include "services/server/internal/service/documentrecords/document_resources.h"
#include "services/server/internal/service/documentrecords/folder_requests.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"
#include "services/server/internal/service/documents/approval_gate.h"
#include "services/server/internal/service/documents/collaborators.h"
#include "services/server/internal/service/documents/exchange_records.h"
#include "services/server/internal/service/documents/project_locks.h"
#include "services/server/internal/service/documents/sections_response.h"
#include "services/server/internal/service/projects/project_services.h"

namespace pluvo::service::documents {

class DecodedDocuments;
class ListedRows;

// Every document write of a project that is not database-backed, and of the global scope.
inline const Error ErrDocumentsReadOnly = Sentinel("documents are read-only", ErrorKind::kDenied);
// Every history read while the project's history cannot be read.
inline const Error ErrDocumentHistoryUnavailable =
    Sentinel("document history is unavailable", ErrorKind::kUnavailable);
// Every refusal of a document or folder value wraps it, with the reason after a colon.
inline const Error ErrInvalidDocumentInput =
    Sentinel("invalid document input", ErrorKind::kInvalidInput);

// Where a document would be moved; moving is refused.
struct DocumentPlacement {
  std::string parent_id;
  std::string folder_id;
  int64_t sort_order = 0;
};

// The light record of one document in a listing.
struct WorkspaceDocumentMetadata {
  std::string id;
  std::string title;
  std::string category;
  std::string parent_id;
  std::string folder_id;
  int64_t sort_order = 0;
  std::string updated_at;
  bool is_dirty = false;
  int64_t version = 0;
  std::vector<std::string> tags;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &WorkspaceDocumentMetadata::id),
      json::Field("title", &WorkspaceDocumentMetadata::title),
      json::Field("category", &WorkspaceDocumentMetadata::category, json::kOmitEmpty),
      json::Field("parentId", &WorkspaceDocumentMetadata::parent_id, json::kOmitEmpty),
      json::Field("folderId", &WorkspaceDocumentMetadata::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &WorkspaceDocumentMetadata::sort_order),
      json::Field("updatedAt", &WorkspaceDocumentMetadata::updated_at, json::kOmitEmpty),
      json::Field("isDirty", &WorkspaceDocumentMetadata::is_dirty, json::kOmitEmpty),
      json::Field("version", &WorkspaceDocumentMetadata::version),
      json::Field("tags", &WorkspaceDocumentMetadata::tags, json::kOmitEmpty));
};

struct ListDocumentsOutput {
  std::string workspace_dir;
  std::string project_id;
  std::vector<WorkspaceDocumentMetadata> documents;
  std::vector<documentrecords::DocumentFolder> folders;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("workspaceDir", &ListDocumentsOutput::workspace_dir, json::kOmitEmpty),
      json::Field("projectId", &ListDocumentsOutput::project_id, json::kOmitEmpty),
      json::Field("documents", &ListDocumentsOutput::documents),
      json::Field("folders", &ListDocumentsOutput::folders, json::kOmitEmpty));
};

// The whole-state save request; documents change only through the document writes.
struct WorkspaceStateRequest {
  std::vector<documentrecords::WorkspaceDocument> documents;
  std::vector<documentrecords::DocumentOperationLogRecord> operation_log;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documents", &WorkspaceStateRequest::documents),
                      json::Field("operationLog", &WorkspaceStateRequest::operation_log));
};

// The saved text of a section and the id of the version that holds it.
struct ResolvedSectionVersion {
  documentrecords::WorkspaceDocument document;
  std::string section_markdown;
  std::string version_id;  // never empty
};

// The source of a document as an attachment names it: the stored Markdown of a database
// document (no path), or the file of an older project's document.
struct SourceFile {
  documentrecords::WorkspaceDocument document;
  std::string path;
  int64_t size_bytes = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// The documents and folders of one project as loaded.
struct ProjectDocuments {
  std::vector<documentrecords::WorkspaceDocument> documents;
  std::vector<documentrecords::DocumentFolder> folders;
};

// The repositories the service works on, all over the workspace database.
struct Repositories {
  // Required: CheckRepositories names the first one missing.
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace;
  std::shared_ptr<repository::documents::DocumentSectionRepository> sections;
  std::shared_ptr<repository::documents::DocumentSectionVersionRepository> versions;
  std::shared_ptr<repository::documents::DocumentRelationRepository> relations;
  // Optional. Without contents every document write is refused with ErrDocumentsReadOnly
  // and database projects cannot be read; without records older projects show no
  // operation log; without project assets the Markdown tree scan keeps the files that
  // project assets point at (every account-bound copy runs so).
  std::shared_ptr<repository::documents::DocumentContentRepository> contents;
  std::shared_ptr<repository::projects::DocumentRecordRepository> records;
  std::shared_ptr<repository::media::ProjectAssetRepository> project_assets;
};

// The first required repository that is missing, in the order of the struct: "workspace
// repository is nil", "document section repository is nil", "document section version
// repository is nil", "document relation repository is nil"; no error when all are there.
[[nodiscard]] Error CheckRepositories(const Repositories& repos);

class Service {
 public:
  // Without an initialisation error, a missing required repository becomes it
  // (CheckRepositories). The directory is resolved like a configured workspace directory.
  Service(std::string_view workspace_dir, const Repositories& repos,
          std::shared_ptr<ApprovalGate> approvals, Error init_error,
          std::shared_ptr<const projects::ProjectServices> projects = nullptr);
  virtual ~Service() = default;

  // A copy bound to the trimmed account id: the same lock, repositories, gate and
  // initialisation error; the registry and the project services limited to the account's
  // rows; no project asset repository and no generated-asset counter.
  [[nodiscard]] std::shared_ptr<const Service> ForAccount(std::string_view account_id) const;

  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::string& account_id() const { return account_id_; }

  // The project services of the workspace, bound to the same account as this service
  // (their lock is the workspace's one project lock); null when none was given.
  const std::shared_ptr<const projects::ProjectServices>& Projects() const { return projects_; }

  // How often the decoded rows that nothing used since the time before are let go: a row
  // unused for two to four minutes is decoded afresh when it is next read.
  static constexpr std::chrono::minutes kDecodedRelease{2};
  // Until ctx ends, lets go of the decoded rows of this service and its account views that
  // nothing used for a while (kDecodedRelease) and has the memory they held given back.
  void ReleaseUnusedDecoded(const Context& ctx) const;

  // The generation module, which starts after the workspace, installs its task service.
  void SetGeneratedAssetCounter(std::shared_ptr<const GeneratedAssetCounter> counter);

  const std::shared_ptr<const GeneratedAssetCounter>& generated_asset_counter() const {
    return counter_;
  }

  const std::shared_ptr<repository::projects::WorkspaceRepository>& workspace_repository() const {
    return workspace_;
  }
  const std::shared_ptr<ApprovalGate>& approval_gate() const { return approvals_; }
  const std::shared_ptr<repository::documents::DocumentSectionRepository>& section_repository()
      const {
    return sections_;
  }
  const std::shared_ptr<repository::documents::DocumentSectionVersionRepository>&
  section_version_repository() const {
    return versions_;
  }
  const std::shared_ptr<repository::documents::DocumentContentRepository>& content_repository()
      const {
    return contents_;
  }
  const std::shared_ptr<repository::documents::DocumentRelationRepository>& relation_repository()
      const {
    return relations_;
  }
  const std::shared_ptr<repository::media::ProjectAssetRepository>& project_asset_repository()
      const {
    return assets_;
  }

  // No error when the project may be written: "project store is unavailable" without a
  // registry, then the initialisation error, then the registry's answer (no error for a
  // blank id, the record-not-found error unwrapped for an unknown one,
  // domain::ErrLegacyProjectReadOnly for a project that is not database-backed). Reads
  // only and takes no lock.
  [[nodiscard]] Error RequireProjectWritable(const Context& ctx, std::string_view id) const;

  // Authoring that is not open yet: a blank id passes like RequireProjectWritable; any
  // writable project then fails with domain::ErrProjectWritesPending.
  [[nodiscard]] Error RequireProjectAuthoring(const Context& ctx, std::string_view id) const;

  // Generation, agent and workflow writes: a blank id passes like RequireProjectWritable
  // (generation and workflows) or RequireProjectAuthoring; any other project must pass
  // RequireDatabaseDocuments.
  [[nodiscard]] Error RequireGenerationWritable(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Error RequireAgentWritable(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Error RequireWorkflowWritable(const Context& ctx, std::string_view id) const;

  // What every document write runs first: RequireProjectWritable; then a blank id or a
  // service without a content repository fails with ErrDocumentsReadOnly; the project is
  // read again and must be active (domain::ErrLegacyProjectReadOnly otherwise).
  [[nodiscard]] Error RequireDatabaseDocuments(const Context& ctx, std::string_view id) const;
  // The same, with the project row it read.
  [[nodiscard]] Result<repository::projects::WorkspaceProjectModel> RequireDatabaseDocumentsRow(
      const Context& ctx, std::string_view id) const;

  // The lookup's error alone: none when the project exists and belongs to the trimmed
  // account, the record-not-found error otherwise. Takes no lock.
  [[nodiscard]] Error RequireAccountProject(const Context& ctx, std::string_view account_id,
                                            std::string_view project_id) const;

  // The directory of a registered project (the workspace directory for an id that cleans
  // to nothing); "project %s is not registered with projectDir" otherwise. Takes the lock
  // shared.
  [[nodiscard]] Result<std::string> ProjectDir(const Context& ctx,
                                               std::string_view project_id) const;
  // Passes for an id that cleans to nothing or a registered project. Takes the lock.
  [[nodiscard]] Error EnsureProjectRecord(const Context& ctx, std::string_view project_id) const;

  // Forwarded to the gate without taking the lock; ErrApprovalStoreNotConfigured without
  // one.
  [[nodiscard]] Result<DocumentToolApprovalRecord> CreateDocumentToolApproval(
      const Context& ctx, std::string_view project_id,
      const DocumentToolApprovalRequest& request) const;
  [[nodiscard]] Result<DocumentToolApprovalRecord> WaitForDocumentToolApproval(
      const Context& ctx, std::string_view project_id, std::string_view approval_id,
      std::chrono::milliseconds poll_interval) const;

  // The workspace state of the cleaned project id: its documents and folders, whether
  // documents may be written (an active database project), its directory and, for older
  // projects and the empty id, the operation log. Takes the project's lock shared for a
  // database project, the workspace lock exclusively for the others.
  [[nodiscard]] Result<documentrecords::WorkspaceStateResponse> LoadWorkspaceState(
      const Context& ctx, std::string_view project_id) const;
  // Whole-state saving is refused: always ErrDocumentsReadOnly (after the init error).
  [[nodiscard]] Result<documentrecords::WorkspaceStateResponse> SaveWorkspaceState(
      const Context& ctx, std::string_view project_id, const WorkspaceStateRequest& request) const;

  // Queries, each through one state load (a database project's listing through its rows and
  // the cached documents). Regular documents are all but "overview".
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context& ctx, std::string_view project_id) const;
  // No ids: no documents (null on the wire), the rest of the listing kept.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocumentsByIDs(
      const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids) const;
  [[nodiscard]] Result<ListDocumentsOutput> ListDocumentMetadata(const Context& ctx,
                                                                 std::string_view project_id) const;
  // The document with the trimmed id, or nullopt; a database project's from its one row
  // under the project's lock taken shared.
  [[nodiscard]] Result<std::optional<documentrecords::WorkspaceDocument>> GetWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  // GetWorkspaceDocument as an answer writes it: a database project's document is the
  // decoded rows' own, shared and not copied.
  [[nodiscard]] Result<std::optional<documentrecords::WorkspaceDocumentAnswer>>
  GetWorkspaceDocumentAnswer(const Context& ctx, std::string_view project_id,
                             std::string_view document_id) const;
  // "documentId is required" before any load; "文档不存在：<id>" when missing.
  [[nodiscard]] Result<documentrecords::WorkspaceDocument> RequireWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  // The document and its block; "blockId not found: <id>" when the content has none.
  [[nodiscard]] Result<
      std::pair<documentrecords::WorkspaceDocument, markdownblocks::DocumentBlockNode>>
  RequireWorkspaceDocumentBlock(const Context& ctx, std::string_view project_id,
                                std::string_view document_id, std::string_view block_id) const;

  // Document writes of active database projects, each under the expected version the
  // caller read, in one transaction that also rewrites the document's identity row and
  // section registry rows. Every write re-derives the section markers (ids taken by other
  // documents or by registry rows of other documents are given up), the block identities,
  // the snapshot and the content hash, and answers with the stored document and the
  // project's documents loaded after it. Refusals of the input wrap ErrInvalidDocumentInput;
  // a stale version is documentrecords::WorkspaceVersionConflictError. Each holds the project's
  // lock exclusively, so writes of other projects go on beside it.
  //
  // A create with a blank id takes "doc-" and 16 hex digits, version 1 and the sort order
  // after the largest; repeating a create whose stored row is still identical returns it
  // without writing.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse> CreateWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const documentrecords::CreateWorkspaceDocumentRequest& request) const;
  // The create of an import: references maps document ids to the versions the preview
  // saw, checked inside the transaction; headings whose marker had to change refuse it.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse>
  CreateDatabaseDocumentWithReferences(
      const Context& ctx, std::string_view project_id,
      const std::map<std::string, int64_t>* references,
      const documentrecords::CreateWorkspaceDocumentRequest& request) const;
  // Stores version + 1 of the document over the expected version.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const documentrecords::UpdateWorkspaceDocumentRequest& request) const;
  [[nodiscard]] Result<documentrecords::DeleteWorkspaceDocumentResponse>
  DeleteWorkspaceDocumentWithExpectedVersion(const Context& ctx, std::string_view project_id,
                                             std::string_view document_id,
                                             int64_t expected_version) const;

  // Exchange files (exchange_codec.h) of active database projects. Export writes the stored
  // document at the expected version as "json", "yaml" or "markdown" under the lock taken
  // shared. The preview decodes a file, gives it the document and section ids its
  // operation id derives, resolves its mentions and media against the project and hashes
  // what it decided; the import repeats that and creates the copy only when nothing blocks
  // it and the request's hash is the fresh one. Refusals wrap ErrInvalidDocumentInput.
  [[nodiscard]] Result<DocumentExport> ExportDocument(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view document_id,
                                                      std::string_view format,
                                                      int64_t expected_version) const;
  [[nodiscard]] Result<DocumentImportPreview> PreviewDocumentImport(
      const Context& ctx, std::string_view project_id, const DocumentImportRequest& request) const;
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse> ImportDocument(
      const Context& ctx, std::string_view project_id, const DocumentImportRequest& request) const;

  // Ticks or unticks a resource in one level-two section of a document (a reference line,
  // or a storyboard group's resource line) and stores the result as an update at the
  // request's expected version; an edit that changes nothing writes nothing.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse>
  UpdateWorkspaceDocumentSectionMention(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const documentrecords::WorkspaceDocumentSectionMentionRequest& request) const;

  // The relations of the project matching the query (type "derived_from" when none is
  // given), without the lock. "projectId is required" is a relation validation error.
  [[nodiscard]] Result<documentrecords::DocumentRelationsResponse> ListDocumentRelations(
      const Context& ctx, std::string_view project_id,
      const documentrecords::DocumentRelationQuery& query) const;
  // Deriving documents is switched off: always ErrDocumentsReadOnly.
  [[nodiscard]] Result<documentrecords::CreateDerivedWorkspaceDocumentResponse>
  CreateDerivedWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const documentrecords::CreateDerivedWorkspaceDocumentRequest& request) const;

  // Every resource of the project's character, scene, prop and storyboard documents with
  // the images generated for it (0 without a counter, as in account views).
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentResourcesResponse>
  ListWorkspaceDocumentResources(const Context& ctx, std::string_view project_id) const;
  // A page of the resources with permanent section ids, of one type ("character", "scene",
  // "prop", "storyboard") or all four; incomplete when a legacy-addressed one was left out.
  [[nodiscard]] Result<documentrecords::ProjectResourcesOutput> QueryProjectResources(
      const Context& ctx, std::string_view project_id, std::string_view type, int64_t offset,
      int64_t limit) const;
  // A page of the media tied to the document or one of its sections: embedded in its
  // Markdown, inputs and outputs of its generation tasks, candidates and selections.
  [[nodiscard]] Result<documentrecords::DocumentAssetsOutput> QueryDocumentAssets(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      int64_t expected_version, std::string_view section_id, bool include_descendants,
      std::string_view relation, std::string_view kind, int64_t offset, int64_t limit) const;

  // The folders of a project: the database folders of a database project, the folders of
  // the Markdown tree of an older one. Takes the lock shared.
  [[nodiscard]] Result<documentrecords::DocumentFoldersResponse> ListDocumentFolders(
      const Context& ctx, std::string_view project_id) const;
  // Folder writes of active database projects, each under the exclusive lock with the state
  // load after it. A create without id takes "folder-" and 16 hex digits and, without a sort
  // order, the place after its last sibling; siblings at or after the new place move down.
  [[nodiscard]] Result<documentrecords::DocumentFolderMutationResponse> CreateDocumentFolder(
      const Context& ctx, std::string_view project_id,
      const documentrecords::CreateDocumentFolderRequest& request) const;
  [[nodiscard]] Result<documentrecords::DocumentFolderMutationResponse> UpdateDocumentFolder(
      const Context& ctx, std::string_view project_id, std::string_view folder_id,
      const documentrecords::UpdateDocumentFolderRequest& request) const;
  // The folder's documents (each at its next version) and direct sub-folders move to its
  // parent; nothing else is deleted.
  [[nodiscard]] Result<documentrecords::DeleteDocumentFolderResponse> DeleteDocumentFolder(
      const Context& ctx, std::string_view project_id, std::string_view folder_id) const;

  // The project's section registry records; an account view lists only its projects'.
  [[nodiscard]] Result<ProjectSectionsResponse> ListProjectSections(
      const Context& ctx, std::string_view project_id) const;
  // Rebuilding the registry is switched off: always ErrDocumentsReadOnly.
  [[nodiscard]] Result<ProjectSectionsResponse> ReconcileProjectSections(
      const Context& ctx, std::string_view project_id) const;

  // The version holding the section's saved text, stored now when none does (only for a
  // project whose documents may be written), under the exclusive lock. A requested id must
  // name a version of that section holding the current text.
  [[nodiscard]] Result<ResolvedSectionVersion> ResolveCurrentDocumentSectionVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      std::string_view section_id, std::string_view requested_version_id) const;
  [[nodiscard]] Result<std::string> EnsureCurrentDocumentSectionVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      std::string_view section_id, std::string_view requested_version_id) const;

  // The document's source with its size and SHA-256, under the exclusive lock: the stored
  // Markdown (of the section when one is named) of a database document, else its file,
  // which must stay inside the documents directory after links are resolved, be a regular
  // file and not change while it is hashed.
  [[nodiscard]] Result<SourceFile> ResolveSourceFile(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view document_id,
                                                     std::string_view section_id) const;

  // Retired writes: each fails at once with ErrDocumentsReadOnly, without the lock.
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse> MoveWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const DocumentPlacement& target) const;
  [[nodiscard]] Result<documentrecords::DeleteWorkspaceDocumentResponse> DeleteWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse>
  UpdateWorkspaceDocumentMetadata(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const documentrecords::UpdateWorkspaceDocumentRequest& request) const;
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse>
  UpdateWorkspaceDocumentContent(const Context& ctx, std::string_view project_id,
                                 std::string_view document_id, std::string_view content) const;
  [[nodiscard]] Error AppendDocumentOperationLog(
      const Context& ctx, std::string_view project_id,
      const documentrecords::DocumentOperationLogRecord& record) const;

  // For callers that hold the lock: the state load, the documents and folders of a
  // project, the stored documents alone ("reading workspace documents: %w") and the
  // stored folders.
  [[nodiscard]] Result<documentrecords::WorkspaceStateResponse> LoadUnlocked(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<ProjectDocuments> LoadLocalMarkdownWorkspaceUnlocked(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<documentrecords::WorkspaceDocument>> LoadDocumentsFromDBUnlocked(
      const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<documentrecords::DocumentFolder>> LoadDatabaseFoldersUnlocked(
      const Context& ctx, std::string_view project_id) const;
  // The folder placement rule of a document about to be stored; the caller holds the lock.
  // Gives the project's folders it checked against, which stay so while the lock is held:
  // read, unless the caller read them under the lock (read).
  [[nodiscard]] Result<std::vector<documentrecords::DocumentFolder>>
  ValidateDatabasePlacementUnlocked(
      const Context& ctx, std::string_view project_id,
      const documentrecords::WorkspaceDocument& document,
      std::optional<std::vector<documentrecords::DocumentFolder>> read = std::nullopt) const;

  // The one workspace lock, shared with the project services and every account view. Work
  // within one database project holds it shared beside that project's lock
  // (project_locks.h); anything else holds it exclusively.
  std::shared_mutex& Lock() const;

  // Holds nothing to release.
  [[nodiscard]] virtual Error Close();

 protected:
  Service(const Service&) = default;

 private:
  std::string dir_;
  std::string account_id_;
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace_;
  std::shared_ptr<ApprovalGate> approvals_;
  Error init_error_;
  std::shared_ptr<repository::documents::DocumentSectionRepository> sections_;
  std::shared_ptr<repository::documents::DocumentSectionVersionRepository> versions_;
  std::shared_ptr<repository::documents::DocumentContentRepository> contents_;
  std::shared_ptr<repository::documents::DocumentRelationRepository> relations_;
  std::shared_ptr<repository::media::ProjectAssetRepository> assets_;
  std::shared_ptr<const projects::ProjectServices> projects_;
  std::shared_ptr<repository::projects::DocumentRecordRepository> records_;
  std::shared_ptr<const GeneratedAssetCounter> counter_;
  // Used only when no project services were given; theirs is the workspace lock otherwise.
  std::shared_ptr<std::shared_mutex> mu_;
  // The decoded rows, shared with every account view (an entry answers only for its row).
  std::shared_ptr<DecodedDocuments> decoded_;
  // The locks of the projects, shared with every account view.
  std::shared_ptr<ProjectLocks> project_locks_;

  // The locks of work within the cleaned project id: reading or writing its rows.
  ProjectLock ReadProject(std::string_view cleaned_id) const;
  ProjectLock WriteProject(std::string_view cleaned_id) const;
  // WriteProject for a database project whose rows this service reads; the workspace lock
  // exclusively for any other project and for the workspace scope.
  ProjectLock WriteProjectOrWorkspace(const Context& ctx, std::string_view cleaned_id) const;

  // The directory of the cleaned id (the workspace for ""), "" when unknown.
  std::string ProjectDirUnlocked(const Context& ctx, std::string_view cleaned_id) const;
  // The directory a project's row names, "" when it names none.
  static std::string ProjectDirOf(const repository::projects::WorkspaceProjectModel& row);
  // The project's rows as the content store lists them; the snapshots of rows read before
  // come from the decoded rows held, so only new and changed rows are read whole. With
  // folders, *folders gets the project's folders, read with the rows' keys where a scan
  // reads them.
  // With held, the section rows it asks about are read in the same round trip as the keys
  // where the listing scans them (held->read tells).
  struct HeldAhead;
  Result<ListedRows> ListRowsUnlocked(
      const Context& ctx, std::string_view project_id,
      std::vector<documentrecords::DocumentFolder>* folders = nullptr,
      HeldAhead* held = nullptr) const;
  Result<std::vector<documentrecords::WorkspaceDocument>> LoadDatabaseDocuments(
      const Context& ctx, std::string_view project_id) const;
  Result<std::set<std::string>> ProjectAssetDocumentRelativePaths(
      const Context& ctx, std::string_view project_id, const std::string& project_dir,
      const std::string& documents_dir) const;
  Result<documentrecords::WorkspaceStateResponse> LoadState(const Context& ctx,
                                                            std::string_view project_id) const;
  // Whether the cleaned id names a database project whose rows this service can read; the
  // registry's error as it is. project, when given, receives the registry's row once read.
  Result<bool> ReadsDatabaseRowsUnlocked(
      const Context& ctx, std::string_view cleaned_id,
      repository::projects::WorkspaceProjectModel* project = nullptr) const;

  // The steps the document writes share; the caller holds the lock where it matters.
  Error ValidateDatabaseDocument(const documentrecords::WorkspaceDocument& document) const;
  // The same checks of a document given by its parts.
  Error ValidateDocumentParts(std::string_view id, std::string_view title, std::string_view content,
                              std::string_view category) const;
  // The section ids the document's text must not take: those of the other documents of the
  // project, and those once given to them. stored: the project's rows just read.
  Result<std::unordered_set<std::string>> OtherSectionIDsUnlocked(const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view document_id,
                                                                  const ListedRows& stored) const;
  // Which of ids rows of the project's other documents hold, as ListRowsUnlocked reads it
  // ahead for the write of document_id that holds the lock.
  struct HeldAhead {
    std::string document_id;
    std::vector<std::string> ids;
    std::vector<std::string> held;  // filled when read
    bool read = false;
  };
  // Whether one of ids is among those, without gathering them all; ahead, when it read these
  // very ids, stands for the section rows. With by_write, section rows that would have to
  // be read are left to the write's own check (SectionIDCheck::kByWrite): false then, and
  // *by_write tells.
  Result<bool> SectionIDsHeldElsewhereUnlocked(const Context& ctx, std::string_view project_id,
                                               std::string_view document_id,
                                               const ListedRows& stored,
                                               const std::vector<std::string>& ids,
                                               const HeldAhead* ahead = nullptr,
                                               bool* by_write = nullptr) const;
  Error DatabaseVersionConflict(const Context& ctx, std::string_view project_id,
                                std::string_view document_id, int64_t expected) const;
  // The decoded document of the database project's row, or null when there is no row.
  Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> KeptDatabaseDocumentUnlocked(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  Result<documentrecords::WorkspaceDocumentsResponse> ReloadDocumentsUnlocked(
      const Context& ctx, std::string_view project_id) const;
  // The same answer from rows the caller listed under the lock it still holds, its own
  // write already in them, so the project's rows are not read again; nor are the folders
  // when the caller read them under that lock, nor the project when the caller gives the
  // row its write was checked against.
  Result<documentrecords::WorkspaceDocumentsResponse> DocumentsAfterWriteUnlocked(
      const Context& ctx, std::string_view project_id, const ListedRows& rows,
      std::optional<std::vector<documentrecords::DocumentFolder>> folders = std::nullopt,
      const repository::projects::WorkspaceProjectModel* checked = nullptr) const;
  // The answer after an update stored its row: from rows when the row was put in place there
  // (in_place), listed afresh otherwise; checked is the project row the update was checked
  // against.
  Result<documentrecords::WorkspaceDocumentsResponse> DocumentsAfterUpdateUnlocked(
      const Context& ctx, const std::string& project, ListedRows& rows, bool in_place,
      std::vector<documentrecords::DocumentFolder> folders,
      const repository::projects::WorkspaceProjectModel& checked) const;
  Result<PreparedDocumentImport> PrepareDocumentImport(const Context& ctx,
                                                       std::string_view project_id,
                                                       const DocumentImportRequest& request) const;
};

// The parent rule of folders: walking up from parent_id must neither come back to own_id
// nor meet a folder that does not exist. The empty parent always passes.
[[nodiscard]] Error ValidateFolderParent(
    const std::vector<documentrecords::DocumentFolder>& folders, std::string_view own_id,
    std::string_view parent_id);

// The record of a stored folder row.
[[nodiscard]] documentrecords::DocumentFolder FolderFromRow(
    const repository::documents::DocumentFolderModel& row);

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::string_view workspace_dir, const Repositories& repos,
    std::shared_ptr<ApprovalGate> approvals, Error init_error,
    std::shared_ptr<const projects::ProjectServices> projects = nullptr);

// The same answers for a caller that may hold no service: Dir gives "", InitErr "document
// service is nil" and RequireProjectWritable "project store is unavailable".
[[nodiscard]] std::string Dir(const Service* service);
[[nodiscard]] Error InitErr(const Service* service);
[[nodiscard]] Error RequireProjectWritable(const Service* service, const Context& ctx,
                                           std::string_view id);

}  // namespace pluvo::service::documents
