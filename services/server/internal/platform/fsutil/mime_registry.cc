/*
 * Answers extension lookups by scanning a constant table from end to end and sorting what matched.
 * The order of the rows therefore has no effect on the result, and several rows for one type would
 * be merged. Each call builds its own vector and the table never changes, so concurrent calls need
 * no lock.
 */
#include "services/server/internal/platform/fsutil/mime_registry.h"

#include <algorithm>

namespace pluvo::platform::fsutil {
namespace {

// One type with one or two extensions. A row that gives only one leaves the second an empty view,
// which the lookup skips. A third would not compile, but could go in another row of the same type.
struct Entry {
  // Must be lower case and without parameters, since a row such as Image/PNG would never equal a
  // normalised type.
  std::string_view type;
  std::string_view extensions[2];  // the second may be empty
};

// Where a type has several extensions in use, only the one the server writes is listed,
// so that the first in lexical order is the expected one (".jpg", not ".jpe").
constexpr Entry kRegistry[] = {
    // Images.
    {"image/png", {".png"}},
    {"image/apng", {".apng"}},
    {"image/jpeg", {".jpg"}},
    {"image/pjpeg", {".jpg"}},
    {"image/gif", {".gif"}},
    {"image/webp", {".webp"}},
    {"image/avif", {".avif"}},
    {"image/heic", {".heic"}},
    {"image/heif", {".heif"}},
    {"image/bmp", {".bmp"}},
    {"image/x-ms-bmp", {".bmp"}},
    {"image/tiff", {".tif", ".tiff"}},
    {"image/svg+xml", {".svg"}},
    {"image/x-icon", {".ico"}},
    {"image/vnd.microsoft.icon", {".ico"}},
    // Video.
    {"video/mp4", {".mp4"}},
    {"video/webm", {".webm"}},
    {"video/quicktime", {".mov"}},
    {"video/x-matroska", {".mkv"}},
    {"video/x-msvideo", {".avi"}},
    {"video/x-m4v", {".m4v"}},
    {"video/mpeg", {".mpeg"}},
    {"video/mp2t", {".ts"}},
    {"video/ogg", {".ogv"}},
    {"video/3gpp", {".3gp"}},
    {"video/x-flv", {".flv"}},
    // Audio.
    {"audio/mpeg", {".mp3"}},
    {"audio/mp3", {".mp3"}},
    {"audio/mp4", {".m4a"}},
    {"audio/aac", {".aac"}},
    {"audio/ogg", {".ogg"}},
    {"audio/opus", {".opus"}},
    {"audio/flac", {".flac"}},
    {"audio/x-flac", {".flac"}},
    {"audio/wav", {".wav"}},
    {"audio/x-wav", {".wav"}},
    {"audio/webm", {".weba"}},
    {"audio/aiff", {".aiff"}},
    {"audio/x-aiff", {".aiff"}},
    {"audio/midi", {".mid", ".midi"}},
    // Text and data.
    {"text/plain", {".txt"}},
    {"text/markdown", {".md"}},
    {"text/html", {".htm", ".html"}},
    {"text/css", {".css"}},
    {"text/csv", {".csv"}},
    {"text/javascript", {".js", ".mjs"}},
    {"application/javascript", {".js"}},
    {"text/xml", {".xml"}},
    {"application/xml", {".xml"}},
    {"application/json", {".json"}},
    {"application/ld+json", {".jsonld"}},
    {"application/x-ndjson", {".ndjson"}},
    {"application/yaml", {".yaml", ".yml"}},
    {"application/x-yaml", {".yaml", ".yml"}},
    {"text/yaml", {".yaml", ".yml"}},
    {"application/toml", {".toml"}},
    {"text/vtt", {".vtt"}},
    {"application/x-subrip", {".srt"}},
    {"application/rtf", {".rtf"}},
    // Documents.
    {"application/pdf", {".pdf"}},
    {"application/msword", {".doc"}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
    {"application/vnd.ms-excel", {".xls"}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
    {"application/vnd.ms-powerpoint", {".ppt"}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
    // Archives.
    {"application/zip", {".zip"}},
    {"application/x-zip-compressed", {".zip"}},
    {"application/gzip", {".gz"}},
    {"application/x-gzip", {".gz"}},
    {"application/x-tar", {".tar"}},
    {"application/x-bzip2", {".bz2"}},
    {"application/x-xz", {".xz"}},
    {"application/zstd", {".zst"}},
    {"application/x-7z-compressed", {".7z"}},
    {"application/vnd.rar", {".rar"}},
    {"application/x-rar-compressed", {".rar"}},
    // Other binary data.
    {"application/octet-stream", {".bin"}},
    {"application/wasm", {".wasm"}},
    {"font/ttf", {".ttf"}},
    {"font/otf", {".otf"}},
    {"font/woff", {".woff"}},
    {"font/woff2", {".woff2"}},
};

}  // namespace

// The type is compared exactly as passed: "Image/PNG" or "text/html; charset=utf-8" gives an empty
// vector even though the plain types are registered. An unknown type is reported the same way, not
// as an error.
std::vector<std::string> ExtensionsByType(std::string_view normalized_type) {
  std::vector<std::string> out;
  for (const Entry& e : kRegistry) {
    // The scan goes on after a match, so a later row of the same type still adds its extensions.
    if (e.type != normalized_type) continue;
    for (std::string_view ext : e.extensions) {
      // Without this test image/png would return an empty string beside .png, and the sort would
      // put the empty one first, where ExtensionForMIMEType picks its answer.
      if (!ext.empty()) out.emplace_back(ext);
    }
  }
  // Callers may rely on the front element, so the order must not depend on how a row was written.
  // A prefix sorts before the longer text: .htm comes before .html. Duplicates are not removed, so
  // an extension repeated for one type would appear twice.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pluvo::platform::fsutil
