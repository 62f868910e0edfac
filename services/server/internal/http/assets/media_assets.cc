// The media routes that answer JSON: list, upload, frame capture, rename and delete.
#include "services/server/internal/http/assets/media_assets.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/storage_full.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"

namespace pluvo::http::assets {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace media = service::media;

// Body of the rename route; the name goes to UpdateFilename as it was sent.
struct MediaAssetUpdateRequest {
  std::string filename;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("filename", &MediaAssetUpdateRequest::filename));
};

// Optional fields tell an absent value from a given one: no position is refused with 400, while no
// timestamp is taken as 0.
struct VideoFrameCaptureRequest {
  std::optional<std::string> position;
  std::optional<double> timestamp_seconds;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("position", &VideoFrameCaptureRequest::position),
      json::Field("timestampSeconds", &VideoFrameCaptureRequest::timestamp_seconds));
};

// The strict boolean words; nullopt for anything else.
std::optional<bool> MediaQueryBool(std::string_view text) {
  // Whole words only, with nothing trimmed or folded: "True" is accepted, while "tRUE", "yes" and
  // " true" end in nullopt.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// The trimmed asset id; blank answers 400.
std::optional<std::string> MediaAssetIDParam(Request& req, ResponseWriter& w) {
  std::string id = request::PathParam(req, "assetId");
  if (id.empty()) {
    response::Error(req, w, 400, "asset id is required");
    // The 400 is already written at this point; the caller only has to return.
    return std::nullopt;
  }
  return id;
}

// Turns a capture failure into its answer. The table is built on the first call and shared by
// later ones; an error that matches no row gets the 500 with its fixed message.
const response::ErrorTable& VideoFrameErrors() {
  static const response::ErrorTable table(
      {
          {media::ErrInvalidVideoFrameRequest, {.status = 400}},
          {media::ErrVideoMediaAssetNotFound, {.status = 404}},
          {media::ErrMediaAssetNotVideo, {.status = 422}},
      },
      {.status = 500, .message = "video frame capture failed"});
  return table;
}

// What an uploaded form becomes: the file of its "file" part saved in the library.
void SaveUploadedMediaAsset(const media::MediaAssets& media,
                            service::assetcatalog::UploadSpool* spool, const Error& spool_err,
                            Result<MultipartForm> form, Request& req, ResponseWriter& w) {
  // A spool that could not store the bytes ended the form: the server's fault, not a
  // missing file.
  if (!form.ok() && domain::IsStorageFull(form.error())) {
    return response::ErrorFromStatus(req, w, 400, form.error());
  }
  // The receiver is told to accept one byte more than the limit, so a file that is just too large
  // can arrive with its size and be refused here. A broken form, a missing file part and an
  // oversized file share one answer.
  if (!form.ok() || !form->file || form->file->size > kMaxMediaUploadBytes) {
    return response::Error(req, w, 400, "file is required");
  }
  media::MediaAssetSaveOptions options;
  options.project_id = request::OptionalProjectID(req);
  std::string source_url;
  // Trimmed and lower-cased before comparing, so " Browser " counts as "browser".
  const std::string source = strings::ToLower(strings::TrimSpaceCopy(form->Value("source")));
  if (source.empty()) {
    options.source = "upload";
  } else if (source == "browser" || source == "browser-download") {
    // Read only for the two browser sources; for a plain upload the URL stays empty and a
    // sourceUrl field in the form has no effect.
    source_url = strings::TrimSpaceCopy(form->Value("sourceUrl"));
    if (!ValidBrowserSourceURL(source_url)) {
      return response::Error(req, w, 400, "sourceUrl must be an HTTP(S) URL");
    }
    // Stores the normalised word, which keeps "browser" and "browser-download" apart.
    options.source = source;
  } else {
    return response::Error(req, w, 400, "source is invalid");
  }
  // Must stay ahead of the save, which dereferences the spool: the caller passes a null spool
  // exactly when it passes this error. Coming after the form checks, it lets the client's own
  // mistakes answer first.
  if (spool_err) return response::ErrorFromStatus(req, w, 400, spool_err);
  Result<media::MediaAsset> saved = media.SaveSpooledFileWithOptions(
      *spool, form->file->filename, form->file->content_type, source_url, options);
  if (!saved.ok()) return response::ErrorFromStatus(req, w, 400, saved.error());
  response::OK(req, w, *saved);
}

}  // namespace

// The routes dereference media without a check, so it must not be null. The thumbnail service may
// be null; the thumbnail route then answers 500 when it has to serve a local file.
MediaAssets NewMediaAssets(std::shared_ptr<const service::media::MediaAssets> media,
                           std::shared_ptr<service::imagepreview::Service> thumbnails) {
  return MediaAssets(std::move(media), std::move(thumbnails));
}

// Decides whether a browser upload may name this address as its source. Empty passes, because the
// field is optional.
bool ValidBrowserSourceURL(std::string_view url) {
  if (url.empty()) return true;
  // Counted in bytes and checked before parsing: 4096 passes, 4097 does not.
  if (url.size() > 4096) return false;
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok() || !parsed->opaque.empty()) return false;
  const std::string scheme = strings::ToLower(parsed->scheme);
  // The scheme is compared in lower case, so HTTPS in capitals passes. User information before the
  // host is refused, so a name or password in the address never reaches the save.
  return (scheme == "http" || scheme == "https") && !parsed->host.empty() && !parsed->user;
}

void MediaAssets::HandleMediaAssets(Request& req, ResponseWriter& w) const {
  bool include_global = true;
  // Only the first value counts: with includeGlobal=0&includeGlobal=1 the answer leaves the global
  // assets out. A blank value is treated like an absent one and keeps the default of true.
  const std::vector<std::string> values = req.QueryValues("includeGlobal");
  if (!values.empty() && !strings::TrimSpace(values.front()).empty()) {
    std::optional<bool> parsed = MediaQueryBool(values.front());
    if (!parsed) return response::Error(req, w, 400, "includeGlobal must be a boolean");
    include_global = *parsed;
  }
  // The option has the opposite sense of the parameter: includeGlobal=false becomes project_only =
  // true.
  Result<std::vector<media::MediaAsset>> assets = media_->ListWithOptions(
      {.project_id = request::OptionalProjectID(req), .project_only = !include_global});
  if (!assets.ok()) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage, assets.error());
  }
  // Kind and search text are applied here to the list already fetched, not by the listing itself.
  response::OK(req, w,
               media::MediaAssetsResponse{
                   media::FilterMediaAssets(*assets, req.Query("kind"), req.Query("q"))});
}

void MediaAssets::HandleUploadMediaAsset(Request& req, ResponseWriter& w) const {
  // The limit is the file's: the form around it gets room of its own.
  req.SetBodyLimit(static_cast<size_t>(kMaxMediaUploadBytes) + kMediaUploadFramingBytes);
  // The file part goes straight into a file staged beside the library's files, hashed on
  // the way, so that its bytes are written once and stored by a link. Without a spool the
  // form is still read, so that its faults answer first; the save then answers the spool's
  // failure. No thread waits while the client sends.
  using Spool = Result<std::unique_ptr<service::assetcatalog::UploadSpool>>;
  // Shared between the sink and the final callback, both of which can run after this function has
  // returned. The whole Result is kept, so that a failure to create the spool is still known at
  // the end.
  auto spool = std::make_shared<Spool>(media_->NewUploadSpool());
  ReceiveMultipartForm(
      req, w,
      {.file_field = "file",
       .max_file_bytes = kMaxMediaUploadBytes + 1,
       .file_sink =
           [spool](std::string_view bytes) {
             // Without a spool the bytes are dropped and success is reported, which keeps the form
             // being read. With one, a failed write is returned and ends the form.
             return spool->ok() ? (**spool)->Write(bytes) : Error();
           }},
      "", [media = media_, spool](Result<MultipartForm> form, Request& req, ResponseWriter& w) {
        // Passes either a spool and no error or a null spool and its error, the pairing
        // SaveUploadedMediaAsset relies on. The callback holds its own reference to the library,
        // so it does not depend on this object still being there.
        SaveUploadedMediaAsset(*media, spool->ok() ? spool->value().get() : nullptr,
                               spool->ok() ? Error() : spool->error(), std::move(form), req, w);
      });
}

void MediaAssets::HandleCaptureProjectVideoFrame(Request& req, ResponseWriter& w) const {
  // The helper has written its own answer when it returns nothing, so the route just stops; the
  // asset id below works the same way.
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  std::optional<std::string> asset_id = request::RequiredPathParam(req, w, "assetId", "assetId");
  if (!asset_id) return;
  Result<VideoFrameCaptureRequest> body = request::DecodeJSON<VideoFrameCaptureRequest>(req);
  // Unreadable JSON and a missing position get the same 400. A position that is present but
  // unsuitable is left to CaptureVideoFrame, whose error goes through the table below.
  if (!body.ok() || !body->position) {
    return response::Error(req, w, 400, media::ErrInvalidVideoFrameRequest.Message());
  }
  // A missing timestamp becomes 0, so the service cannot tell it from an explicit 0.
  Result<media::MediaAsset> frame = media_->CaptureVideoFrame(
      req.Context(), *project, *asset_id,
      {.position = *body->position, .timestamp_seconds = body->timestamp_seconds.value_or(0)});
  if (!frame.ok()) return VideoFrameErrors().Answer(req, w, frame.error());
  response::OK(req, w, *frame);
}

void MediaAssets::HandleUpdateMediaAsset(Request& req, ResponseWriter& w) const {
  std::optional<std::string> asset_id = MediaAssetIDParam(req, w);
  if (!asset_id) return;
  Result<MediaAssetUpdateRequest> body = request::DecodeJSON<MediaAssetUpdateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<media::FoundMediaAsset> updated = media_->UpdateFilename(*asset_id, body->filename);
  if (!updated.ok()) return response::ErrorFromStatus(req, w, 400, updated.error());
  // An unknown id is not an error of the update: it succeeds with found unset and becomes a 404
  // here.
  if (!updated->found) return response::Error(req, w, 404, "media asset not found");
  response::OK(req, w, updated->asset);
}

void MediaAssets::HandleDeleteMediaAsset(Request& req, ResponseWriter& w) const {
  std::optional<std::string> asset_id = MediaAssetIDParam(req, w);
  if (!asset_id) return;
  // The library keeps its assets: the facade refuses, and the client reads why, as the
  // catalog's own writes answer it.
  Result<bool> deleted = media_->Delete(*asset_id);
  // An ok result takes the same 503 as the read-only error, so no path through this route reports
  // a deletion.
  if (deleted.ok() || Is(deleted.error(), domain::ErrAssetLibraryReadOnly)) {
    return response::StandingRefusal(req, w, 503, "", domain::ErrAssetLibraryReadOnly.Message());
  }
  // Any other failure is the server's own, so it is a 500 and not the standing refusal.
  response::Fail(req, w, 500, response::kInternalErrorMessage, deleted.error());
}

}  // namespace pluvo::http::assets
