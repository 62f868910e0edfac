// SectionsAndFolders: the workspace handlers of a project's section registry and document
// folders. Every handler works on the document service bound to the request's account when
// there is one; folder writes answer the project's reference assets with their state when
// an asset store was given.
//
//   SectionsAndFolders group = NewSectionsAndFolders(docs, repository::IsRecordNotFound);
//   project.Post("/workspace/folders", [group](auto& req, auto& w) {
//     group.HandleCreateDocumentFolder(req, w);
//   });
#pragma once

#include <memory>
#include <string>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {

class SectionsAndFolders {
 public:
  // is_not_found tells a missing folder from other failures.
  SectionsAndFolders(std::shared_ptr<const service::documents::Service> documents,
                     ErrorPredicate is_not_found,
                     std::shared_ptr<WorkspaceProjectAssetStore> assets);

  // A copy for the web target, whose answers go to browsers: the folder lists and states
  // it answers carry a blank workspaceDir instead of the project's directory on the server.
  [[nodiscard]] SectionsAndFolders WithoutServerPaths() const;

  // GET /workspace/sections, and POST /workspace/sections/reconcile, which always answers
  // 503 once the project id is present.
  void HandleListProjectSections(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleReconcileProjectSections(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  // GET and POST /workspace/folders; PATCH and DELETE /workspace/folders/:folderId.
  void HandleListDocumentFolders(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateDocumentFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdateDocumentFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteDocumentFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::documents::Service> Documents(
      const httpserver::Request& req) const;
  // The project's assets for a write's answer, read before the write; false when the read
  // failed, which it answered.
  bool AssetsBeforeWrite(httpserver::Request& req, httpserver::ResponseWriter& w,
                         const std::string& project_id,
                         std::optional<std::vector<records::ProjectAssetRecord>>* assets) const;

  // Blanks an answer's directory when this copy leaves server paths out.
  void Shown(std::string& workspace_dir) const {
    if (without_server_paths_) workspace_dir.clear();
  }

  std::shared_ptr<const service::documents::Service> documents_;
  ErrorPredicate is_not_found_;
  std::shared_ptr<WorkspaceProjectAssetStore> assets_;
  bool without_server_paths_ = false;
};

[[nodiscard]] SectionsAndFolders NewSectionsAndFolders(
    std::shared_ptr<const service::documents::Service> documents, ErrorPredicate is_not_found,
    std::shared_ptr<WorkspaceProjectAssetStore> assets = nullptr);

// A failed folder write: a missing folder 404 workspace.folder_not_found "文件夹不存在"; the
// service's refusals (invalid input, read-only documents, read-only older projects, a
// folder's document changed meanwhile) 400 with their text; a storage failure 500
// "internal error", logged.
void WriteFolderMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                              const ErrorPredicate& is_not_found, const Error& err);

}  // namespace pluvo::http::documents
