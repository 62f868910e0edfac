/*
 * Binds the document area's handlers to methods and paths on the project group, and for the agent
 * selections on the API group too. A Routes overload moves a handler group into a FeatureRoutes
 * value, and the matching RegisterRoutes adds its routes once the route table calls it with the
 * groups. The lambdas only forward the request and the writer; checks, answers and errors are the
 * handlers' work. Each lambda holds its own copy of the handler, so no route depends on the
 * lifetime of the argument or of another route.
 */
#include "services/server/internal/http/documents/routes.h"

#include <utility>

namespace pluvo::http::documents {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const EpisodePreview& handler) {
  // The lambdas capture this copy by value and are not mutable, so a handler method can be called
  // from a route only if it is const, and the handler type has to be copyable.
  const EpisodePreview preview = handler;
  groups.project.Get(
      "/workspace/episodes/:documentId/preview.mp4",
      [preview](Request& req, ResponseWriter& w) { preview.HandleEpisodePreviewStream(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const EpisodeTimelines& handler) {
  const EpisodeTimelines ep = handler;
  httpserver::RouteGroup& project = groups.project;
  // The bare id, "/resolved" and the preview's "/preview.mp4" share a prefix but differ in their
  // number of segments or in a fixed last one, so none of them can be taken for another.
  project.Get("/workspace/episodes/:documentId",
              [ep](Request& req, ResponseWriter& w) { ep.HandleGetEpisodeTimelineState(req, w); });
  project.Get("/workspace/episodes/:documentId/resolved", [ep](Request& req, ResponseWriter& w) {
    ep.HandleGetResolvedEpisodeTimelineState(req, w);
  });
  // Same path as the first GET; the method alone tells loading from saving.
  project.Put("/workspace/episodes/:documentId",
              [ep](Request& req, ResponseWriter& w) { ep.HandlePutEpisodeTimelineState(req, w); });
}

// Paths are relative to the project group, whose own prefix carries the project id, so the id does
// not appear in the patterns here.
void RegisterRoutes(routes::APIGroups& groups, const Workspace& handler) {
  const Workspace ws = handler;
  httpserver::RouteGroup& project = groups.project;
  project.Get("/workspace/state",
              [ws](Request& req, ResponseWriter& w) { ws.HandleGetWorkspaceState(req, w); });
  project.Put("/workspace/state",
              [ws](Request& req, ResponseWriter& w) { ws.HandlePutWorkspaceState(req, w); });
  project.Get("/workspace/documents",
              [ws](Request& req, ResponseWriter& w) { ws.HandleListWorkspaceDocuments(req, w); });
  project.Post("/workspace/documents",
               [ws](Request& req, ResponseWriter& w) { ws.HandleCreateWorkspaceDocument(req, w); });
  // A sibling of "/workspace/documents" and not a child of it, so the word cannot be read as a
  // :documentId. The same holds for "/workspace/document-relations" below.
  project.Post("/workspace/derived-documents", [ws](Request& req, ResponseWriter& w) {
    ws.HandleCreateDerivedWorkspaceDocument(req, w);
  });
  project.Get("/workspace/document-relations",
              [ws](Request& req, ResponseWriter& w) { ws.HandleListDocumentRelations(req, w); });
  project.Get("/workspace/resources", [ws](Request& req, ResponseWriter& w) {
    ws.HandleListWorkspaceDocumentResources(req, w);
  });
  project.Get("/workspace/documents/:documentId",
              [ws](Request& req, ResponseWriter& w) { ws.HandleGetWorkspaceDocument(req, w); });
  // One segment longer than the PATCH that follows: "/workspace/documents/d1/section-mention"
  // comes here, while "/workspace/documents/d1" goes to the general update.
  project.Patch("/workspace/documents/:documentId/section-mention",
                [ws](Request& req, ResponseWriter& w) {
                  ws.HandleUpdateWorkspaceDocumentSectionMention(req, w);
                });
  project.Patch("/workspace/documents/:documentId", [ws](Request& req, ResponseWriter& w) {
    ws.HandleUpdateWorkspaceDocument(req, w);
  });
  project.Delete("/workspace/documents/:documentId", [ws](Request& req, ResponseWriter& w) {
    ws.HandleDeleteWorkspaceDocument(req, w);
  });
}

void RegisterRoutes(routes::APIGroups& groups, const SectionsAndFolders& handler) {
  const SectionsAndFolders sf = handler;
  httpserver::RouteGroup& project = groups.project;
  project.Get("/workspace/sections",
              [sf](Request& req, ResponseWriter& w) { sf.HandleListProjectSections(req, w); });
  // The only POST on sections: this group has no route that creates, changes or deletes a single
  // section.
  project.Post("/workspace/sections/reconcile", [sf](Request& req, ResponseWriter& w) {
    sf.HandleReconcileProjectSections(req, w);
  });
  project.Get("/workspace/folders",
              [sf](Request& req, ResponseWriter& w) { sf.HandleListDocumentFolders(req, w); });
  project.Post("/workspace/folders",
               [sf](Request& req, ResponseWriter& w) { sf.HandleCreateDocumentFolder(req, w); });
  // HandleUpdateDocumentFolder and HandleDeleteDocumentFolder look the parameter up by the name
  // "folderId", so renaming it in these patterns alone would break both.
  project.Patch("/workspace/folders/:folderId",
                [sf](Request& req, ResponseWriter& w) { sf.HandleUpdateDocumentFolder(req, w); });
  project.Delete("/workspace/folders/:folderId",
                 [sf](Request& req, ResponseWriter& w) { sf.HandleDeleteDocumentFolder(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const DocumentExchange& handler) {
  const DocumentExchange ex = handler;
  httpserver::RouteGroup& project = groups.project;
  // A file of up to 32 MiB arrives JSON-escaped inside the body: only these two routes take
  // bodies this large.
  const httpserver::RouteOptions import_body{.body_limit = kDocumentImportBodyLimit};
  // Preview and import carry the same file and need the same limit; with a smaller one on either
  // route, a file could pass one step and be refused at the other.
  project.Post(
      "/workspace/document-import/preview",
      [ex](Request& req, ResponseWriter& w) { ex.HandlePreviewDocumentImport(req, w); },
      import_body);
  project.Post(
      "/workspace/document-import",
      [ex](Request& req, ResponseWriter& w) { ex.HandleImportDocument(req, w); }, import_body);
  // Sends a file out and takes none in, so it keeps the group's default body limit.
  project.Get("/workspace/documents/:documentId/export",
              [ex](Request& req, ResponseWriter& w) { ex.HandleExportDocument(req, w); });
}

// Registers two sets of paths, one for a whole document and one for a single section of it. The
// document set can list, show, compare and restore versions; the section set can only list and
// restore.
void RegisterRoutes(routes::APIGroups& groups, const DocumentHistory& handler) {
  const DocumentHistory h = handler;
  httpserver::RouteGroup& project = groups.project;
  project.Get("/workspace/documents/:documentId/history",
              [h](Request& req, ResponseWriter& w) { h.HandleListDocumentHistory(req, w); });
  project.Get("/workspace/documents/:documentId/history/:commitHash",
              [h](Request& req, ResponseWriter& w) { h.HandleGetDocumentHistoryVersion(req, w); });
  project.Get("/workspace/documents/:documentId/history/:commitHash/diff",
              [h](Request& req, ResponseWriter& w) { h.HandleGetDocumentHistoryDiff(req, w); });
  // Restoring is a POST below the version it restores, so the commit hash comes from the path, as
  // it does for the diff.
  project.Post(
      "/workspace/documents/:documentId/history/:commitHash/restore",
      [h](Request& req, ResponseWriter& w) { h.HandleRestoreDocumentHistoryVersion(req, w); });
  project.Get("/workspace/documents/:documentId/sections/:sectionId/history",
              [h](Request& req, ResponseWriter& w) { h.HandleListDocumentSectionHistory(req, w); });
  // The longest pattern here, with three parameters: the document, the section inside it and the
  // commit to restore the section from.
  project.Post("/workspace/documents/:documentId/sections/:sectionId/history/:commitHash/restore",
               [h](Request& req, ResponseWriter& w) {
                 h.HandleRestoreDocumentSectionHistoryVersion(req, w);
               });
}

void RegisterRoutes(routes::APIGroups& groups, const DocumentToolApprovals& handler) {
  const DocumentToolApprovals ap = handler;
  httpserver::RouteGroup& project = groups.project;
  // The single approval and the list differ by one segment, so the order in which the two are
  // registered does not decide which one answers.
  project.Get("/agent/document-tool-approvals/:approvalId",
              [ap](Request& req, ResponseWriter& w) { ap.HandleGetDocumentToolApproval(req, w); });
  project.Get("/agent/document-tool-approvals", [ap](Request& req, ResponseWriter& w) {
    ap.HandleListDocumentToolApprovals(req, w);
  });
  // The decision is a path of its own below the approval and not a change to the approval itself;
  // the selections further down follow the same pattern.
  project.Post(
      "/agent/document-tool-approvals/:approvalId/decision",
      [ap](Request& req, ResponseWriter& w) { ap.HandleDecideDocumentToolApproval(req, w); });
}

// The selection cards of the account-wide agent on the API group and of a project's agent.
void RegisterRoutes(routes::APIGroups& groups, const AgentSelections& handler) {
  // One handler object serves both groups. The relative paths are the same on each, and the
  // group's prefix keeps them apart: the API group goes to the methods with Global in their name,
  // the project group to the others. A route added to one set usually needs its twin in the other.
  const AgentSelections sel = handler;
  groups.api.Get("/agent/selections", [sel](Request& req, ResponseWriter& w) {
    sel.HandleListGlobalAgentSelections(req, w);
  });
  groups.api.Get("/agent/selections/:selectionId", [sel](Request& req, ResponseWriter& w) {
    sel.HandleGetGlobalAgentSelection(req, w);
  });
  groups.api.Post(
      "/agent/selections/:selectionId/decision",
      [sel](Request& req, ResponseWriter& w) { sel.HandleDecideGlobalAgentSelection(req, w); });
  httpserver::RouteGroup& project = groups.project;
  project.Get("/agent/selections",
              [sel](Request& req, ResponseWriter& w) { sel.HandleListAgentSelections(req, w); });
  project.Get("/agent/selections/:selectionId",
              [sel](Request& req, ResponseWriter& w) { sel.HandleGetAgentSelection(req, w); });
  project.Post("/agent/selections/:selectionId/decision",
               [sel](Request& req, ResponseWriter& w) { sel.HandleDecideAgentSelection(req, w); });
}

// The two retired document-operation routes, which answer 503.
void RegisterRoutes(routes::APIGroups& groups, const DocumentOperations& handler) {
  const DocumentOperations ops = handler;
  // "/test" is a fixed segment below this path and has a handler method of its own.
  groups.project.Post("/agent/document-operations", [ops](Request& req, ResponseWriter& w) {
    ops.HandleDocumentOperations(req, w);
  });
  groups.project.Post("/agent/document-operations/test", [ops](Request& req, ResponseWriter& w) {
    ops.HandleTestDocumentOperations(req, w);
  });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(Workspace handler) {
  // The template argument fixes the type of the function pointer that BindRoutes takes, and that
  // type selects the Workspace overload from the set named by &RegisterRoutes. A new handler group
  // needs both a RegisterRoutes and a Routes overload, declared in the header as well.
  return routes::BindRoutes<Workspace>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(SectionsAndFolders handler) {
  return routes::BindRoutes<SectionsAndFolders>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(DocumentExchange handler) {
  return routes::BindRoutes<DocumentExchange>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(DocumentHistory handler) {
  return routes::BindRoutes<DocumentHistory>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(DocumentToolApprovals handler) {
  return routes::BindRoutes<DocumentToolApprovals>(&RegisterRoutes, std::move(handler));
}

// One value covers the routes of both groups, because RegisterRoutes receives the whole APIGroups
// and not a single group.
routes::FeatureRoutes Routes(AgentSelections handler) {
  return routes::BindRoutes<AgentSelections>(&RegisterRoutes, std::move(handler));
}

// Has to be handed to the route table like the live groups: the 503 comes from the handler, so
// without registration these paths would be answered as unknown routes.
routes::FeatureRoutes Routes(DocumentOperations handler) {
  return routes::BindRoutes<DocumentOperations>(&RegisterRoutes, std::move(handler));
}

routes::FeatureRoutes Routes(EpisodePreview handler) {
  return routes::BindRoutes<EpisodePreview>(&RegisterRoutes, std::move(handler));
}

// Bound separately from EpisodePreview although both live below the same episode path, so each is
// built from its own dependencies and pushed on its own.
routes::FeatureRoutes Routes(EpisodeTimelines handler) {
  return routes::BindRoutes<EpisodeTimelines>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::documents
