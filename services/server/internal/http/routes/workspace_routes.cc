// The workspace routes of a project: its state, documents, relations, resources, sections,
// folders, exchange files and the history of documents and sections.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Binds the section and folder routes, or nothing when the bag has no such handler set. Paths are
// relative to the group passed in, so the project prefix and its :projectId come from that group.
void RegisterSectionAndFolderRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (!handlers.sections_and_folders) return;
  // A local copy for the lambdas to capture by value; they run long after this function has
  // returned.
  const documents::SectionsAndFolders sf = *handlers.sections_and_folders;
  project.Get("/workspace/sections",
              [sf](Request& req, ResponseWriter& w) { sf.HandleListProjectSections(req, w); });
  // The literal "reconcile" segment keeps this POST apart from the section list above, which is
  // the same path without it.
  project.Post("/workspace/sections/reconcile", [sf](Request& req, ResponseWriter& w) {
    sf.HandleReconcileProjectSections(req, w);
  });
  project.Get("/workspace/folders",
              [sf](Request& req, ResponseWriter& w) { sf.HandleListDocumentFolders(req, w); });
  project.Post("/workspace/folders",
               [sf](Request& req, ResponseWriter& w) { sf.HandleCreateDocumentFolder(req, w); });
  project.Patch("/workspace/folders/:folderId",
                [sf](Request& req, ResponseWriter& w) { sf.HandleUpdateDocumentFolder(req, w); });
  project.Delete("/workspace/folders/:folderId",
                 [sf](Request& req, ResponseWriter& w) { sf.HandleDeleteDocumentFolder(req, w); });
}

// Binds import preview, import and export together under one handler set; without it, none of the
// three exists.
void RegisterDocumentExchangeRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (!handlers.document_exchange) return;
  const documents::DocumentExchange ex = *handlers.document_exchange;
  // A file of up to 32 MiB arrives JSON-escaped inside the body: only these two routes take
  // bodies this large.
  const httpserver::RouteOptions import_body{.body_limit = documents::kDocumentImportBodyLimit};
  // Preview takes the same body option as the import itself, so a file that can be imported is not
  // refused for its size at the preview step.
  project.Post(
      "/workspace/document-import/preview",
      [ex](Request& req, ResponseWriter& w) { ex.HandlePreviewDocumentImport(req, w); },
      import_body);
  project.Post(
      "/workspace/document-import",
      [ex](Request& req, ResponseWriter& w) { ex.HandleImportDocument(req, w); }, import_body);
  // Export passes no options: it is a GET, and the raised limit is meant for uploads.
  project.Get("/workspace/documents/:documentId/export",
              [ex](Request& req, ResponseWriter& w) { ex.HandleExportDocument(req, w); });
}

// Binds the history of whole documents and of single sections. Reads are GETs, and the two
// restores are POSTs that name the version to bring back by its :commitHash.
void RegisterDocumentHistoryRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  if (!handlers.document_history) return;
  const documents::DocumentHistory h = *handlers.document_history;
  project.Get("/workspace/documents/:documentId/history",
              [h](Request& req, ResponseWriter& w) { h.HandleListDocumentHistory(req, w); });
  project.Get("/workspace/documents/:documentId/history/:commitHash",
              [h](Request& req, ResponseWriter& w) { h.HandleGetDocumentHistoryVersion(req, w); });
  // One segment deeper than the version route above, so "diff" is matched as a literal after the
  // hash and not taken for a hash.
  project.Get("/workspace/documents/:documentId/history/:commitHash/diff",
              [h](Request& req, ResponseWriter& w) { h.HandleGetDocumentHistoryDiff(req, w); });
  project.Post(
      "/workspace/documents/:documentId/history/:commitHash/restore",
      [h](Request& req, ResponseWriter& w) { h.HandleRestoreDocumentHistoryVersion(req, w); });
  project.Get("/workspace/documents/:documentId/sections/:sectionId/history",
              [h](Request& req, ResponseWriter& w) { h.HandleListDocumentSectionHistory(req, w); });
  // The section restore needs three ids from the path: document, section and commit. Its handler
  // differs from the document restore above, so a section can be brought back on its own.
  project.Post("/workspace/documents/:documentId/sections/:sectionId/history/:commitHash/restore",
               [h](Request& req, ResponseWriter& w) {
                 h.HandleRestoreDocumentSectionHistoryVersion(req, w);
               });
}

}  // namespace

// Binds up to four handler sets on the project group. The three helpers each check their own set
// and run before the workspace check below, so a bag without the workspace set still gets
// sections, folders, exchange and history.
void RegisterWorkspaceRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  RegisterSectionAndFolderRoutes(project, handlers);
  RegisterDocumentExchangeRoutes(project, handlers);
  RegisterDocumentHistoryRoutes(project, handlers);
  // This early return drops only the routes below it. A registration that does not depend on the
  // workspace set has to stand above this line.
  if (!handlers.workspace) return;
  const documents::Workspace ws = *handlers.workspace;
  project.Get("/workspace/state",
              [ws](Request& req, ResponseWriter& w) { ws.HandleGetWorkspaceState(req, w); });
  project.Put("/workspace/state",
              [ws](Request& req, ResponseWriter& w) { ws.HandlePutWorkspaceState(req, w); });
  project.Get("/workspace/documents",
              [ws](Request& req, ResponseWriter& w) { ws.HandleListWorkspaceDocuments(req, w); });
  project.Post("/workspace/documents",
               [ws](Request& req, ResponseWriter& w) { ws.HandleCreateWorkspaceDocument(req, w); });
  // A sibling path of /workspace/documents, not a child, so "derived-documents" cannot be read as
  // a :documentId.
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
  // Narrower than the PATCH below: the extra segment sends a mention change to its own handler,
  // while the bare document path takes the general update.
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

}  // namespace pluvo::http::routes::internal
