// AgentAttachmentStore: the attachments of an agent session, kept below the session's
// directory in attachments/<attachment id>/ as attachment.json (the record) and content
// (the bytes). An upload is staged in a private directory and published by one rename, so
// a reader never sees half an attachment; a read checks that nothing was redirected
// through a link and that record and content still agree.
//
//   AgentAttachmentStore store({.workspace_dir = root, .sessions = check, .projects = docs});
//   PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentAttachment a,
//                          store.SaveStream(ctx, "p1", "s1", "", "cover.png", "image/png", in));
//   PLUVO_ASSIGN_OR_RETURN(auto files, store.ResolveWithContext(ctx, "p1", "s1", {{a.id}}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/attachments/reference_resolver.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::assetcatalog {
class Library;
}  // namespace pluvo::service::assetcatalog
namespace pluvo::domain {
struct CatalogRecord;
}  // namespace pluvo::domain

namespace pluvo::service::agentapp::attachments {

inline constexpr size_t kMaxMessageAttachments = 10;
inline constexpr size_t kMaxLibrarySelection = 10;
// As the asset library: an upload of more bytes is refused.
inline constexpr int64_t kMaxAttachmentBytes = 209'715'200;
// "attachment-" and the operation id must fit the 64 characters of an attachment id.
inline constexpr size_t kMaxUploadOperationIDLength = 53;

// A session's attachments live in its directory "attachments"; an upload is staged there as
// a directory ".upload-" and sixteen hexadecimal digits, then renamed to its id.
inline constexpr std::string_view kAttachmentsDirName = "attachments";
[[nodiscard]] bool IsAttachmentStagingName(std::string_view name);

// A source of an upload's bytes; 0 at the end.
class AttachmentStream {
 public:
  virtual ~AttachmentStream() = default;
  [[nodiscard]] virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// An upload fed by its caller as the bytes arrive, on the caller's thread, so that they
// go from the caller's buffer to the staged file without a hand-over. Dropping it before
// Finish leaves nothing behind.
class AttachmentUpload {
 public:
  virtual ~AttachmentUpload() = default;
  // The next bytes of the file. The first failure ends the upload; Finish answers it.
  [[nodiscard]] virtual Error Write(std::string_view bytes) = 0;
  // Publishes the file once its stream has ended: broken_off is why the stream ended
  // short (empty at a complete end), which fails the upload unless the store had already
  // stopped taking bytes.
  [[nodiscard]] virtual Result<agentcontracts::AgentAttachment> Finish(Error broken_off) = 0;
};

// The directories of projects (the document service's ProjectDir).
class AgentAttachmentProjectStore {
 public:
  virtual ~AgentAttachmentProjectStore() = default;
  [[nodiscard]] virtual Result<std::string> ProjectDir(const Context& ctx,
                                                       std::string_view project_id) const = 0;
};

// Fails when the session does not exist or belongs to another project.
using SessionCheck = std::function<Error(const Context& ctx, std::string_view project_id,
                                         std::string_view session_id)>;

struct AgentAttachmentStoreOptions {
  std::string workspace_dir;
  SessionCheck sessions;
  std::shared_ptr<AgentAttachmentProjectStore> projects;
  // The agent write check of the project, run before every write; may be empty.
  std::function<Error(const Context& ctx, std::string_view project_id)> require_project_write;
  // When set and accepting the project, uploads become library assets and the user may
  // pick library assets as attachments ("library-" + asset id).
  std::shared_ptr<const assetcatalog::Library> library;
  // The hosted web target: every call needs the request's account and a session that
  // account can see (require_session), and the session file store is never read: uploads
  // and picks go through the library, which keeps each account's assets apart.
  bool web_mode = false;
  SessionCheck require_session;
  // The project's older file catalog, for imports; may be empty.
  LegacyCatalogResolver catalog;
};

class AgentAttachmentStore {
 public:
  explicit AgentAttachmentStore(AgentAttachmentStoreOptions options);

  // Stores an upload under "attachment-" + the operation id (a fresh "upload-" id when
  // empty). The same bytes, name and type again under the same id answer the stored
  // attachment; different ones fail.
  [[nodiscard]] Result<agentcontracts::AgentAttachment> SaveStream(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_operation_id, std::string_view file_name,
      std::string_view declared_mime_type, AttachmentStream& stream) const;
  // SaveStream for a caller that is given the bytes: every check on the upload's target
  // is made here, before any byte.
  [[nodiscard]] Result<std::unique_ptr<AttachmentUpload>> BeginUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_operation_id, std::string_view file_name,
      std::string_view declared_mime_type) const;

  [[nodiscard]] Result<agentcontracts::AgentAttachment> GetWithContext(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const;
  [[nodiscard]] Result<agentcontracts::AgentAttachment> Get(std::string_view project_id,
                                                            std::string_view session_id,
                                                            std::string_view attachment_id) const;

  // Library assets picked by the user, each once, as attachments without a copy; the
  // project gets them linked.
  [[nodiscard]] Result<std::vector<agentcontracts::AgentAttachment>> BindLibraryAssets(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      const std::vector<std::string>& asset_ids) const;

  // The time-limited address of a library asset kept in object storage; empty for
  // everything the server serves itself.
  [[nodiscard]] Result<std::string> AccessURL(const Context& ctx, std::string_view project_id,
                                              std::string_view session_id,
                                              std::string_view attachment_id) const;

  // The asset behind an attachment in the project's asset catalog; only library-backed
  // attachments are there, other files cannot be imported into the read-only file catalog.
  [[nodiscard]] Result<domain::CatalogRecord> ImportProjectAttachment(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const;

  // The attachments a message refers to, each with its local file, once per id. A failure
  // releases what was already resolved.
  [[nodiscard]] Result<std::vector<agentcontracts::AgentAttachment>> ResolveWithContext(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      const std::vector<agentcontracts::AgentAttachmentReference>& references) const;
  [[nodiscard]] Result<std::vector<agentcontracts::AgentAttachment>> Resolve(
      std::string_view project_id, std::string_view session_id,
      const std::vector<agentcontracts::AgentAttachmentReference>& references) const;

 private:
  [[nodiscard]] Error Authorize(const Context& ctx, std::string_view project_id,
                                std::string_view session_id) const;
  [[nodiscard]] Result<std::string> SessionDir(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id) const;
  // The session check of library-backed attachments, which need no session directory.
  [[nodiscard]] Error RequireLibrarySession(const Context& ctx, std::string_view project_id,
                                            std::string_view session_id) const;

  // The library's view of an "attachment-" id; none when the library does not hold it.
  [[nodiscard]] Result<std::optional<agentcontracts::AgentAttachment>> LibraryUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const;
  [[nodiscard]] Result<agentcontracts::AgentAttachment> SelectedLibraryAsset(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const;
  [[nodiscard]] Result<std::unique_ptr<AttachmentUpload>> BeginLibraryUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_operation_id, std::string_view file_name,
      std::string_view declared_mime_type) const;
  [[nodiscard]] Result<std::unique_ptr<AttachmentUpload>> BeginSessionUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_operation_id, std::string_view file_name,
      std::string_view declared_mime_type) const;
  [[nodiscard]] Result<agentcontracts::AgentAttachment> ReadSessionFile(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const;

  AgentAttachmentStoreOptions options_;
};

// The media type of an upload from its name, its declared type and its first bytes: a
// declared image type whose bytes sniff as something other than an image takes the
// sniffed type; an undeclared type is sniffed, the extension's type standing in for bytes
// that sniff as nothing.
[[nodiscard]] std::string ResolveAgentAttachmentMIMEType(std::string_view file_name,
                                                         std::string_view declared,
                                                         std::string_view head);

// The base name, trimmed, with characters file systems refuse turned into "-"; empty when
// nothing usable of 1 to 255 bytes is left.
[[nodiscard]] std::string SafeAttachmentFileName(std::string_view name);

// The content route of an attachment, in the project or (empty cleaned id) global form.
[[nodiscard]] std::string AttachmentContentURL(std::string_view project_id,
                                               std::string_view session_id,
                                               std::string_view attachment_id);

}  // namespace pluvo::service::agentapp::attachments
