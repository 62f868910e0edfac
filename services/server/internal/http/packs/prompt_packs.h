// PromptPacks: the handlers of the prompt packs and their resources over the one shared
// pack service: listing, creation, upload and installation, forks, contents and drafts,
// categories, entries, export, reset, enabling and renaming, uninstalling, and the media
// resources of a pack. Bodies are decoded strictly before the service is called; the
// service's error kinds answer through WritePromptPackError.
//
//   PromptPacks packs = NewPromptPacks(prompt_pack_service);
//   api.Get("/packs", [packs](auto& req, auto& w) { packs.HandleListPacks(req, w); });
//   api.Post("/packs/import", [packs](auto& req, auto& w) { packs.HandleImportPack(req, w); });
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::http::packs {

// The body limit of an archive upload (513 MiB) and the bytes of its file that are read:
// one beyond the service's limit, so that the service itself reports the file too large.
inline constexpr size_t kMaxPackImportBodyBytes = size_t{513} << 20;
inline constexpr size_t kPackImportReadBytes = service::promptpacks::kMaxPackUploadBytes + 1;
// The body limit of a resource upload (65 MiB) and the bytes of its file that are read
// (64 MiB and one); the service refuses the longer file.
inline constexpr size_t kMaxPackResourceBodyBytes = size_t{65} << 20;
inline constexpr size_t kPackResourceReadBytes = (size_t{64} << 20) + 1;
// Imports and path installs that run at once; one more is answered 429 before its body is
// read, since each holds a spool file and a parsed pack while it runs.
inline constexpr int kMaxParallelPackImports = 2;
inline constexpr std::string_view kPackImportsBusyMessage =
    "too many prompt pack imports are running; try again later";

class PromptPacks {
 public:
  explicit PromptPacks(std::shared_ptr<const service::promptpacks::PromptPackService> packs)
      : packs_(std::move(packs)), imports_(std::make_shared<std::atomic<int>>(0)) {}

  // GET /packs and GET /packs/:id/contents, never cached.
  void HandleListPacks(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetPackContents(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs.
  void HandleCreatePack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/import: the multipart file "file", a .qvpack archive, spooled to a file and
  // read from there. Past kMaxParallelPackImports (with installs) it answers 429.
  void HandleImportPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/install: an archive file or directory on this machine.
  void HandleInstallPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/:id/fork.
  void HandleForkPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /packs/:id/contents: the whole contents at the revision they were read at.
  void HandlePutPackContents(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/:id/categories, PUT and DELETE /packs/:id/categories/:categoryId.
  void HandleCreatePackCategory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdatePackCategory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeletePackCategory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/:id/entries/copy, POST and PUT /packs/:id/entries, and POST of
  // /packs/:id/entries/reset, /detach and /remove.
  void HandleCopyPackEntries(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreatePackEntry(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutPackEntry(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleResetPackEntry(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDetachPackEntry(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRemovePackEntry(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /packs/:id/export: the archive itself as a download, outside the envelope.
  void HandleExportPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /packs/:id/reset.
  void HandleResetPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PATCH /packs/:id: either enabled alone, or name and description together.
  void HandlePatchPack(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /packs/:id.
  void HandleDeletePack(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // POST /packs/:id/resources: the multipart file "file" and the form value "kind".
  void HandleUploadPackResource(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /packs/:id/resources/:resourceId: the record.
  void HandleGetPackResource(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /packs/:id/resources/:resourceId/content: the bytes inline, ranges answered.
  void HandlePackResourceContent(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::promptpacks::PromptPackService> packs_;
  // Imports and installs running now, shared by the copies the routes hold.
  std::shared_ptr<std::atomic<int>> imports_;
};

[[nodiscard]] PromptPacks NewPromptPacks(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs);

// The answer of a pack service error: a flow that cannot be saved 400 with reason
// "prompt_pack.flow_invalid" and its entry id; an unreadable container version 422; the
// kinds invalid 400, revision conflict and already exists 409, read-only 403 and not found
// 404 with the error's text; anything else 500 "internal error".
void WritePromptPackError(httpserver::Request& req, httpserver::ResponseWriter& w,
                          const Error& err);

}  // namespace pluvo::http::packs
