// DocumentHistory: the workspace handlers of the history of a document and of its
// sections: the version lists, one version, a diff and the two restores. Each handler
// checks its input first, so a bad limit or a missing expected version answers 400 even
// though this build keeps no history; then the store's answer goes through
// WriteDocumentHistoryError. Handlers work on the document service bound to the request's
// account when there is one.
//
//   DocumentHistory group = NewDocumentHistory(docs, {.is_not_found = ...,
//                                                     .is_version_conflict = ...});
//   project.Get("/workspace/documents/:documentId/history", [group](auto& req, auto& w) {
//     group.HandleListDocumentHistory(req, w);
//   });
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {

class DocumentHistory {
 public:
  DocumentHistory(std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
                  std::shared_ptr<WorkspaceProjectAssetStore> assets);

  // GET /workspace/documents/:documentId/history[?limit], .../history/:commitHash,
  // .../history/:commitHash/diff[?from] and POST .../history/:commitHash/restore.
  void HandleListDocumentHistory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetDocumentHistoryVersion(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleGetDocumentHistoryDiff(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRestoreDocumentHistoryVersion(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;
  // GET .../sections/:sectionId/history[?limit] and POST
  // .../sections/:sectionId/history/:commitHash/restore.
  void HandleListDocumentSectionHistory(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;
  void HandleRestoreDocumentSectionHistoryVersion(httpserver::Request& req,
                                                  httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::documents::Service> Documents(
      const httpserver::Request& req) const;
  // Answers the service's result, or its failure; a restore's state also gets the project's
  // assets.
  template <typename T>
  void Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
              const Result<T>& answer) const;
  // With the project's assets, read before the restore.
  template <typename T>
  void AnswerRestored(httpserver::Request& req, httpserver::ResponseWriter& w, Result<T> restored,
                      std::optional<std::vector<records::ProjectAssetRecord>> assets) const;
  // The project's assets for a restore's answer, read before the restore; false when the read
  // failed, which it answered.
  bool AssetsBeforeWrite(httpserver::Request& req, httpserver::ResponseWriter& w,
                         const std::string& project_id,
                         std::optional<std::vector<records::ProjectAssetRecord>>* assets) const;

  std::shared_ptr<const service::documents::Service> documents_;
  ErrorTests tests_;
  std::shared_ptr<WorkspaceProjectAssetStore> assets_;
};

[[nodiscard]] DocumentHistory NewDocumentHistory(
    std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
    std::shared_ptr<WorkspaceProjectAssetStore> assets = nullptr);

// A failed history call: unavailable history or read-only documents 503 with their
// reasons; not found 404 workspace.history_not_found "历史版本不存在"; a version conflict
// 409 with its text; anything else 500 "internal error", logged.
void WriteDocumentHistoryError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const ErrorTests& tests, const Error& err);

}  // namespace pluvo::http::documents
