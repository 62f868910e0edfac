/*
 * Two independent lookups name a file's MIME type: one by its extension in a compile-time table,
 * one by its leading bytes through the base library. They share no mutable state and neither falls
 * back on the other. An empty string from the table is the signal on which a caller turns to the
 * bytes.
 */
#include "services/server/internal/service/assetcatalog/content_type.h"

#include "packages/base/content_sniff.h"

namespace pluvo::service::assetcatalog {
namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Each extension appears once, so the order of the rows has no effect on the answer. Aliases need
// a row of their own, as ".jpg" and ".jpeg" do.
constexpr ExtensionType kExtensionTypes[] = {
    {".aac", "audio/aac"},
    {".aif", "audio/aiff"},
    {".aiff", "audio/aiff"},
    {".apng", "image/apng"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/opus"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

std::string TypeByExtension(std::string_view extension) {
  for (const ExtensionType& e : kExtensionTypes) {
    // The whole string must match, dot and case included: "jpg", ".JPG" and ".tar.gz" find
    // nothing, while ".gz" gives "application/gzip".
    if (e.extension == extension) return std::string(e.type);
  }
  return "";
}

// The qualified name is needed: inside this namespace a bare SniffContentType would find this
// function again and recurse without end.
std::string SniffContentType(std::string_view head) { return ::pluvo::SniffContentType(head); }

}  // namespace pluvo::service::assetcatalog
