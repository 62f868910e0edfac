// The workspace state, the document queries, the guards and the folder rules of the
// document service, on a real SQLite file and on the PostgreSQL test server, with database
// projects written through the content store and an older project's Markdown tree on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/block_structure.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/documents/content_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/filesync/names.h"
#include "services/server/internal/service/documents/sections/section_observation.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

using repository::documents::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Checks the read methods, guards and folder rules of the service against real storage, once for
// each engine in kEngines. SetUp registers an active and an archived database project, one with
// its files on disk and one owned by an account, then stores documents straight through the
// content repository, since this service refuses whole-state saves. Tests add files with
// WriteLegacy or rows with Exec and read the result back through State or the service's own
// queries.
class DocumentQueriesTest : public repository::documents::testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    workspace_ = dir_.path() + "/workspace";
    AddProject("db-active");
    AddProject("db-archived");
    // The second argument is the storage mode and the third the owning account. This project reads
    // its documents from disk, so it starts without any until a test calls WriteLegacy.
    AddProject("legacy", "legacy-files");
    AddProject("acme-project", repository::projects::kStorageModeDocumentDB, "acme");
    // Gives every project a directory named after its id, such as workspace_ + "/projects/legacy".
    // WriteLegacy builds the same path by hand.
    Exec("UPDATE projects SET project_dir = ? || '/projects/' || id", workspace_);
    registry_ = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    projects_ = projects::NewProjectServices(workspace_, registry_, Error());
    // No approval gate is among these collaborators, which the approval test at the end relies on.
    service_ = NewService(
        workspace_,
        {.workspace = registry_,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db_),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db_),
         .contents = std::make_shared<repository::documents::DocumentContentRepository>(db_),
         .records = std::make_shared<repository::projects::DocumentRecordRepository>(db_),
         .project_assets = std::make_shared<repository::media::ProjectAssetRepository>(db_)},
        nullptr, Error(), projects_);
    StoreDocument("db-active", "d1", "# One\n\nintro paragraph", 0);
    StoreDocument("db-active", "d2", "# Two", 1);
    StoreDocument("db-archived", "old", "# Old", 0);
    // Archived after its document is stored, so the tests have an archived project that still
    // holds something to read.
    Exec("UPDATE projects SET status = 'archived' WHERE id = 'db-archived'");
  }
  void TearDown() override {
    // The service goes first, then what it was built on, and the database last in the base class,
    // so nothing outlives the storage it uses.
    service_.reset();
    projects_.reset();
    registry_.reset();
    ContentDatabaseTest::TearDown();
  }

  // Stores a document at version 1 without going through the service. Snapshot, content hash and
  // observed sections are all derived from the same doc. A failed assertion ends this helper but
  // not the test that called it.
  void StoreDocument(const std::string& project, const std::string& id, const std::string& content,
                     int64_t sort_order) {
    documentrecords::WorkspaceDocument doc;
    doc.id = id;
    doc.title = "Title " + id;
    doc.version = 1;
    doc.content = content;
    doc.sort_order = sort_order;
    // The same instant as the row's updated_at below, so the snapshot and the key columns agree.
    doc.updated_at = FormatRFC3339Nano(At(1));
    auto snapshot = EncodeDatabaseDocument(doc);
    PLUVO_ASSERT_OK(snapshot);
    repository::documents::DocumentContentModel row{.project_id = project,
                                                    .document_id = id,
                                                    .version = 1,
                                                    .sort_order = sort_order,
                                                    .snapshot_json = *snapshot,
                                                    .created_at = At(0),
                                                    .updated_at = At(1)};
    PLUVO_ASSERT_OK(contents_->Create(ctx_, row, DocumentContentHash(content),
                                      sections::ObserveWorkspace(project, {doc}, doc.updated_at)));
  }

  // rel is relative to the "work" directory, where the service looks for an older project's
  // documents. Missing parent directories are created.
  void WriteLegacy(const std::string& rel, const std::string& content) {
    const std::filesystem::path path = workspace_ + "/projects/legacy/work/" + rel;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line ends as written. The stream is a temporary, so the file is flushed
    // and closed by the end of this statement and a load right after it sees the full text.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Loads through the given service, or the fixture's own when none is passed, which lets a test
  // look through an account view. A failed load is recorded as a test failure and yields an empty
  // state, so the caller can go on without a crash.
  documentrecords::WorkspaceStateResponse State(std::string_view id,
                                                const Service* service = nullptr) {
    auto state = (service ? *service : *service_).LoadWorkspaceState(ctx_, id);
    EXPECT_TRUE(state.ok()) << state.error().Message();
    return state.ok() ? *state : documentrecords::WorkspaceStateResponse{};
  }

  // Keeps the order of the documents, so ElementsAre on the result checks the sorting as well.
  static std::vector<std::string> IDs(const std::vector<documentrecords::WorkspaceDocument>& docs) {
    std::vector<std::string> ids;
    for (const auto& d : docs) ids.push_back(d.id);
    return ids;
  }

  std::string workspace_;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry_;
  std::shared_ptr<projects::ProjectServices> projects_;
  std::shared_ptr<Service> service_;
};

TEST_P(DocumentQueriesTest, StateOfDatabaseProjectsFollowsTheirStatus) {
  documentrecords::WorkspaceStateResponse active = State("db-active");
  EXPECT_TRUE(active.document_write_enabled);
  EXPECT_THAT(IDs(active.documents), ElementsAre("d1", "d2"));
  EXPECT_EQ(active.project_id, "db-active");
  EXPECT_EQ(active.workspace_dir, workspace_ + "/projects/db-active");
  // The empty log of a database project has to appear on the wire as an empty array, not as null
  // or a missing key.
  const std::string wire = json::MarshalChecked(active).value_or("");
  EXPECT_NE(wire.find("\"operationLog\":[]"), std::string::npos) << wire;

  documentrecords::WorkspaceStateResponse archived = State("db-archived");
  // Archiving takes away writing but not reading: the stored document is still listed.
  EXPECT_FALSE(archived.document_write_enabled);
  EXPECT_THAT(IDs(archived.documents), ElementsAre("old"));
}

TEST_P(DocumentQueriesTest, IdThatCleansToNothingIsTheWorkspace) {
  // Slashes and blanks alone clean to an empty id, which must behave exactly like "".
  for (std::string_view id : {"", "///", " / "}) {
    SCOPED_TRACE(id);
    documentrecords::WorkspaceStateResponse state = State(id);
    EXPECT_FALSE(state.document_write_enabled);
    EXPECT_TRUE(state.documents.empty());
    EXPECT_EQ(state.workspace_dir, workspace_);
    // An empty project id has to be left out of the JSON altogether. The fallback text contains
    // the searched word, so a failed marshal is found at position 0 and fails the check instead of
    // passing unnoticed.
    EXPECT_EQ(json::MarshalChecked(state).value_or("projectId").find("projectId"),
              std::string::npos);
  }
}

TEST_P(DocumentQueriesTest, WholeStateSaveIsAlwaysRefused) {
  // The project is active and open to writes in general, so the refusal comes from the method and
  // not from the project's status.
  auto saved = service_->SaveWorkspaceState(ctx_, "db-active", {});
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(Is(saved.error(), ErrDocumentsReadOnly));
}

TEST_P(DocumentQueriesTest, GuardsByStorageModeStatusAndAccount) {
  struct Case {
    std::string id;
    Error authoring;  // empty: passes
    // Expected from the agent, generation and workflow guards alike, which are all checked against
    // this one column.
    Error agent;
  };
  // The active database project tells the two columns apart: authoring is still held back while
  // the agent guards pass. Once archived, the agent guards refuse it with the same error as an
  // older project.
  const std::vector<Case> cases = {
      {"", Error(), Error()},
      {"db-active", domain::ErrProjectWritesPending, Error()},
      {"db-archived", domain::ErrProjectWritesPending, domain::ErrLegacyProjectReadOnly},
      {"legacy", domain::ErrLegacyProjectReadOnly, domain::ErrLegacyProjectReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty wanted error means the guard must succeed; otherwise the error is compared by
    // identity with Is, not by its text.
    auto check = [](const Error& got, const Error& want) {
      if (!want) {
        PLUVO_EXPECT_OK(got);
      } else {
        EXPECT_TRUE(Is(got, want)) << got.Message();
      }
    };
    check(service_->RequireProjectAuthoring(ctx_, c.id), c.authoring);
    check(service_->RequireAgentWritable(ctx_, c.id), c.agent);
    check(service_->RequireGenerationWritable(ctx_, c.id), c.agent);
    check(service_->RequireWorkflowWritable(ctx_, c.id), c.agent);
  }
  EXPECT_EQ(service_->RequireProjectAuthoring(ctx_, "db-active").Message(),
            "新项目的文档、素材与生成写入功能将在后续步骤开放");
  // The empty id passes the guards in the table but is no database project, so this stricter guard
  // refuses it.
  EXPECT_TRUE(Is(service_->RequireDatabaseDocuments(ctx_, ""), ErrDocumentsReadOnly));

  // The account name is given with blanks around it and must still match the owner "acme".
  std::shared_ptr<const Service> acme = service_->ForAccount(" acme ");
  PLUVO_EXPECT_OK(acme->RequireProjectWritable(ctx_, "acme-project"));
  // A project outside the account is reported just like one that does not exist, so the answer
  // does not reveal that the id is in use.
  for (const Error& err : {acme->RequireProjectAuthoring(ctx_, "db-active"),
                           acme->RequireAgentWritable(ctx_, "db-active"),
                           acme->LoadWorkspaceState(ctx_, "db-active").error()}) {
    EXPECT_TRUE(repository::IsRecordNotFound(err)) << err.Message();
    EXPECT_EQ(err.Message(), "record not found");
  }
  PLUVO_EXPECT_OK(service_->RequireAccountProject(ctx_, " acme ", "acme-project"));
  EXPECT_TRUE(
      repository::IsRecordNotFound(service_->RequireAccountProject(ctx_, "acme", "db-active")));
  // A blank account is no wildcard: it is refused as well.
  EXPECT_TRUE(repository::IsRecordNotFound(service_->RequireAccountProject(ctx_, "", "db-active")));
}

TEST_P(DocumentQueriesTest, AccountViewsShareTheLockAndDropTheUnboundCollaborators) {
  struct Counter : GeneratedAssetCounter {
    Result<std::vector<GeneratedAssetCount>> CountGeneratedAssetsBySection(
        const Context&, std::string_view, std::string_view) const override {
      return std::vector<GeneratedAssetCount>{};
    }
  };
  service_->SetGeneratedAssetCounter(std::make_shared<Counter>());
  std::shared_ptr<const Service> view = service_->ForAccount("acme");
  // Addresses are compared because equal behavior is not enough: a view with a lock of its own
  // would not exclude writes made through the base service.
  EXPECT_EQ(&view->Lock(), &service_->Lock());
  EXPECT_EQ(&view->Lock(), &projects_->ProjectCore()->lock());
  // The counter and the asset repository are not bound to an account, so the view has neither,
  // while the base service keeps its counter.
  EXPECT_EQ(view->generated_asset_counter(), nullptr);
  EXPECT_EQ(view->project_asset_repository(), nullptr);
  EXPECT_NE(service_->generated_asset_counter(), nullptr);
  EXPECT_EQ(view->content_repository(), service_->content_repository());
}

TEST_P(DocumentQueriesTest, LegacyTreeIsListedWithDerivedIdsAndItsOperationLog) {
  // Of these five files, the backup "x~" and the one under ".hidden" must be skipped by the scan,
  // and refs/shot.md is left out because of the asset added below.
  WriteLegacy("a.md", "# A");
  WriteLegacy("overview.md", "---\nid: overview\n---\n# Overview");
  WriteLegacy("refs/shot.md", "reference file kept as an asset");
  WriteLegacy("x~", "backup");
  WriteLegacy(".hidden/b.md", "hidden");
  std::filesystem::create_directories(workspace_ + "/projects/legacy/work/empty");
  AddAsset("shot", "legacy");
  // Filename and type say that this is no Markdown while the path ends in .md. That combination is
  // what makes the service leave the file out of the documents.
  Exec(
      "UPDATE library_assets SET filename = 'shot.bin', mime_type = 'application/octet-stream', "
      "rel_path = 'work/refs/shot.md' WHERE id = 'shot'");
  // This link ties the asset to the project; the exclusion works from the project's own asset
  // list.
  Exec(
      "INSERT INTO project_reference_assets (id, project_id, asset_id, sort_order, created_at, "
      "updated_at) VALUES ('r1', 'legacy', 'shot', 0, ?, ?)",
      At(0), At(0));
  Exec(
      "INSERT INTO document_operation_logs (id, project_id, document_id, record_json, "
      "created_at) VALUES ('log1', 'legacy', 'a', ?, ?)",
      std::string(R"({"id":"log1","documentId":"a","operations":[],"summary":"s","source":"x",)"
                  R"("createdAt":"t","before":{"title":"","content":"","comments":[]},)"
                  R"("after":{"title":"","content":"","comments":[]}})"),
      At(0));

  // Loaded twice so that the ids can be compared: an id derived from the path has to be the same
  // on each load, or references to the document would break.
  documentrecords::WorkspaceStateResponse first = State("legacy");
  documentrecords::WorkspaceStateResponse second = State("legacy");
  EXPECT_FALSE(first.document_write_enabled);
  // a.md names no id, so it gets one derived from the project and its path; overview.md keeps the
  // id from its front matter.
  ASSERT_THAT(IDs(first.documents), ElementsAre(MatchesRegex("doc-file-[0-9a-f]{16}"), "overview"));
  EXPECT_EQ(first.documents[0].id, filesync::DeterministicID("doc-file-", "legacy", "a.md"));
  EXPECT_EQ(IDs(first.documents), IDs(second.documents));
  ASSERT_EQ(first.folders.size(), 2u);  // "empty" and "refs"; the reference file is left out
  EXPECT_EQ(first.folders[0].name, "empty");
  ASSERT_EQ(first.operation_log.size(), 1u);
  EXPECT_EQ(first.operation_log[0].id, "log1");

  // The overview stays out of every list but can be fetched.
  auto listed = service_->ListWorkspaceDocuments(ctx_, "legacy");
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->documents.size(), 1u);
  auto meta = service_->ListDocumentMetadata(ctx_, "legacy");
  PLUVO_ASSERT_OK(meta);
  EXPECT_EQ(meta->documents.size(), 1u);
  auto overview = service_->GetWorkspaceDocument(ctx_, "legacy", " overview ");
  PLUVO_ASSERT_OK(overview);
  ASSERT_TRUE(overview->has_value());
  // The front matter is consumed by the load and is not part of the content.
  EXPECT_EQ((*overview)->content, "# Overview");

  // Account views have no asset repository, so nothing is left out there.
  Exec("UPDATE projects SET owner_account_id = 'acme' WHERE id = 'legacy'");
  documentrecords::WorkspaceStateResponse mine =
      State("legacy", service_->ForAccount("acme").get());
  // The third document is refs/shot.md, which the base service left out above.
  EXPECT_EQ(mine.documents.size(), 3u);
}

TEST_P(DocumentQueriesTest, BrokenFrontMatterFailsTheLegacyLoad) {
  // The front matter is opened but never closed. One such file fails the load of the whole
  // project, and the message names it.
  WriteLegacy("a.md", "---\ntitle: never closed\n");
  auto state = service_->LoadWorkspaceState(ctx_, "legacy");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().Message(),
            "parsing Markdown frontmatter a.md: frontmatter closing delimiter is missing");
  // A blank id is refused before anything is loaded.
  auto blank = service_->RequireWorkspaceDocument(ctx_, "legacy", "  ");
  ASSERT_FALSE(blank.ok());
  // The broken file is still in place, so a load would have produced the front matter error
  // instead of this one.
  EXPECT_EQ(blank.error().Message(), "documentId is required");
}

TEST_P(DocumentQueriesTest, ListsByIdsGetsAndRequires) {
  // Covers a plain id, the same id with blanks, an empty one and an unknown one; a single document
  // comes back.
  auto by_ids = service_->ListWorkspaceDocumentsByIDs(ctx_, "db-active", {"d2", " d2 ", "", "x"});
  PLUVO_ASSERT_OK(by_ids);
  EXPECT_THAT(IDs(by_ids->documents), ElementsAre("d2"));
  auto none = service_->ListWorkspaceDocumentsByIDs(ctx_, "db-active", {});
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->documents.empty());
  // Asking for no ids still returns the project's flags, so an empty list is not mistaken for a
  // failed or read-only answer.
  EXPECT_TRUE(none->document_write_enabled);

  auto got = service_->GetWorkspaceDocument(ctx_, "db-active", " d1 ");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  auto missing = service_->GetWorkspaceDocument(ctx_, "db-active", "x");
  PLUVO_ASSERT_OK(missing);
  // Getting an absent document succeeds with an empty optional; requiring the same id, just below,
  // is an error.
  EXPECT_FALSE(missing->has_value());

  auto required = service_->RequireWorkspaceDocument(ctx_, "db-active", "x");
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().Message(), "文档不存在：x");

  auto block = service_->RequireWorkspaceDocumentBlock(ctx_, "db-active", "d1", "b");
  ASSERT_FALSE(block.ok());
  EXPECT_EQ(block.error().Message(), "blockId not found: b");
  // Block ids are computed by parsing the content, so the test parses the fetched text to learn an
  // id that the service must find too.
  auto structure = markdownblocks::ParseStructure((*got)->content);
  ASSERT_FALSE(structure.blocks.empty());
  // The blanks around the id check that it is trimmed before the search.
  auto found = service_->RequireWorkspaceDocumentBlock(ctx_, "db-active", "d1",
                                                       " " + structure.blocks.back().id + " ");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->second.id, structure.blocks.back().id);
}

TEST_P(DocumentQueriesTest, FolderParentsAndDocumentPlacement) {
  Exec(
      "INSERT INTO document_folders (project_id, id, name, parent_id, sort_order, created_at, "
      "updated_at) VALUES ('db-active', 'f1', 'One', '', 0, ?, ?), "
      "('db-active', 'f2', 'Two', 'f1', 0, ?, ?)",
      At(0), At(1), At(0), At(1));
  // The methods named Unlocked are called directly here, so the test takes the lock for them. It
  // is held to the end of the test, so nothing below may call a method that takes this lock
  // itself.
  std::unique_lock lock(service_->Lock());
  auto folders = service_->LoadDatabaseFoldersUnlocked(ctx_, "db-active");
  PLUVO_ASSERT_OK(folders);
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[1].parent_id, "f1");
  EXPECT_EQ((*folders)[0].created_at, FormatRFC3339Nano(At(0)));

  struct Case {
    std::string own;
    std::string parent;
    std::string message;  // empty: passes
  };
  // The stored tree is f1 with f2 inside it, and f3 is a folder not yet stored. Moving f1 under f2
  // would close a loop, since the parents of f2 lead back to f1. The parent id is not trimmed, so
  // " f1" counts as unknown.
  for (const Case& c : std::vector<Case>{
           {"f3", "", ""},
           {"f3", "f2", ""},
           {"f1", "f2", "invalid document input: 文件夹不能移动到自身或子文件夹"},
           {"f1", "f1", "invalid document input: 文件夹不能移动到自身或子文件夹"},
           {"f3", "ghost", "invalid document input: 目标文件夹不存在"},
           {"f3", " f1", "invalid document input: 目标文件夹不存在"},
       }) {
    SCOPED_TRACE(c.own + " under " + c.parent);
    Error err = ValidateFolderParent(*folders, c.own, c.parent);
    EXPECT_EQ(err ? err.Message() : "", c.message);
    if (err) {
      EXPECT_TRUE(Is(err, ErrInvalidDocumentInput));
    }
  }

  documentrecords::WorkspaceDocument doc;
  doc.folder_id = "f2";
  // A valid placement comes first; the steps below then spoil one field at a time to reach each
  // refusal.
  PLUVO_EXPECT_OK(service_->ValidateDatabasePlacementUnlocked(ctx_, "db-active", doc));
  doc.parent_id = "d1";
  EXPECT_EQ(service_->ValidateDatabasePlacementUnlocked(ctx_, "db-active", doc).error().Message(),
            "invalid document input: 请使用文档文件夹整理文档");
  // Cleared so that the next refusal can come from the negative sort order and not from the parent
  // again.
  doc.parent_id.clear();
  doc.sort_order = -1;
  EXPECT_EQ(service_->ValidateDatabasePlacementUnlocked(ctx_, "db-active", doc).error().Message(),
            "invalid document input: 排序值不能为负数");
  // The sort order is still -1 here, so the message also shows that the folder is checked before
  // the sort order.
  doc.folder_id = "gone";
  EXPECT_EQ(service_->ValidateDatabasePlacementUnlocked(ctx_, "db-active", doc).error().Message(),
            "invalid document input: 目标文件夹不存在");
}

TEST_P(DocumentQueriesTest, ProjectDirsAndRecords) {
  // An id that cleans to nothing resolves to the workspace root, whereas the unregistered "ghost"
  // below is an error and gets no guessed directory.
  EXPECT_THAT(service_->ProjectDir(ctx_, "///"), testsupport::IsOkAndHolds(workspace_));
  EXPECT_THAT(service_->ProjectDir(ctx_, "legacy"),
              testsupport::IsOkAndHolds(workspace_ + "/projects/legacy"));
  EXPECT_EQ(service_->ProjectDir(ctx_, "ghost").error().Message(),
            "project ghost is not registered with projectDir");
  PLUVO_EXPECT_OK(service_->EnsureProjectRecord(ctx_, "legacy"));
  // Despite the method's name, a missing project is not created: the caller is told to register it
  // first.
  EXPECT_EQ(service_->EnsureProjectRecord(ctx_, "ghost").Message(),
            "project ghost is not registered; create it with projectDir first");
}

TEST_P(DocumentQueriesTest, ApprovalsNeedAGate) {
  auto created = service_->CreateDocumentToolApproval(ctx_, "db-active", {});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "document tool approval store is not configured");
  // The wait is kept to one millisecond, and the expected error is the missing store, not a
  // timeout.
  auto waited =
      service_->WaitForDocumentToolApproval(ctx_, "db-active", "a1", std::chrono::milliseconds(1));
  EXPECT_TRUE(Is(waited.error(), ErrApprovalStoreNotConfigured));
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentQueriesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
