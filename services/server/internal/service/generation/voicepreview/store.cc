/*
 * Turns the JSON manifest of a file tree into a sorted list and a keyed index of voice samples.
 * The constructor runs Load once; Load checks each entry with LoadEntry and publishes the list and
 * index together at the end, or returns an error that the constructor keeps. The lookups first
 * return that error, then search the index by trimmed ids. Sample bytes are not read while loading
 * but taken from the tree when Content is called.
 */
#include "services/server/internal/service/generation/voicepreview/store.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/assetcatalog/content_type.h"

namespace pluvo::service::generation::voicepreview {

using domain::generationrecords::GenerationVoicePreviewAsset;

namespace {

constexpr std::string_view kPreviewDir = "voice-previews/";
constexpr std::string_view kPreviewURLPrefix = "/api/v1/generation/voice-previews/";

struct ManifestEntry {
  std::string route_id;
  std::string voice_id;
  std::string path;
  std::string mime_type;

  using E = ManifestEntry;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("routeId", &E::route_id), json::Field("voiceId", &E::voice_id),
      json::Field("path", &E::path), json::Field("mimeType", &E::mime_type, json::kOmitEmpty));
};

struct Manifest {
  // A manifest without a version cannot pass as version 1, because the default is 0.
  int64_t schema_version = 0;
  std::vector<ManifestEntry> previews;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &Manifest::schema_version),
                      json::Field("previews", &Manifest::previews));
};

// The NUL between the ids keeps pairs apart that would join to the same text: ("ab", "c") and
// ("a", "bc") get different keys. Trimming happens here so that loading and lookups agree on the
// key.
std::string VoicePreviewKey(std::string_view route_id, std::string_view voice_id) {
  std::string key(strings::TrimSpace(route_id));
  key.push_back('\0');
  key.append(strings::TrimSpace(voice_id));
  return key;
}

// A relative slash-separated path that stays below the manifest's directory.
bool IsValidEntryPath(std::string_view path) {
  // The loop then refuses inner empty elements such as "a//b" and dot elements such as
  // "a/../b.WAV", even where the path would resolve to a place inside the directory.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (const std::string& element : strings::Split(path, "/")) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

// Checks one entry and returns its asset with the sample's full name in the tree: "a/one.mp3"
// becomes "voice-previews/a/one.mp3". All fields are trimmed first, so a field of spaces counts as
// missing.
Result<std::pair<GenerationVoicePreviewAsset, std::string>> LoadEntry(const FileTree& files,
                                                                      const ManifestEntry& entry) {
  const std::string route_id = strings::TrimSpaceCopy(entry.route_id);
  const std::string voice_id = strings::TrimSpaceCopy(entry.voice_id);
  const std::string path = strings::TrimSpaceCopy(entry.path);
  if (route_id.empty()) return Error("missing routeId");
  if (voice_id.empty()) return Error("missing voiceId");
  if (path.empty()) return Error("missing path");
  if (!IsValidEntryPath(path)) return Errorf("invalid path %q", path);
  const std::string file = std::string(kPreviewDir) + path;
  // Finds a missing sample at load time, so a bad entry shows up before anyone asks for its
  // content.
  Result<FileKind> kind = files.Stat(file);
  if (!kind.ok()) return Errorf("stat %q: %w", file, kind.error());
  if (*kind == FileKind::kDirectory) return Errorf("path %q is a directory", path);
  std::string mime_type = strings::TrimSpaceCopy(entry.mime_type);
  // A type given in the manifest wins over the extension.
  if (mime_type.empty()) mime_type = VoicePreviewMIMEType(path);
  GenerationVoicePreviewAsset asset{.route_id = route_id,
                                    .voice_id = voice_id,
                                    .url = VoicePreviewURL(route_id, voice_id),
                                    .mime_type = std::move(mime_type)};
  return std::make_pair(std::move(asset), file);
}

}  // namespace

// Escaping turns a slash inside an id into %2F, so the URL keeps exactly two segments after the
// prefix. The ids are not trimmed here; LoadEntry passes them trimmed.
std::string VoicePreviewURL(std::string_view route_id, std::string_view voice_id) {
  return std::string(kPreviewURLPrefix) + EscapePathSegment(route_id) + "/" +
         EscapePathSegment(voice_id);
}

std::string VoicePreviewMIMEType(std::string_view path) {
  // The directory part is cut off before the dot is searched, or "dir.v/file" would seem to have
  // the extension ".v/file".
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = strings::ToLowerASCII(name.substr(dot));
  // These types are fixed here and take precedence over the general table, which is asked for
  // other extensions such as ".flac".
  static constexpr std::pair<std::string_view, std::string_view> kAudio[] = {
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},  {".webm", "audio/webm"},
  };
  for (const auto& [known, type] : kAudio) {
    if (ext == known) return std::string(type);
  }
  std::string type = assetcatalog::TypeByExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

Store::Store(std::shared_ptr<const FileTree> files) : files_(std::move(files)) {
  // With a null tree the error stays empty and so does the index, so lookups find nothing and
  // Content never reaches files_.
  if (files_ != nullptr) err_ = Load();
}

Error Store::Load() {
  Result<std::string_view> text = files_->Read(kManifestPath);
  if (!text.ok()) {
    // Only a manifest that does not exist means "no samples". A sample file missing from the tree
    // is wrapped by the entry loop below and fails the load.
    if (Is(text.error(), ErrFileNotExist())) return Error();
    return Errorf("reading voice preview manifest: %w", text.error());
  }
  Manifest manifest;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;  // a newer manifest may say more
  if (Error err = json::UnmarshalComplete(*text, &manifest, options)) {
    return Errorf("parsing voice preview manifest: %w", err);
  }
  if (manifest.schema_version != 1) {
    return Errorf("unsupported voice preview manifest schema version %d", manifest.schema_version);
  }
  // Filled as locals and moved into the members after the last check, so a failing entry leaves
  // the store with no samples rather than some.
  std::vector<GenerationVoicePreviewAsset> assets;
  std::map<std::string, Entry, std::less<>> by_key;
  for (size_t i = 0; i < manifest.previews.size(); ++i) {
    auto loaded = LoadEntry(*files_, manifest.previews[i]);
    // The index counts from 0, so the second entry is reported as "entry 1".
    if (!loaded.ok()) return Errorf("voice preview manifest entry %d: %w", i, loaded.error());
    auto [asset, path] = std::move(loaded).value();
    // A repeated key: the later entry answers lookups, both stay listed.
    by_key[VoicePreviewKey(asset.route_id, asset.voice_id)] = Entry{asset, std::move(path)};
    // The asset is moved only now because the index entry above needed a copy of it.
    assets.push_back(std::move(asset));
  }
  // Being stable, the sort leaves entries with the same ids in manifest order.
  std::stable_sort(assets.begin(), assets.end(),
                   [](const GenerationVoicePreviewAsset& a, const GenerationVoicePreviewAsset& b) {
                     return std::tie(a.route_id, a.voice_id) < std::tie(b.route_id, b.voice_id);
                   });
  assets_ = std::move(assets);
  by_key_ = std::move(by_key);
  return Error();
}

Result<std::vector<GenerationVoicePreviewAsset>> Store::List() const {
  PLUVO_TRY(err_);
  return assets_;
}

Result<std::optional<GenerationVoicePreviewAsset>> Store::Asset(std::string_view route_id,
                                                                std::string_view voice_id) const {
  PLUVO_TRY(err_);
  auto it = by_key_.find(VoicePreviewKey(route_id, voice_id));
  if (it == by_key_.end()) return std::optional<GenerationVoicePreviewAsset>();
  return std::optional<GenerationVoicePreviewAsset>(it->second.asset);
}

Result<std::optional<VoicePreviewContent>> Store::Content(std::string_view route_id,
                                                          std::string_view voice_id) const {
  PLUVO_TRY(err_);
  auto it = by_key_.find(VoicePreviewKey(route_id, voice_id));
  if (it == by_key_.end()) return std::optional<VoicePreviewContent>();
  // The bytes are a view into the tree, which files_ keeps alive, so they are not copied for each
  // request.
  Result<std::string_view> bytes = files_->Read(it->second.path);
  if (!bytes.ok()) return Errorf("reading voice preview %q: %w", it->second.path, bytes.error());
  return std::optional<VoicePreviewContent>(VoicePreviewContent{it->second.asset, *bytes});
}

}  // namespace pluvo::service::generation::voicepreview
