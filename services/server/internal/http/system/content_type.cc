/*
 * Finds a file's Content-Type by looking up its lower-cased extension in a fixed table, with a
 * binary default for the rest.
 */
#include "services/server/internal/http/system/content_type.h"

#include "packages/base/filepath.h"
#include "packages/base/strings.h"

namespace pluvo::http::system {

namespace {

// Both views point at string literals, so the table owns no memory and can be constexpr.
struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// What a built single-page client is made of: pages, scripts, styles, data, images,
// fonts and the odd media file.
constexpr ExtensionType kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

}  // namespace

std::string ContentTypeForName(std::string_view name) {
  // Lower-casing first lets "INDEX.HTML" find ".html"; table entries must therefore be written in
  // lower case, with their dot.
  std::string ext = strings::ToLowerASCII(filepath::Ext(name));
  // Whole extensions are compared, so ".js" never matches ".json", and since no extension is
  // listed twice the order of entries does not affect the result.
  for (const ExtensionType& entry : kTypes) {
    if (entry.extension == ext) return std::string(entry.type);
  }
  return "application/octet-stream";
}

}  // namespace pluvo::http::system
