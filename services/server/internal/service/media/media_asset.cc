/*
 * Turns library_assets rows into MediaAsset records, filters lists of them in memory, and brings
 * save options and default names to one form. The functions keep no state and do no file or
 * database work themselves; paths arrive already resolved. Unknown words do not fail here: an odd
 * source, kind or payload falls back to a fixed word.
 */
#include "services/server/internal/service/media/media_asset.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/workspacepaths/path_names.h"

namespace pluvo::service::media {
namespace {

// The storageKind of the stored record; "local" whenever the payload does not say.
std::string StorageKindOf(std::string_view payload) {
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object,
  // so a bad payload ends as "local" instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto it = parsed.find("storageKind");
    if (it != parsed.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return "local";
}

// An unset time becomes empty text, not a formatted zero date.
std::string TimeText(const Time& t) { return t.IsZero() ? "" : FormatRFC3339Nano(t); }

}  // namespace

// Fields the row is not read for, such as conversation_id, section_id and the metadata and storage
// errors, keep their empty defaults.
MediaAsset MediaAssetFromModel(const repository::assetcatalog::AssetModel& row,
                               std::string file_path, std::string poster_path) {
  MediaAsset a;
  a.storage_kind = StorageKindOf(row.payload);
  a.id = row.id;
  a.kind = row.kind;
  a.filename = row.filename;
  a.mime_type = platform::fsutil::CanonicalMIMEType(row.mime_type);
  a.size_bytes = row.size_bytes;
  a.url = row.url;
  a.source_url = row.source_url;
  a.content_hash = row.content_hash;
  // A null project and a blank one both become "", which the JSON then omits.
  a.project_id = row.project_id ? strings::TrimSpaceCopy(*row.project_id) : "";
  a.source = row.source;
  a.relative_path = row.rel_path;
  // Must copy before the next line moves file_path away; swapped, download_path would be left with
  // a moved-from string.
  a.download_path = file_path;
  a.file_path = std::move(file_path);
  a.poster_path = std::move(poster_path);
  a.duration_seconds = row.duration_seconds;
  a.width = row.width;
  a.height = row.height;
  a.poster_url = row.poster_url;
  a.palette_color = row.palette_color;
  a.palette_version = row.palette_version;
  a.metadata_status = row.metadata_status;
  a.storage_status = row.storage_status;
  a.created_at = TimeText(row.created_at);
  a.updated_at = TimeText(row.updated_at);
  return a;
}

std::vector<MediaAsset> FilterMediaAssets(const std::vector<MediaAsset>& assets,
                                          std::string_view kind, std::string_view query) {
  std::string k = strings::ToLower(strings::TrimSpace(kind));
  std::string q = strings::ToLower(strings::TrimSpace(query));
  if (k.empty() && q.empty()) return assets;
  std::vector<MediaAsset> out;
  for (const MediaAsset& a : assets) {
    // "all" passes every kind but, unlike an empty kind, still goes through the loop. Kind must
    // match whole, while the query may sit anywhere in one of four fields: "image" with "png"
    // keeps an image whose type is image/png, whatever its name.
    if (!k.empty() && k != "all" && strings::ToLower(a.kind) != k) continue;
    if (!q.empty() && !strings::Contains(strings::ToLower(a.filename), q) &&
        !strings::Contains(strings::ToLower(a.source_url), q) &&
        !strings::Contains(strings::ToLower(a.relative_path), q) &&
        !strings::Contains(strings::ToLower(a.mime_type), q)) {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::string NormalizeMediaAssetSource(std::string_view source) {
  std::string s = strings::ToLower(strings::TrimSpace(source));
  if (s == "upload" || s == "browser" || s == "preview" || s == "toolbox" ||
      s == "browser-download") {
    return s;
  }
  // Empty input lands here too, while " Upload " is trimmed and lowered to "upload" above.
  return "generation";
}

MediaAssetSaveOptions NormalizeMediaAssetSaveOptions(MediaAssetSaveOptions options) {
  options.project_id = domain::CleanProjectID(options.project_id);
  options.source = NormalizeMediaAssetSource(options.source);
  std::string conversation = strings::TrimSpaceCopy(options.conversation_id);
  // A blank id skips the segment step and stays empty, meaning no conversation.
  if (!conversation.empty()) {
    conversation = workspacepaths::AssetPathSegment(conversation, "conversation");
    // Tested on the finished segment, in any case, so "Ungrouped" also counts as no conversation.
    if (strings::ToLower(conversation) == "ungrouped") conversation.clear();
  }
  options.conversation_id = std::move(conversation);
  options.section_id = strings::TrimSpaceCopy(options.section_id);
  return options;
}

std::string DefaultAssetFilename(std::string_view kind, std::string_view mime_type) {
  std::string k = strings::ToLower(strings::TrimSpace(kind));
  std::string stem =
      (k == "image" || k == "video" || k == "audio" || k == "text") ? k : std::string("asset");
  // The extension follows the type alone; a kind of "pdf" gets the stem "asset", and kind and type
  // are not checked against each other.
  return stem + platform::fsutil::ExtensionForMIMEType(mime_type);
}

}  // namespace pluvo::service::media
