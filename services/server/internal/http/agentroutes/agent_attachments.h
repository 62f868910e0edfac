// AgentAttachments: files put into an agent session before a message refers to them. An
// upload of exactly one file part is written into the attachment store by the request's
// own thread as it arrives (never held in memory), library assets are bound without a copy, an
// attachment's bytes are served as an untrusted download, and a library-backed attachment is
// imported into the project's asset catalog.
//
//   AgentAttachments files = NewAgentAttachments(store);
//   project.Post("/agent/sessions/:sessionId/attachments",
//                [files](auto& req, auto& w) { files.HandleUploadProjectAgentAttachment(req, w);
//                });
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/service/agentapp/attachments/store.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::http::agentroutes {

using service::agentapp::attachments::AttachmentUpload;
using service::agentcontracts::AgentAttachment;

// The agent attachment store's operations the endpoints need.
class AgentAttachmentStore {
 public:
  virtual ~AgentAttachmentStore() = default;
  [[nodiscard]] virtual Result<AgentAttachment> GetWithContext(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<AttachmentUpload>> BeginUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_id, std::string_view file_name,
      std::string_view content_type) const = 0;
};

// Capabilities a store may add; each is looked for at every request.
class AgentLibraryAttachmentBinder {
 public:
  virtual ~AgentLibraryAttachmentBinder() = default;
  [[nodiscard]] virtual Result<std::vector<AgentAttachment>> BindLibraryAssets(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      const std::vector<std::string>& asset_ids) const = 0;
};
class AgentAttachmentAccessURLs {
 public:
  virtual ~AgentAttachmentAccessURLs() = default;
  // Empty when the server serves the bytes itself.
  [[nodiscard]] virtual Result<std::string> AccessURL(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view session_id,
                                                      std::string_view attachment_id) const = 0;
};
class AgentAttachmentImporter {
 public:
  virtual ~AgentAttachmentImporter() = default;
  [[nodiscard]] virtual Result<domain::CatalogRecord> ImportProjectAttachment(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const = 0;
};

// The service's attachment store behind all four interfaces.
[[nodiscard]] std::shared_ptr<AgentAttachmentStore> AdaptAgentAttachmentStore(
    std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> store);

class AgentAttachments {
 public:
  explicit AgentAttachments(std::shared_ptr<AgentAttachmentStore> store)
      : store_(std::move(store)) {}

  // POST /agent/sessions/:sessionId/attachments (multipart, one part named "file").
  void HandleUploadProjectAgentAttachment(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;
  void HandleUploadGlobalAgentAttachment(httpserver::Request& req,
                                         httpserver::ResponseWriter& w) const;
  // POST /agent/sessions/:sessionId/attachments/from-assets, both scopes.
  void HandleSelectLibraryAttachments(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  // POST /agent/sessions/:sessionId/attachments/:attachmentId/import, project only.
  void HandleImportProjectAgentAttachment(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;
  // GET /agent/sessions/:sessionId/attachments/:attachmentId/content.
  void HandleProjectAgentAttachmentContent(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;
  void HandleGlobalAgentAttachmentContent(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;

 private:
  void Upload(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;
  void Content(httpserver::Request& req, httpserver::ResponseWriter& w,
               const std::string& project_id) const;

  std::shared_ptr<AgentAttachmentStore> store_;
};

[[nodiscard]] AgentAttachments NewAgentAttachments(std::shared_ptr<AgentAttachmentStore> store);

// Only these four image types are shown in place; every other type is a download.
[[nodiscard]] bool IsInlineAgentAttachmentMIMEType(std::string_view mime_type);

}  // namespace pluvo::http::agentroutes
