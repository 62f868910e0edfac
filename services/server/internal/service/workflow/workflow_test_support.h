// The database fixture of the workflow tests above the services: the generation database
// test's projects and stores, the canvas and flow run stores over them, and the documents'
// workflow write guard over the same database.
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_document_service.h"

namespace pluvo::service::workflow::testing {

class WorkflowDatabaseTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  // Refuses writes to legacy, archived and other read-only projects.
  ProjectWriteGuard DocumentGuard() {
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    docs_ = documents::NewService(
        dir_.path(),
        {.workspace = registry,
         .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db_),
         .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_),
         .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db_),
         .contents = std::make_shared<repository::documents::DocumentContentRepository>(db_)},
        nullptr, Error());
    return [docs = docs_](const Context& ctx, std::string_view project) {
      return docs->RequireWorkflowWritable(ctx, project);
    };
  }
  std::shared_ptr<repository::workflow::WorkflowDocumentRepository> CanvasStore() {
    return std::make_shared<repository::workflow::WorkflowDocumentRepository>(db_);
  }
  std::shared_ptr<repository::workflow::WorkflowFlowRunRepository> RunStore() {
    return std::make_shared<repository::workflow::WorkflowFlowRunRepository>(db_);
  }
  void TearDown() override {
    docs_.reset();
    GenerationDatabaseTest::TearDown();
  }

  std::shared_ptr<documents::Service> docs_;
};

}  // namespace pluvo::service::workflow::testing
