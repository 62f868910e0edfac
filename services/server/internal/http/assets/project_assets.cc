/*
 * Answers the requests for a project's reference assets. A handler checks the route's ids, asks
 * the service and writes the result or an error; a helper that comes back empty has already
 * answered, so the handler must return at once. Content and thumbnail go from the ids to a record,
 * from there to a path and then to the file. Update and delete check their input and then refuse.
 */
#include "services/server/internal/http/assets/project_assets.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/file_answer.h"
#include "services/server/internal/http/assets/image_thumbnail.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/http/response/user_content.h"

namespace pluvo::http::assets {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace media = service::media;

// Shared by a missing record, a path the service does not give out and a file that is gone, so the
// client sees the same answer for all three.
constexpr char kProjectAssetNotFound[] = "project asset not found";

// Text and binary files are downloads; other kinds show inline only when browsers render
// their type without running anything.
bool ProjectAssetInline(const media::ProjectAssetRecord& record) {
  // The kind decides before the type: a text file stays a download even if its type could be shown
  // inline.
  if (record.kind == "text" || record.kind == "binary") return false;
  return response::SafeInlineMediaType(record.mime_type);
}

// A file that is gone or no regular file answers as a missing asset.
void ServeProjectAssetFile(Request& req, ResponseWriter& w, const std::string& path,
                           const std::string& content_type) {
  // The content handler has set its headers by now. Content-Disposition has to go, or the error
  // body would be offered under the asset's file name. The cause is attached to the request
  // because the answer does not tell it.
  auto missing = [&](const Error& err) {
    req.AddError(err);
    w.Header().Del("Content-Disposition");
    response::Error(req, w, 404, kProjectAssetNotFound);
  };
  ServeLocalFile(req, w, path, content_type, missing);
}

// The project and asset ids of the route, or nothing once an answer was written.
std::optional<std::pair<std::string, std::string>> ProjectAssetIDs(Request& req,
                                                                   ResponseWriter& w) {
  // The project is checked first, so a request lacking both ids is answered for the project alone.
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return std::nullopt;
  std::optional<std::string> asset = request::RequiredPathParam(req, w, "assetId", "assetId");
  if (!asset) return std::nullopt;
  return std::pair{std::move(*project), std::move(*asset)};
}

// The service names a caller's fault only in its text.
bool NamesAnInputFault(const Error& err) {
  // A case-sensitive search for part of the text: "file is larger than 10 MB" gives 400. Rewording
  // a message in the service can therefore change the status a client gets.
  const std::string& message = err.Message();
  for (std::string_view word :
       {"required", "empty", "larger than", "filename", "folder not found"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

const response::ErrorTable& ProjectAssetErrors() {
  static const response::ErrorTable table({
      // The library's design refuses these writes: the client reads why, nothing is logged,
      // and no Retry-After, since asking again changes nothing.
      {domain::ErrAssetLibraryReadOnly,
       {.status = 503, .message = domain::ErrAssetLibraryReadOnly.Message(), .standing = true}},
      {NamesAnInputFault, {.status = 400}},
  });
  return table;
}

void ProjectAssetError(Request& req, ResponseWriter& w, const Error& err) {
  ProjectAssetErrors().Answer(req, w, err);
}

}  // namespace

// Reads the same table that ProjectAssetError answers from, so the two cannot drift apart.
int ProjectAssetErrorStatus(const Error& err) { return ProjectAssetErrors().Status(err); }

ProjectAssets NewProjectAssets(std::shared_ptr<const media::ProjectAssets> service,
                               std::shared_ptr<service::imagepreview::Service> thumbnails) {
  return ProjectAssets(std::move(service), std::move(thumbnails));
}

void ProjectAssets::HandleProjectAssets(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  Result<std::vector<media::ProjectAssetRecord>> assets = service_->List(req.Context(), *project);
  if (!assets.ok()) return ProjectAssetError(req, w, assets.error());
  response::OK(req, w, media::ProjectAssetsResponse{std::move(*assets)});
}

void ProjectAssets::HandleProjectAssetContent(Request& req, ResponseWriter& w) const {
  auto ids = ProjectAssetIDs(req, w);
  if (!ids) return;
  // There are three outcomes to tell apart: an error, a lookup that worked but found nothing, and
  // a record. The record may be used only after both checks.
  Result<media::FoundProjectAsset> got = service_->Get(req.Context(), ids->first, ids->second);
  if (!got.ok()) return ProjectAssetError(req, w, got.error());
  if (!got->found) return response::Error(req, w, 404, kProjectAssetNotFound);
  Result<std::string> path = service_->ServeFilePath(got->record);
  if (!path.ok()) {
    req.AddError(path.error());
    return response::Error(req, w, 404, kProjectAssetNotFound);
  }
  // A reference into got, which lives until the handler returns.
  const media::ProjectAssetRecord& record = got->record;
  // The files are the user's: never sniffed, sandboxed, text and binary as downloads.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Should the browser open the file as a document, it runs no scripts and loads nothing further.
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
  w.Header().Set("Content-Type", record.mime_type);
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename(
                     ProjectAssetInline(record) ? "inline" : "attachment", record.filename));
  ServeProjectAssetFile(req, w, *path, record.mime_type);
}

void ProjectAssets::HandleProjectAssetThumbnail(Request& req, ResponseWriter& w) const {
  auto ids = ProjectAssetIDs(req, w);
  if (!ids) return;
  Result<media::FoundProjectAsset> got = service_->Get(req.Context(), ids->first, ids->second);
  if (!got.ok()) return ProjectAssetError(req, w, got.error());
  if (!got->found) return response::Error(req, w, 404, kProjectAssetNotFound);
  const media::ProjectAssetRecord& record = got->record;
  // Checked before the path is resolved, so an asset of another kind gets 422 even when its file
  // is gone.
  if (record.kind != "image") return response::Error(req, w, 422, "project asset is not an image");
  Result<std::string> path = service_->ServeFilePath(record);
  if (!path.ok()) {
    req.AddError(path.error());
    return response::Error(req, w, 404, kProjectAssetNotFound);
  }
  // Two names go along: the asset's own file name and one for the thumbnail, built from the id, so
  // asset "a1" gives "a1-thumbnail.jpg".
  ServeImageThumbnail(req, w, thumbnails_.get(), *path, record.mime_type, record.filename,
                      record.id + "-thumbnail.jpg");
}

void ProjectAssets::HandleUpdateProjectAsset(Request& req, ResponseWriter& w) const {
  // Only whether the ids are there matters; their values are not used.
  if (!ProjectAssetIDs(req, w)) return;
  // The body is decoded although nothing will be stored, so malformed JSON still gets 400 rather
  // than the read-only answer.
  Result<media::ProjectAssetUpdateRequest> body =
      request::DecodeJSON<media::ProjectAssetUpdateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // Nothing is changed: the reference library is read-only.
  ProjectAssetError(req, w, domain::ErrAssetLibraryReadOnly);
}

void ProjectAssets::HandleDeleteProjectAsset(Request& req, ResponseWriter& w) const {
  if (!ProjectAssetIDs(req, w)) return;
  // The asset is not looked up first, so an unknown id gets this 503 too, not a 404.
  ProjectAssetError(req, w, domain::ErrAssetLibraryReadOnly);
}

}  // namespace pluvo::http::assets
