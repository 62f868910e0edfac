// DocumentExchange: the workspace handlers that export a document as an exchange file and
// preview and import such a file as a new document. Every handler works on the document
// service bound to the request's account when there is one; the import answers the
// project's reference assets with its state when an asset store was given.
//
//   DocumentExchange group = NewDocumentExchange(docs, tests);
//   project.Post("/workspace/document-import", [group](auto& req, auto& w) {
//     group.HandleImportDocument(req, w);
//   }, {.body_limit = kDocumentImportBodyLimit});
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {

// The body limit of the two import routes: a file of up to 32 MiB as a JSON string, where
// text and line breaks take at most two bytes a byte, and room for the other fields. A
// longer declared body is refused with 413 before any of it is read.
inline constexpr size_t kDocumentImportBodyLimit = (2 * 32 + 1) * 1024 * 1024;

class DocumentExchange {
 public:
  DocumentExchange(std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
                   std::shared_ptr<WorkspaceProjectAssetStore> assets);

  // GET /workspace/documents/:documentId/export?format&expectedVersion.
  void HandleExportDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /workspace/document-import/preview and POST /workspace/document-import.
  void HandlePreviewDocumentImport(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleImportDocument(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::documents::Service> Documents(
      const httpserver::Request& req) const;

  std::shared_ptr<const service::documents::Service> documents_;
  ErrorTests tests_;
  std::shared_ptr<WorkspaceProjectAssetStore> assets_;
};

[[nodiscard]] DocumentExchange NewDocumentExchange(
    std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
    std::shared_ptr<WorkspaceProjectAssetStore> assets = nullptr);

}  // namespace pluvo::http::documents
