// A document service over a workspace database on a real SQLite file and on the
// PostgreSQL test server (skipped without one), with the content and section repositories
// installed the way the workspace installs them, for the tests of the document writes.
//
//   class WriteTest : public testing::DocumentWriteTest {};
//   auto created = Create("p1", {.id = "d1", .title = "T", .category = "reference"});
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_test_support.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents::testing {

class DocumentWriteTest : public repository::documents::testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    workspace_ = dir_.path() + "/workspace";
    AddProject("p1");
    AddProject("archived");
    AddProject("legacy", "legacy-files");
    AddProject("acme-project", repository::projects::kStorageModeDocumentDB, "acme");
    Exec("UPDATE projects SET status = 'archived' WHERE id = 'archived'");
    Exec("UPDATE projects SET project_dir = ? || '/projects/' || id", workspace_);
    service_ = NewWriteService(/*shared_lock=*/true);
  }
  void TearDown() override {
    service_.reset();
    projects_.reset();
    ContentDatabaseTest::TearDown();
  }

  // A service over the same database; without the workspace's project services it has a
  // lock of its own, as a second process would.
  // With db, over that pool instead of the test's; with gate, asking it for approvals.
  std::shared_ptr<Service> NewWriteService(bool shared_lock,
                                           std::shared_ptr<sqldb::DB> db = nullptr,
                                           std::shared_ptr<ApprovalGate> gate = nullptr) {
    if (!db) db = db_;
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db);
    std::shared_ptr<projects::ProjectServices> project_services;
    if (shared_lock) {
      if (!projects_) projects_ = projects::NewProjectServices(workspace_, registry, Error());
      project_services = projects_;
    }
    return NewService(
        workspace_,
        {.workspace = registry,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db),
         .contents = std::make_shared<repository::documents::DocumentContentRepository>(db)},
        std::move(gate), Error(), project_services);
  }

  Result<documentrecords::WorkspaceDocumentMutationResponse> Create(
      const std::string& project, const documentrecords::CreateWorkspaceDocumentRequest& request) {
    return service_->CreateWorkspaceDocument(ctx_, project, request);
  }

  Result<documentrecords::WorkspaceDocumentMutationResponse> Update(
      const std::string& project, const std::string& id,
      const documentrecords::UpdateWorkspaceDocumentRequest& request) {
    return service_->UpdateWorkspaceDocument(ctx_, project, id, request);
  }

  // The document as its stored row reads.
  documentrecords::WorkspaceDocument Stored(const std::string& project, const std::string& id) {
    auto row = contents_->Get(ctx_, project, id);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    if (!row.ok()) return {};
    auto doc = DecodeDatabaseDocument(*row);
    EXPECT_TRUE(doc.ok()) << doc.error().Message();
    return doc.ok() ? *doc : documentrecords::WorkspaceDocument{};
  }

  // A row written straight through the content store, without the service's preparation
  // (as older writers left them).
  void StoreRaw(const std::string& project, const std::string& id, const std::string& content,
                const std::string& category = "screenplay") {
    documentrecords::WorkspaceDocument doc;
    doc.id = id;
    doc.title = "Title " + id;
    doc.category = category;
    doc.version = 1;
    doc.content = content;
    doc.updated_at = FormatRFC3339Nano(repository::documents::testing::At(1));
    auto snapshot = EncodeDatabaseDocument(doc);
    PLUVO_ASSERT_OK(snapshot);
    PLUVO_ASSERT_OK(contents_->Create(ctx_,
                                      {.project_id = project,
                                       .document_id = id,
                                       .version = 1,
                                       .snapshot_json = *snapshot,
                                       .created_at = repository::documents::testing::At(0),
                                       .updated_at = repository::documents::testing::At(1)},
                                      DocumentContentHash(content), {}));
  }

  std::string workspace_;
  std::shared_ptr<projects::ProjectServices> projects_;
  std::shared_ptr<Service> service_;
};

}  // namespace pluvo::service::documents::testing
