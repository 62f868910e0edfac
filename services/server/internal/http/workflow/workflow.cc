/*
 * Turns HTTP requests on canvases, task links, flows, snapshots and runs into calls on the
 * services, and writes either the result or the mapped error. The helpers that read a required
 * parameter or a body answer a fault themselves and return an empty optional, so the handler must
 * then return without writing again. Canvas bodies pass through DecodeStrict and flow bodies
 * through DecodeLenient. Single records leave through Answer, while lists are first wrapped in a
 * small record. Service errors reach the client through one table per family, except in the
 * catalogue listing, which answers 500. The handlers keep only shared pointers, so copies of a
 * handler work on the same services.
 */
#include "services/server/internal/http/workflow/workflow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/workflow_errors.h"

namespace pluvo::http::workflow {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace wf = service::workflow;

// Body of a canvas create. Members left out keep their defaults and go on to the service, which
// judges them: the route test sends {"projectId":"p1"} alone and gets a canvas at revision 1.
struct createWorkflowDocumentRequest {
  std::optional<std::string> graph_json;  // null or absent makes an empty canvas
  std::string name;
  std::string project_id;
  std::string scope_id;
  std::string scope_type;

  using R = createWorkflowDocumentRequest;
  // kJsonFields has to stay below the members it names, because the initializer of a static member
  // sees only what the class has declared so far. The strings are the wire names. In a strict body
  // a member that is not listed here is refused, so a new member must be added in both places.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("graphJson", &R::graph_json), json::Field("name", &R::name),
      json::Field("projectId", &R::project_id), json::Field("scopeId", &R::scope_id),
      json::Field("scopeType", &R::scope_type));
};

// Body of a canvas save. The document id is not part of it: it comes from the path, and a strict
// body that repeats it as an undeclared member is refused.
struct saveWorkflowDocumentRequest {
  // The revision the client last read. A body without it reaches the service as 0, which the route
  // test expects to answer 400, while a number that does not match the stored one answers 409.
  uint64_t expected_revision = 0;
  // Not optional, unlike in a create: a save without graphJson arrives as an empty string and is
  // refused with the same message as an explicit "".
  std::string graph_json;
  std::optional<std::string> name;  // null or absent keeps the stored name

  using R = saveWorkflowDocumentRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("expectedRevision", &R::expected_revision),
                      json::Field("graphJson", &R::graph_json), json::Field("name", &R::name));
};

struct createWorkflowTaskLinkRequest {
  std::string node_id;
  std::string task_id;

  using R = createWorkflowTaskLinkRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("nodeId", &R::node_id), json::Field("taskId", &R::task_id));
};

// Body of a run create. It mirrors wf::CreateFlowRunInput member by member, and
// HandleCreateFlowRun moves the values across by hand, so a new member needs its line here, in
// kJsonFields and in that handler.
struct createFlowRunRequest {
  std::string snapshot_id;
  // canvas, expectedContract and generation are optional so that a body without them reaches the
  // service as nullopt, which it can tell apart from a record with empty members.
  std::optional<wf::FlowRunCanvasOwner> canvas;
  std::optional<wf::FlowPublicContract> expected_contract;
  std::string asset_title;
  std::string capability_id;
  std::string document_id;
  std::string flow_slug;
  std::optional<wf::FlowRunGenerationRequest> generation;
  wf::FlowRunInputs inputs;
  std::string pack_id;
  std::string project_id;
  std::string resource_type;
  std::string section_id;

  using R = createFlowRunRequest;
  // This body is decoded leniently, so a client's misspelled key raises no error: the member
  // simply keeps its default. The wire names here are therefore the place to look when a value
  // seems to be lost.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("snapshotId", &R::snapshot_id), json::Field("canvas", &R::canvas),
      json::Field("expectedContract", &R::expected_contract),
      json::Field("assetTitle", &R::asset_title), json::Field("capabilityId", &R::capability_id),
      json::Field("documentId", &R::document_id), json::Field("flowSlug", &R::flow_slug),
      json::Field("generation", &R::generation), json::Field("inputs", &R::inputs),
      json::Field("packId", &R::pack_id), json::Field("projectId", &R::project_id),
      json::Field("resourceType", &R::resource_type), json::Field("sectionId", &R::section_id));
};

struct confirmFlowRunStageRequest {
  // A body without slotIndex, such as {}, means slot 0.
  int64_t slot_index = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("slotIndex", &confirmFlowRunStageRequest::slot_index));
};

// Lists are wrapped in a record so that the envelope's data is an object with a named member, as
// in data.documents[0], rather than a bare array. The three list records below do the same.
struct workflowDocumentsResponse {
  std::vector<wf::Document> documents;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documents", &workflowDocumentsResponse::documents));
};

struct workflowTaskLinksResponse {
  std::vector<wf::TaskLink> links;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("links", &workflowTaskLinksResponse::links));
};

struct flowSummariesResponse {
  std::vector<wf::FlowSummary> flows;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("flows", &flowSummariesResponse::flows));
};

struct flowRunsResponse {
  std::vector<wf::FlowRunView> runs;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("runs", &flowRunsResponse::runs));
};

// Sent only after a delete has succeeded, so the default is the value that goes out and the
// handler sets nothing.
struct deletedResponse {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &deletedResponse::deleted));
};

// For failures the client can do nothing about. The client message is the fixed one, and err
// travels beside it as a separate argument, so callers need not reword it.
void WriteInternal(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

// Maps canvas errors to a status by kind: a bad document or graph to 400, a stale revision to 409,
// a missing record to 404. The table is a function-local static, built on the first error and
// shared by later requests. A new service error that clients should tell apart needs its own row
// here.
void WriteWorkflowDocumentError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table({
      {{wf::ErrInvalidWorkflowDocument, wf::ErrInvalidWorkflowGraph,
        wf::ErrUnsupportedWorkflowGraphSchema},
       {.status = 400}},
      {wf::ErrWorkflowDocumentRevisionConflict, {.status = 409}},
      {wf::WorkflowRecordNotFound(), {.status = 404}},
  });
  // The refusal to write to a read-only project has no row above, yet the route tests expect 403
  // with its reason, so that answer depends on how Answer treats errors the table does not list.
  table.Answer(req, w, err);
}

// The counterpart for snapshots and runs. Pack and entry misses are listed beside the run's own,
// because creating a run or a snapshot looks up a flow in a prompt pack: an unknown slug thus
// answers 404.
void WriteFlowRunError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table({
      {{wf::ErrInvalidFlowRunInput, wf::ErrFlowRunStageNotAwaitingConfirmation}, {.status = 400}},
      {{wf::ErrFlowRunNotFound, service::promptpacks::ErrPackNotFound(),
        service::promptpacks::ErrEntryNotFound(), wf::WorkflowRecordNotFound()},
       {.status = 404}},
      // Another writer saved the run first: the caller reloads it and tries again.
      {wf::FlowRunRevisionConflict(), {.status = 409}},
  });
  table.Answer(req, w, err);
}

// Ends a handler whose service call gives one record. write_error is the family's error writer,
// passed in so that the same code serves both tables. It writes the whole answer, so nothing may
// be written after this call.
template <typename T, typename Write>
void Answer(Request& req, ResponseWriter& w, const Result<T>& result, Write write_error) {
  // The check must come first: the value may be read only when the result holds one.
  if (!result.ok()) return write_error(req, w, result.error());
  response::OK(req, w, *result);
}

// The body of the flow families: undeclared members are ignored, and a fault answers 400
// with the decoder's own message.
template <typename T>
std::optional<T> DecodeLenient(Request& req, ResponseWriter& w) {
  Result<std::string_view> body = request::internal::BodyText(req);
  if (!body.ok()) {
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  // The decoder fills this record in place, so members absent from the body keep the defaults
  // their type declares, for example slot_index 0.
  T record{};
  // The size in end is not used further; only the failure matters here.
  Result<size_t> end = json::UnmarshalPrefix(*body, &record, {.allow_unknown_fields = true});
  if (!end.ok()) {
    response::ErrorFromStatus(req, w, 400, end.error());
    return std::nullopt;
  }
  return record;
}

// The body of the canvas family. Unlike DecodeLenient, it refuses undeclared members:
// {"projectId":"p1","revision":2} sent as a create answers 400 with a message that starts "invalid
// json body: ". Here too the answer is already written when the optional comes back empty.
template <typename T>
std::optional<T> DecodeStrict(Request& req, ResponseWriter& w) {
  Result<T> body = request::DecodeJSON<T>(req);
  if (!body.ok()) {
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  // Moves the record out of the Result, so a large graph text is not copied on its way to the
  // service.
  return std::move(*body);
}

}  // namespace

WorkflowDocuments NewWorkflowDocuments(std::shared_ptr<const wf::WorkflowDocumentService> service) {
  return WorkflowDocuments(std::move(service));
}

Flows NewFlows(std::shared_ptr<const wf::FlowCatalogService> catalog,
               std::shared_ptr<wf::FlowRunOperations> runs,
               std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  return Flows(std::move(catalog), std::move(runs), std::move(scopes));
}

// projectId is required and its absence is answered before the service is asked. scopeType and
// scopeId are handed on as they came, and the service decides what a blank one means.
void WorkflowDocuments::HandleListWorkflowDocuments(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project_id = request::RequiredProjectID(req, w);
  if (!project_id) return;
  Result<std::vector<wf::Document>> documents = service_->ListDocuments(
      req.Context(), *project_id, req.Query("scopeType"), req.Query("scopeId"));
  if (!documents.ok()) return WriteWorkflowDocumentError(req, w, documents.error());
  response::OK(req, w, workflowDocumentsResponse{std::move(*documents)});
}

// Moves the decoded members into the service's input. An absent graphJson stays nullopt on the
// way, which is what separates an empty canvas from a blank graph, which is refused.
void WorkflowDocuments::HandleCreateWorkflowDocument(Request& req, ResponseWriter& w) const {
  std::optional<createWorkflowDocumentRequest> body =
      DecodeStrict<createWorkflowDocumentRequest>(req, w);
  if (!body) return;
  Answer(req, w,
         service_->CreateDocument(req.Context(), {.graph_json = std::move(body->graph_json),
                                                  .name = std::move(body->name),
                                                  .project_id = std::move(body->project_id),
                                                  .scope_id = std::move(body->scope_id),
                                                  .scope_type = std::move(body->scope_type)}),
         WriteWorkflowDocumentError);
}

void WorkflowDocuments::HandleGetWorkflowDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!id) return;
  Answer(req, w, service_->GetDocument(req.Context(), *id), WriteWorkflowDocumentError);
}

// The path id is checked before the body is decoded, so a request with both faults is answered for
// the id. The service then compares expected_revision with the stored revision: a save with 1
// against revision 1 succeeds and leaves 2, and repeating it would conflict.
void WorkflowDocuments::HandlePutWorkflowDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!id) return;
  std::optional<saveWorkflowDocumentRequest> body =
      DecodeStrict<saveWorkflowDocumentRequest>(req, w);
  if (!body) return;
  Answer(req, w,
         service_->SaveDocument(req.Context(), {.expected_revision = body->expected_revision,
                                                .graph_json = std::move(body->graph_json),
                                                .id = *id,
                                                .name = std::move(body->name)}),
         WriteWorkflowDocumentError);
}

void WorkflowDocuments::HandleDeleteWorkflowDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!id) return;
  // An Error tests true when it holds a failure. A delete returns no record, so Answer does not
  // fit and the success body is built by hand. Deleting the same id twice answers 404 the second
  // time.
  if (Error err = service_->DeleteDocument(req.Context(), *id)) {
    return WriteWorkflowDocumentError(req, w, err);
  }
  response::OK(req, w, deletedResponse{});
}

void WorkflowDocuments::HandleListWorkflowTaskLinks(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!id) return;
  Result<std::vector<wf::TaskLink>> links = service_->ListTaskLinks(req.Context(), *id);
  if (!links.ok()) return WriteWorkflowDocumentError(req, w, links.error());
  response::OK(req, w, workflowTaskLinksResponse{std::move(*links)});
}

// The document id comes from the path, the node and task ids from the body. Missing ones go on as
// empty strings for the service to judge.
void WorkflowDocuments::HandleCreateWorkflowTaskLink(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!id) return;
  std::optional<createWorkflowTaskLinkRequest> body =
      DecodeStrict<createWorkflowTaskLinkRequest>(req, w);
  if (!body) return;
  Answer(req, w,
         service_->AppendTaskLink(req.Context(), {.document_id = *id,
                                                  .node_id = std::move(body->node_id),
                                                  .task_id = std::move(body->task_id)}),
         WriteWorkflowDocumentError);
}

// Chooses between the whole catalogue and a project's share of it. Without a projectId the scopes
// are not consulted, so a Flows built with null scopes can still serve that request, as the route
// test does.
void Flows::HandleListFlows(Request& req, ResponseWriter& w) const {
  const std::string project_id = request::QueryProjectID(req);
  // A placeholder, since a Result needs a value or an error to start with. Both paths that reach
  // the check below overwrite it.
  Result<std::vector<wf::FlowSummary>> flows = std::vector<wf::FlowSummary>{};
  if (!project_id.empty()) {
    Result<service::projectpackscope::Resolution> scope =
        service::projectpackscope::Resolve(req.Context(), scopes_.get(), project_id);
    // A scope that cannot be resolved ends the request with 500. Falling through to the full list
    // would show the project flows from outside its packs.
    if (!scope.ok()) return WriteInternal(req, w, scope.error());
    // present separates a project with no scope, which gets the full list, from one whose scope
    // holds no packs. The latter passes an empty id list on to the catalogue and does not fall
    // back to the full list.
    flows = scope->present ? catalog_->ListFlowSummariesForPackIDs(req.Context(),
                                                                   scope->scope.effective_pack_ids)
                           : catalog_->ListFlowSummaries(req.Context());
  } else {
    flows = catalog_->ListFlowSummaries(req.Context());
  }
  if (!flows.ok()) return WriteInternal(req, w, flows.error());
  response::OK(req, w, flowSummariesResponse{std::move(*flows)});
}

// Decodes straight into the service's own input type, so the wire names of this body are declared
// with that type and not among the records above.
void Flows::HandleCreateFlowSnapshot(Request& req, ResponseWriter& w) const {
  std::optional<wf::CreateFlowSnapshotInput> body =
      DecodeLenient<wf::CreateFlowSnapshotInput>(req, w);
  if (!body) return;
  Answer(req, w, runs_->CreateSnapshot(req.Context(), *body), WriteFlowRunError);
}

// The id goes to the service unchecked by RequiredPathParam; an unknown one answers 404 with
// "record not found".
void Flows::HandleGetFlowSnapshot(Request& req, ResponseWriter& w) const {
  Answer(req, w, runs_->GetSnapshot(req.Context(), req.Param("snapshotId")), WriteFlowRunError);
}

// The filters are passed together and unvalidated, and the service decides which combinations are
// valid: canvasDocumentId=x on its own answers 400.
void Flows::HandleListFlowRuns(Request& req, ResponseWriter& w) const {
  Result<std::vector<wf::FlowRunView>> runs =
      runs_->ListRuns(req.Context(), {.canvas_document_id = req.Query("canvasDocumentId"),
                                      .canvas_node_id = req.Query("canvasNodeId"),
                                      .document_id = req.Query("documentId"),
                                      .flow_slug = req.Query("flowSlug"),
                                      .pack_id = req.Query("packId"),
                                      .project_id = request::QueryProjectID(req),
                                      .section_id = req.Query("sectionId")});
  if (!runs.ok()) return WriteFlowRunError(req, w, runs.error());
  response::OK(req, w, flowRunsResponse{std::move(*runs)});
}

void Flows::HandleCreateFlowRun(Request& req, ResponseWriter& w) const {
  std::optional<createFlowRunRequest> body = DecodeLenient<createFlowRunRequest>(req, w);
  if (!body) return;
  // Names each member on both sides, so swapping two strings of the same type would show here.
  // After the moves body must not be read again.
  wf::CreateFlowRunInput in{.snapshot_id = std::move(body->snapshot_id),
                            .canvas = std::move(body->canvas),
                            .expected_contract = std::move(body->expected_contract),
                            .asset_title = std::move(body->asset_title),
                            .capability_id = std::move(body->capability_id),
                            .document_id = std::move(body->document_id),
                            .flow_slug = std::move(body->flow_slug),
                            .generation = std::move(body->generation),
                            .inputs = std::move(body->inputs),
                            .pack_id = std::move(body->pack_id),
                            .project_id = std::move(body->project_id),
                            .resource_type = std::move(body->resource_type),
                            .section_id = std::move(body->section_id)};
  Answer(req, w, runs_->CreateRun(req.Context(), std::move(in)), WriteFlowRunError);
}

void Flows::HandleGetFlowRun(Request& req, ResponseWriter& w) const {
  Answer(req, w, runs_->GetRun(req.Context(), req.Param("runId")), WriteFlowRunError);
}

// Confirms the chosen slot of a stage. Run and stage come from the path, the slot from the body. A
// stage still generating is refused with 400, since the table counts it among the input errors.
void Flows::HandleConfirmFlowRunStage(Request& req, ResponseWriter& w) const {
  std::optional<confirmFlowRunStageRequest> body =
      DecodeLenient<confirmFlowRunStageRequest>(req, w);
  if (!body) return;
  Answer(req, w,
         runs_->ConfirmStage(req.Context(), req.Param("runId"), req.Param("stageId"),
                             body->slot_index),
         WriteFlowRunError);
}

// Reads no body: the path names everything the service needs, so whatever a client posts here is
// not decoded. Cancelling a run works the same way.
void Flows::HandleRerollFlowRunStage(Request& req, ResponseWriter& w) const {
  Answer(req, w, runs_->RerollStage(req.Context(), req.Param("runId"), req.Param("stageId")),
         WriteFlowRunError);
}

void Flows::HandleCancelFlowRun(Request& req, ResponseWriter& w) const {
  Answer(req, w, runs_->CancelRun(req.Context(), req.Param("runId")), WriteFlowRunError);
}

}  // namespace pluvo::http::workflow
