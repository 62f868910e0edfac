// The canvas service: node canvases (workflow documents) per project and scope, created and
// saved only as admitted graphs of the current shape (older shapes are normalised first),
// saved against an expected revision, and the task links that number the generation tasks
// launched from one media node in rounds. Writes pass the project write guard.
//
//   Service canvases(repositories.workflow_documents, Error(),
//                    [&](const Context& ctx, std::string_view project) {
//                      return documents.RequireWorkflowWritable(ctx, project);
//                    });
//   PLUVO_ASSIGN_OR_RETURN(Document doc, canvases.CreateDocument(ctx, {.project_id = "p1"}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::service::workflow {

inline const Error ErrInvalidWorkflowDocument =
    Sentinel("invalid workflow document", ErrorKind::kInvalidInput);
inline const Error ErrWorkflowDocumentRevisionConflict =
    Sentinel("workflow document revision conflict", ErrorKind::kConflict);

struct Document {
  Time created_at;
  std::string graph_json;  // exactly as stored
  std::string id;
  std::string name;
  std::string project_id;
  uint64_t revision = 0;
  std::string scope_id;
  std::string scope_type;  // "project" or "resource"
  Time updated_at;

  using D = Document;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("createdAt", &D::created_at), json::Field("graphJson", &D::graph_json),
      json::Field("id", &D::id), json::Field("name", &D::name),
      json::Field("projectId", &D::project_id), json::Field("revision", &D::revision),
      json::Field("scopeId", &D::scope_id), json::Field("scopeType", &D::scope_type),
      json::Field("updatedAt", &D::updated_at));
};

// One generation task launched from one node of a canvas; round 1 is the node's first.
struct TaskLink {
  Time created_at;
  std::string document_id;
  std::string id;
  std::string node_id;
  int64_t round = 0;
  std::string task_id;

  using L = TaskLink;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("createdAt", &L::created_at), json::Field("documentId", &L::document_id),
      json::Field("id", &L::id), json::Field("nodeId", &L::node_id),
      json::Field("round", &L::round), json::Field("taskId", &L::task_id));
};

struct CreateDocumentInput {
  // Absent for an empty canvas; a given text must hold a graph (blank is refused).
  std::optional<std::string> graph_json;
  std::string name;
  std::string project_id;
  std::string scope_id;
  std::string scope_type;  // empty means "project"
};

struct SaveDocumentInput {
  uint64_t expected_revision = 0;
  std::string graph_json;
  std::string id;
  std::optional<std::string> name;  // absent keeps the stored name
};

struct AppendTaskLinkInput {
  std::string document_id;
  std::string node_id;
  std::string task_id;
};

// What the canvas endpoints call.
class WorkflowDocumentService {
 public:
  virtual ~WorkflowDocumentService() = default;

  [[nodiscard]] virtual Result<TaskLink> AppendTaskLink(const Context& ctx,
                                                        const AppendTaskLinkInput& in) const = 0;
  [[nodiscard]] virtual Result<Document> CreateDocument(const Context& ctx,
                                                        const CreateDocumentInput& in) const = 0;
  [[nodiscard]] virtual Error DeleteDocument(const Context& ctx, std::string_view id) const = 0;
  [[nodiscard]] virtual Result<Document> GetDocument(const Context& ctx,
                                                     std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::vector<Document>> ListDocuments(
      const Context& ctx, std::string_view project_id, std::string_view scope_type,
      std::string_view scope_id) const = 0;
  [[nodiscard]] virtual Result<std::vector<TaskLink>> ListTaskLinks(
      const Context& ctx, std::string_view document_id) const = 0;
  [[nodiscard]] virtual Result<Document> SaveDocument(const Context& ctx,
                                                      const SaveDocumentInput& in) const = 0;
};

// Refuses writes to a project (read-only or inactive ones); its error is passed on unchanged.
using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;

class Service final : public WorkflowDocumentService {
 public:
  // A construction error, when given, is what every operation answers; without a guard every
  // project takes writes.
  explicit Service(std::shared_ptr<repository::workflow::WorkflowDocumentRepository> repository,
                   Error construction_error = Error(), ProjectWriteGuard guard = nullptr);

  Result<TaskLink> AppendTaskLink(const Context& ctx, const AppendTaskLinkInput& in) const override;
  Result<Document> CreateDocument(const Context& ctx, const CreateDocumentInput& in) const override;
  Error DeleteDocument(const Context& ctx, std::string_view id) const override;
  Result<Document> GetDocument(const Context& ctx, std::string_view id) const override;
  Result<std::vector<Document>> ListDocuments(const Context& ctx, std::string_view project_id,
                                              std::string_view scope_type,
                                              std::string_view scope_id) const override;
  Result<std::vector<TaskLink>> ListTaskLinks(const Context& ctx,
                                              std::string_view document_id) const override;
  Result<Document> SaveDocument(const Context& ctx, const SaveDocumentInput& in) const override;

 private:
  Error Available() const;
  // Passes without a guard; otherwise the guard's answer for the canvas's project.
  Error RequireDocumentWrite(const Context& ctx, std::string_view id) const;

  std::shared_ptr<repository::workflow::WorkflowDocumentRepository> repository_;
  Error construction_error_;
  ProjectWriteGuard guard_;
};

}  // namespace pluvo::service::workflow
