/*
 * Creates, reads, lists, saves and deletes workflow documents, and links generation tasks to nodes
 * of a stored canvas. A change passes the project guard, if one is set, then the availability and
 * input checks, before the repository is asked to write. Create and save both send their graph
 * through AdmitGraph, so they accept the same canvases. Repository rows are turned into the
 * service's own types on the way out.
 */
#include "services/server/internal/service/workflow/workflow_document_service.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/repository/workflow/canvas_normalize.h"
#include "services/server/internal/service/workflow/workflow_graph.h"

namespace pluvo::service::workflow {
namespace {

namespace store = repository::workflow;

// Goes through AdmitGraph like a client's graph, so what is stored for a new document is the
// normalized text, not this one.
constexpr std::string_view kEmptyCanvas = R"({"schemaVersion":1,"nodes":[],"edges":[]})";

struct Scope {
  std::string type;
  std::string id;
};

// Gives create and list the same reading of a scope, so that a document can be found with the
// arguments it was created with. A blank type means project: ("", " p1 ") becomes {"project",
// "p1"}. The comparison is case-sensitive, so "Project" is refused as unknown.
Result<Scope> NormalizeScope(std::string_view type, std::string_view id) {
  const std::string trimmed_type = strings::TrimSpaceCopy(type);
  std::string trimmed_id = strings::TrimSpaceCopy(id);
  if (trimmed_type.empty() || trimmed_type == "project") {
    // The id may stay empty here; only a resource scope needs one.
    return Scope{"project", std::move(trimmed_id)};
  }
  if (trimmed_type == "resource") {
    if (trimmed_id.empty()) {
      return Errorf("%w: resource scope requires a scope id", ErrInvalidWorkflowDocument);
    }
    return Scope{"resource", std::move(trimmed_id)};
  }
  return Errorf("%w: unknown scope type %q", ErrInvalidWorkflowDocument, trimmed_type);
}

// Only the top-level version, so that a canvas too new to decode is named as such.
struct SchemaVersionProbe {
  int64_t schema_version = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &SchemaVersionProbe::schema_version));
};

// The text to store for a trimmed graph text: brought to the current shape when it is of
// version 3 or older (or has no readable version), then checked as a canvas.
Result<std::string> AdmitGraph(std::string_view text) {
  // Said plainly, rather than as whatever the canvas reader makes of no text.
  if (text.empty()) return Errorf("%w: graphJson must not be empty", ErrInvalidWorkflowGraph);
  SchemaVersionProbe probe;
  // Unknown fields are allowed because nodes, edges and whatever a newer version adds are not part
  // of the probe. A text that cannot be read is not refused yet: it goes on to NormalizeCanvas,
  // whose failure is reported as an invalid graph.
  const bool readable = !json::UnmarshalComplete(text, &probe, {.allow_unknown_fields = true});
  // Must come before normalizing and parsing, which could otherwise fail on a newer shape and hide
  // the real reason.
  if (readable && probe.schema_version > kWorkflowGraphSchemaVersion) {
    return Errorf("%w: got %d, supported up to %d", ErrUnsupportedWorkflowGraphSchema,
                  probe.schema_version, kWorkflowGraphSchemaVersion);
  }
  Result<std::string> normalized = store::NormalizeCanvas(text);
  if (!normalized.ok()) {
    // Carries over only the message, so callers test for this service's graph error and not for
    // one of the store.
    return Errorf("%w: %v", ErrInvalidWorkflowGraph, normalized.error().Message());
  }
  // The parsed graph serves only for checking. A parse failure is returned as it is.
  PLUVO_ASSIGN_OR_RETURN(WorkflowGraph graph, ParseGraph(*normalized));
  if (graph.template_instance.has_value()) {
    return Errorf("%w: template instances must be migrated to canvas nodes before saving",
                  ErrInvalidWorkflowGraph);
  }
  // Returns the normalized text, not the caller's, so the text that was checked is the text that
  // is stored.
  return normalized;
}

// Decides which nodes AppendTaskLink accepts; a text node, for example, gets no task links.
bool IsGenerationNodeKind(std::string_view kind) {
  return kind == "image" || kind == "video" || kind == "audio";
}

// Takes the row by value so that its strings, the graph text above all, can be moved instead of
// copied. The fields must stay in the order Document declares them, as C++ requires of designated
// initializers.
Document ToDocument(store::WorkflowDocumentModel row) {
  return {.created_at = row.created_at,
          .graph_json = std::move(row.graph_json),
          .id = std::move(row.id),
          .name = std::move(row.name),
          .project_id = std::move(row.project_id),
          .revision = row.revision,
          .scope_id = std::move(row.scope_id),
          .scope_type = std::move(row.scope_type),
          .updated_at = row.updated_at};
}

TaskLink ToTaskLink(store::WorkflowTaskLinkModel row) {
  return {.created_at = row.created_at,
          .document_id = std::move(row.document_id),
          .id = std::move(row.id),
          .node_id = std::move(row.node_id),
          .round = row.round,
          .task_id = std::move(row.task_id)};
}

}  // namespace

// A failed setup does not stop construction: the error is kept, and the public operations return
// it through Available(). The guard may be empty, which turns the project check off.
Service::Service(std::shared_ptr<store::WorkflowDocumentRepository> repository,
                 Error construction_error, ProjectWriteGuard guard)
    : repository_(std::move(repository)),
      construction_error_(std::move(construction_error)),
      guard_(std::move(guard)) {}

// Must pass before repository_ is used, since the pointer may be null. An empty construction error
// means the service is ready.
Error Service::Available() const {
  if (!repository_) return Error("workflow service is not initialized");
  return construction_error_;
}

Error Service::RequireDocumentWrite(const Context& ctx, std::string_view id) const {
  if (!guard_) return Error();
  // The caller names only a document, so its project is read from the stored row. This costs one
  // extra read per change, and a document that cannot be read ends the change here. GetDocument
  // makes its own availability check, so a null repository is not reached.
  PLUVO_ASSIGN_OR_RETURN(Document doc, GetDocument(ctx, id));
  return guard_(ctx, doc.project_id);
}

Result<Document> Service::CreateDocument(const Context& ctx, const CreateDocumentInput& in) const {
  if (guard_) PLUVO_TRY(guard_(ctx, in.project_id));
  PLUVO_TRY(Available());
  const std::string project_id = strings::TrimSpaceCopy(in.project_id);
  if (project_id.empty()) return Errorf("%w: project id is required", ErrInvalidWorkflowDocument);
  PLUVO_ASSIGN_OR_RETURN(Scope scope, NormalizeScope(in.scope_type, in.scope_id));
  // Only an absent graph gets the empty canvas. A graph that is given but blank is trimmed to
  // nothing and refused by AdmitGraph.
  PLUVO_ASSIGN_OR_RETURN(std::string graph,
                         AdmitGraph(in.graph_json ? strings::TrimSpace(*in.graph_json)
                                                  : std::string_view(kEmptyCanvas)));
  // Revisions start at 1 because SaveDocument takes 0 to mean that no revision was sent.
  const store::WorkflowDocumentModel row{.id = platform::id::MustRandomID("wfdoc"),
                                         .project_id = project_id,
                                         .scope_type = std::move(scope.type),
                                         .scope_id = std::move(scope.id),
                                         .name = strings::TrimSpaceCopy(in.name),
                                         .graph_json = std::move(graph),
                                         .revision = 1};
  PLUVO_TRY(repository_->CreateWorkflowDocument(ctx, row));
  // Read back, so the times are those the database holds.
  PLUVO_ASSIGN_OR_RETURN(store::WorkflowDocumentModel stored,
                         repository_->GetWorkflowDocument(ctx, row.id));
  return ToDocument(std::move(stored));
}

Result<Document> Service::GetDocument(const Context& ctx, std::string_view id) const {
  PLUVO_TRY(Available());
  PLUVO_ASSIGN_OR_RETURN(store::WorkflowDocumentModel row,
                         repository_->GetWorkflowDocument(ctx, id));
  return ToDocument(std::move(row));
}

Result<std::vector<Document>> Service::ListDocuments(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view scope_type,
                                                     std::string_view scope_id) const {
  PLUVO_TRY(Available());
  const std::string project = strings::TrimSpaceCopy(project_id);
  if (project.empty()) return Errorf("%w: project id is required", ErrInvalidWorkflowDocument);
  // Normalized as on create, so a blank type lists the documents that were stored under "project".
  PLUVO_ASSIGN_OR_RETURN(Scope scope, NormalizeScope(scope_type, scope_id));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<store::WorkflowDocumentModel> rows,
      repository_->ListWorkflowDocumentsByScope(ctx, project, scope.type, scope.id));
  std::vector<Document> out;
  out.reserve(rows.size());
  for (store::WorkflowDocumentModel& row : rows) out.push_back(ToDocument(std::move(row)));
  return out;
}

Result<Document> Service::SaveDocument(const Context& ctx, const SaveDocumentInput& in) const {
  PLUVO_TRY(RequireDocumentWrite(ctx, in.id));
  PLUVO_TRY(Available());
  const std::string id = strings::TrimSpaceCopy(in.id);
  if (id.empty()) return Errorf("%w: document id is required", ErrInvalidWorkflowDocument);
  // A save has to say which revision it was based on; without one, an overwrite of someone else's
  // change could not be noticed.
  if (in.expected_revision == 0) {
    return Errorf("%w: expected revision is required", ErrInvalidWorkflowDocument);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string graph, AdmitGraph(strings::TrimSpace(in.graph_json)));
  // The revision is compared by the repository as part of the update, not by a read made here
  // beforehand.
  Result<store::WorkflowDocumentModel> saved =
      repository_->UpdateWorkflowDocumentGraph(ctx, id, in.expected_revision, graph, in.name);
  if (!saved.ok()) {
    // Translated so that callers need not know the store's errors. The message repeats the
    // revision the client sent, not the one now stored. Other repository errors pass through
    // unchanged.
    if (Is(saved.error(), store::ErrWorkflowDocumentRevisionStale)) {
      return Errorf("%w: expected revision %d", ErrWorkflowDocumentRevisionConflict,
                    in.expected_revision);
    }
    return saved.error();
  }
  return ToDocument(std::move(*saved));
}

// Takes no revision, unlike a save, so a delete goes ahead whatever has been saved in the
// meantime.
Error Service::DeleteDocument(const Context& ctx, std::string_view id) const {
  PLUVO_TRY(RequireDocumentWrite(ctx, id));
  PLUVO_TRY(Available());
  const std::string trimmed = strings::TrimSpaceCopy(id);
  if (trimmed.empty()) return Errorf("%w: document id is required", ErrInvalidWorkflowDocument);
  return repository_->DeleteWorkflowDocument(ctx, trimmed);
}

Result<TaskLink> Service::AppendTaskLink(const Context& ctx, const AppendTaskLinkInput& in) const {
  PLUVO_TRY(RequireDocumentWrite(ctx, in.document_id));
  PLUVO_TRY(Available());
  const std::string document_id = strings::TrimSpaceCopy(in.document_id);
  const std::string node_id = strings::TrimSpaceCopy(in.node_id);
  const std::string task_id = strings::TrimSpaceCopy(in.task_id);
  if (document_id.empty() || node_id.empty() || task_id.empty()) {
    return Errorf("%w: document, node and task ids are required", ErrInvalidWorkflowDocument);
  }
  // The node is looked up in the stored graph, so a node that exists only in a client's unsaved
  // canvas is refused. The document has to be saved before its tasks can be linked.
  PLUVO_ASSIGN_OR_RETURN(store::WorkflowDocumentModel row,
                         repository_->GetWorkflowDocument(ctx, document_id));
  PLUVO_ASSIGN_OR_RETURN(WorkflowGraph graph, ParseGraph(row.graph_json));
  const GraphNode* node = graph.NodeByID(node_id);
  if (node == nullptr) {
    return Errorf("%w: node %q not found in document %s", ErrInvalidWorkflowDocument, node_id,
                  document_id);
  }
  if (!IsGenerationNodeKind(node->kind)) {
    return Errorf("%w: node %q of kind %q cannot run generations", ErrInvalidWorkflowDocument,
                  node_id, node->kind);
  }
  // The link id is made here, but the caller supplies no round: the one in the result comes from
  // the repository's row.
  PLUVO_ASSIGN_OR_RETURN(
      store::WorkflowTaskLinkModel link,
      repository_->AppendWorkflowTaskLink(ctx, platform::id::MustRandomID("wflink"), document_id,
                                          node_id, task_id));
  return ToTaskLink(std::move(link));
}

Result<std::vector<TaskLink>> Service::ListTaskLinks(const Context& ctx,
                                                     std::string_view document_id) const {
  PLUVO_TRY(Available());
  const std::string id = strings::TrimSpaceCopy(document_id);
  if (id.empty()) return Errorf("%w: document id is required", ErrInvalidWorkflowDocument);
  // Called only for its error, so a document that cannot be read is reported as such and does not
  // look like one without links.
  PLUVO_TRY(repository_->GetWorkflowDocument(ctx, id).error());
  PLUVO_ASSIGN_OR_RETURN(std::vector<store::WorkflowTaskLinkModel> rows,
                         repository_->ListWorkflowTaskLinks(ctx, id));
  std::vector<TaskLink> out;
  out.reserve(rows.size());
  // Keeps the order in which the repository returned the rows.
  for (store::WorkflowTaskLinkModel& row : rows) out.push_back(ToTaskLink(std::move(row)));
  return out;
}

}  // namespace pluvo::service::workflow
