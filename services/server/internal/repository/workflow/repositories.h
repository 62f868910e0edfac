// Repositories of workflow documents and flow runs, built on the workspace database handle.
//
//   WorkflowDocumentRepository canvases(db);
//   PLUVO_TRY(canvases.CreateWorkflowDocument(ctx, row));
//   PLUVO_ASSIGN_OR_RETURN(WorkflowDocumentModel saved,
//                          canvases.UpdateWorkflowDocumentGraph(ctx, id, 1, graph, std::nullopt));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/workflow/models.h"

namespace pluvo::repository::workflow {

// A save named a revision the canvas no longer has; the service turns it into its conflict.
inline const Error ErrWorkflowDocumentRevisionStale =
    Sentinel("workflow document revision is stale", ErrorKind::kConflict);

// Canvases and their task links. Ids and scope texts are trimmed; a missing row is the
// data layer's record-not-found error, wrapped.
class WorkflowDocumentRepository {
 public:
  explicit WorkflowDocumentRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Inserts the row as given; zero times become the store's current time.
  [[nodiscard]] Error CreateWorkflowDocument(const Context& ctx,
                                             const WorkflowDocumentModel& row) const;
  [[nodiscard]] Result<WorkflowDocumentModel> GetWorkflowDocument(const Context& ctx,
                                                                  std::string_view id) const;
  // Newest first.
  [[nodiscard]] Result<std::vector<WorkflowDocumentModel>> ListWorkflowDocumentsByScope(
      const Context& ctx, std::string_view project_id, std::string_view scope_type,
      std::string_view scope_id) const;
  // Writes the graph (and the trimmed name, when given) only while the canvas still has the
  // expected revision, raising it by one; ErrWorkflowDocumentRevisionStale when it moved.
  [[nodiscard]] Result<WorkflowDocumentModel> UpdateWorkflowDocumentGraph(
      const Context& ctx, std::string_view id, uint64_t expected_revision,
      std::string_view graph_json, const std::optional<std::string>& name) const;
  // The canvas's task links go with it.
  [[nodiscard]] Error DeleteWorkflowDocument(const Context& ctx, std::string_view id) const;
  // Links the task to the node in the next round of that node, or returns the link that
  // already joins them.
  [[nodiscard]] Result<WorkflowTaskLinkModel> AppendWorkflowTaskLink(
      const Context& ctx, std::string_view link_id, std::string_view document_id,
      std::string_view node_id, std::string_view task_id) const;
  // By node id, then round.
  [[nodiscard]] Result<std::vector<WorkflowTaskLinkModel>> ListWorkflowTaskLinks(
      const Context& ctx, std::string_view document_id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

// Another writer moved the run's revision first, or the run is gone.
inline const Error ErrFlowRunRevisionConflict =
    Sentinel("flow run revision conflict", ErrorKind::kConflict);

// Which runs List answers. A canvas (both ids set) selects by the run's canvas owner and
// ignores the document fields; otherwise the document section must match exactly, empty
// meaning runs that belong to none. Blank project, pack and slug do not filter.
struct FlowRunListFilter {
  std::string canvas_document_id;
  std::string canvas_node_id;
  std::string document_id;
  std::string flow_slug;
  std::string pack_id;
  std::string project_id;
  std::string section_id;
};

// The most runs List answers.
inline constexpr int kFlowRunListLimit = 50;

// Flow runs and flow snapshots. Inserts check that the digest is the lowercase hex SHA-256
// of the definition text before writing anything.
class WorkflowFlowRunRepository {
 public:
  explicit WorkflowFlowRunRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  [[nodiscard]] Error Create(const Context& ctx, const WorkflowFlowRunModel& run) const;
  [[nodiscard]] Result<WorkflowFlowRunModel> Get(const Context& ctx, std::string_view id) const;
  // Writes status, state and error only while the row still has run's revision; on success
  // run carries the next revision and the update time, on ErrFlowRunRevisionConflict it is
  // left as it was.
  [[nodiscard]] Error Update(const Context& ctx, WorkflowFlowRunModel& run) const;
  // At most kFlowRunListLimit runs, newest first.
  [[nodiscard]] Result<std::vector<WorkflowFlowRunModel>> List(
      const Context& ctx, const FlowRunListFilter& filter) const;
  // A snapshot whose id is already stored keeps the stored row.
  [[nodiscard]] Error CreateSnapshot(const Context& ctx,
                                     const WorkflowFlowSnapshotModel& snapshot) const;
  [[nodiscard]] Result<WorkflowFlowSnapshotModel> GetSnapshot(const Context& ctx,
                                                              std::string_view id) const;
  // The canvas row, read as the canvas store reads it.
  [[nodiscard]] Result<WorkflowDocumentModel> GetCanvasDocument(const Context& ctx,
                                                                std::string_view id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::workflow
