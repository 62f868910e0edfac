// Workspace: the handlers through which the web client reads and writes a project's
// documents and workspace state, lists relations and resources, and ticks section
// mentions. Every handler works on the document service bound to the request's account
// when there is one; answers that carry a documents list get the project's reference
// assets when an asset store was given.
//
//   Workspace group = NewWorkspace(docs,
//                                  {.is_not_found = repository::IsRecordNotFound,
//                                   .is_version_conflict = records::IsWorkspaceVersionConflict});
//   project.Get("/workspace/documents", [group](auto& req, auto& w) {
//     group.HandleListWorkspaceDocuments(req, w);
//   });
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {

class Workspace {
 public:
  Workspace(std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
            std::shared_ptr<WorkspaceProjectAssetStore> assets);

  // A copy for the web target, whose answers go to browsers: the states it answers carry
  // a blank workspaceDir instead of the project's directory on the server.
  [[nodiscard]] Workspace WithoutServerPaths() const;

  // GET and PUT /workspace/state; the whole-state save always answers 503.
  void HandleGetWorkspaceState(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutWorkspaceState(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /workspace/documents[?ids=a,b] and POST /workspace/documents.
  void HandleListWorkspaceDocuments(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateWorkspaceDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /workspace/derived-documents: always 503 once the body decodes.
  void HandleCreateDerivedWorkspaceDocument(httpserver::Request& req,
                                            httpserver::ResponseWriter& w) const;
  // GET /workspace/document-relations?sourceDocumentId&sourceSectionId&targetDocumentId&
  // relationType.
  void HandleListDocumentRelations(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /workspace/resources.
  void HandleListWorkspaceDocumentResources(httpserver::Request& req,
                                            httpserver::ResponseWriter& w) const;
  // GET, PATCH and DELETE /workspace/documents/:documentId (DELETE needs ?expectedVersion).
  void HandleGetWorkspaceDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdateWorkspaceDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteWorkspaceDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PATCH /workspace/documents/:documentId/section-mention.
  void HandleUpdateWorkspaceDocumentSectionMention(httpserver::Request& req,
                                                   httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::documents::Service> Documents(
      const httpserver::Request& req) const;
  // Replaces the answer's assets with the project's; false when it answered the failure.
  // The project's assets as a write's answer shows them, read before the write (which does
  // not change them): a read that failed after the write was stored would answer a failure
  // for what was kept. nullopt with nothing written when there is no asset service; false
  // when the read failed, which it answered.
  bool AssetsBeforeWrite(httpserver::Request& req, httpserver::ResponseWriter& w,
                         const std::string& project_id,
                         std::optional<std::vector<records::ProjectAssetRecord>>* assets) const;
  bool AttachAssets(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const std::string& project_id,
                    std::vector<records::ProjectAssetRecord>& assets) const;

  // Blanks an answer's directory when this copy leaves server paths out.
  void Shown(std::string& workspace_dir) const {
    if (without_server_paths_) workspace_dir.clear();
  }

  std::shared_ptr<const service::documents::Service> documents_;
  ErrorTests tests_;
  std::shared_ptr<WorkspaceProjectAssetStore> assets_;
  bool without_server_paths_ = false;
};

[[nodiscard]] Workspace NewWorkspace(std::shared_ptr<const service::documents::Service> documents,
                                     ErrorTests tests,
                                     std::shared_ptr<WorkspaceProjectAssetStore> assets = nullptr);

}  // namespace pluvo::http::documents
