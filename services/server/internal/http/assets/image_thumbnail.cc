/*
 * Answers an image request with a generated thumbnail or, when the bytes do not decode and the
 * declared type is not a decodable one, with the original file. ServeImageThumbnail asks the
 * preview service for a leased file and sorts its errors into 404, fallback, 422 or PreviewError.
 * Both paths then go the same way: validators first, a 304 if the client's copy is current, and
 * otherwise the remaining headers and the body through SendFile. The lease covers the thumbnail
 * path alone; the fallback opens the source itself.
 */
#include "services/server/internal/http/assets/image_thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/assets/preview_cache.h"
#include "services/server/internal/http/assets/preview_error.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/imagepreview/errors.h"

namespace pluvo::http::assets {
namespace {

namespace imagepreview = service::imagepreview;

constexpr char kSourceNotFound[] = "image source not found";
constexpr char kNotSupported[] = "asset is not a supported image";

// The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
// 2000000005.
int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Called before the 304 test on both paths, so that a 304 carries the same validators and cache
// rule as the full answer.
void SetValidators(httpserver::Request& req, httpserver::ResponseWriter& w, const std::string& etag,
                   const Time& modified) {
  w.Header().Set("ETag", etag);
  w.Header().Set("Last-Modified", httpserver::FormatHTTPDate(modified));
  w.Header().Set("Cache-Control", PreviewCacheControl(req));
}

// Streams an open file with ranges, HEAD and its length.
void SendFile(httpserver::Request& req, httpserver::ResponseWriter& w, int fd, int64_t size,
              const Time& modified, const std::string& etag, const std::string& content_type) {
  httpserver::Content content;
  content.size = size;
  content.modified = modified;
  content.etag = etag;
  content.content_type = content_type;
  content.read_at = httpserver::ReadFromFile(fd);
  if (Error err = httpserver::ServeContent(req, w, content)) {
    req.AddError(err);
    // An error answer is possible only while nothing has been sent; after that the failure is just
    // recorded on the request.
    if (!w.Committed()) response::Fail(req, w, 500, response::kInternalErrorMessage, err);
  }
}

}  // namespace

// This list decides what a failed decode leads to: a type added here gets 422 instead of its
// original file. The comparison is exact, so it relies on the normalised form of the type.
bool DecodableImageType(std::string_view mime_type) {
  std::string type = platform::fsutil::NormalizeMIMEType(mime_type);
  for (std::string_view known :
       {"image/jpeg", "image/jpg", "image/png", "image/gif", "image/bmp", "image/x-bmp",
        "image/x-ms-bmp", "image/tiff", "image/x-tiff", "image/webp"}) {
    if (type == known) return true;
  }
  return false;
}

void ServeImageThumbnail(httpserver::Request& req, httpserver::ResponseWriter& w,
                         imagepreview::Service* thumbnails, const std::string& source_path,
                         std::string_view mime_type, std::string_view original_filename,
                         std::string_view thumbnail_filename) {
  if (thumbnails == nullptr) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          Error("image preview service is nil"));
  }
  pluvo::Result<imagepreview::Leased> leased =
      thumbnails->GenerateLeased(req.Context(), source_path);
  if (!leased.ok()) {
    const Error& err = leased.error();
    if (Is(err, imagepreview::ErrImageSourceNotFound)) {
      return response::ErrorWithReason(req, w, 404, "", {}, kSourceNotFound);
    }
    // Must come before the next test, which also matches ErrInvalidImage. An SVG that does not
    // decode is sent as the original, while a broken "image/png" falls through to 422.
    // ErrInvalidImageSource gives 422 whatever the declared type.
    if (Is(err, imagepreview::ErrInvalidImage) && !DecodableImageType(mime_type)) {
      return ServeOriginalImageFallback(req, w, source_path, mime_type, original_filename);
    }
    if (Is(err, imagepreview::ErrInvalidImage) || Is(err, imagepreview::ErrInvalidImageSource)) {
      return response::ErrorWithReason(req, w, 422, "", {}, kNotSupported);
    }
    return PreviewError(req, w, err);
  }
  // Gives the lease back on every return below, the 304 and the failed open included. The guard is
  // declared after leased, whose release it refers to, and before fd, so on the way out the file
  // is closed first, then released, and only then is leased destroyed.
  OnExit release_at_end([&release = leased->release] { release(); });
  const imagepreview::Result& result = leased->result;

  SetValidators(req, w, result.etag, result.mod_time);
  if (ImageThumbnailNotModified(&req, result.etag, result.mod_time)) {
    w.WriteHeader(304);
    return;
  }
  // O_NOFOLLOW makes the open fail, and the answer a 500, if the last part of the thumbnail path
  // is a symbolic link.
  UniqueFd fd(::open(result.file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          SysError("open", result.file_path, errno));
  }
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename("inline", thumbnail_filename));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The length comes from fstat on the open descriptor, while the time and tag come from the
  // preview result, matching the validators already set.
  SendFile(req, w, fd.get(), st.st_size, result.mod_time, result.etag, result.mime_type);
}

void ServeOriginalImageFallback(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const std::string& source_path, std::string_view mime_type,
                                std::string_view original_filename) {
  // Opened before it is looked at, so what is checked is what is sent; non-blocking, so a
  // FIFO in its place cannot hold the request.
  UniqueFd fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Saved at once, since later calls may overwrite errno before the error is built.
    int code = errno;
    if (code == ENOENT) return response::ErrorWithReason(req, w, 404, "", {}, kSourceNotFound);
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          SysError("open", source_path, code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          SysError("stat", source_path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          Error("image source is not a regular file"));
  }
  int64_t mtime_ns = MtimeNanos(st);
  // The tag hashes path, size and mtime instead of the content, so a 304 needs no read of the
  // file. A 10-byte /a/b.svg with mtime 5 hashes "original-image-v1\n/a/b.svg\n10\n5"; a change to
  // any of the three gives a new tag. The quotes are part of the ETag syntax.
  std::string etag = "\"" +
                     crypto::Sha256Hex(Sprintf("original-image-v1\n%s\n%d\n%d", source_path,
                                               static_cast<int64_t>(st.st_size), mtime_ns)) +
                     "\"";
  Time modified = Time::FromUnixNano(mtime_ns);
  SetValidators(req, w, etag, modified);
  if (ImageThumbnailNotModified(&req, etag, modified)) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename("inline", original_filename));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The original can be an active format such as SVG. Opened as a document, it runs no scripts
  // under sandbox, and default-src 'none' stops it from loading other resources.
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
  SendFile(req, w, fd.get(), st.st_size, modified, etag,
           platform::fsutil::NormalizeMIMEType(mime_type));
}

}  // namespace pluvo::http::assets
