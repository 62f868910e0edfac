// Where reference material is read from: the media library and the project reference
// assets, each behind a small interface of what the resolver needs (the application wires
// the media facade and the project asset service), and the voice-preview reader.
//
//   class Library : public ProjectScopedMediaReferenceSource { ... };
//   ReferenceResolver resolver(library, project_assets, voice_previews);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/result.h"

namespace pluvo::service::generation::inputs {

// A media-library asset, as far as references need it.
struct ReferenceMediaAsset {
  std::string id;
  std::string kind;  // "image", "video", "audio", ...
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string url;         // the asset's content route
  std::string source_url;  // where it came from; may be a file path of an older store
  std::string project_id;
  std::string storage_kind;  // "s3" and "oss" hold the content remotely
  std::string file_path;     // the local file, when the library has one
  double duration_seconds = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// A project reference asset record.
struct ReferenceProjectAsset {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string filename;
  int64_t size_bytes = 0;
  std::string url;
  int64_t width = 0;
  int64_t height = 0;
};

template <typename T>
struct FoundAsset {
  T asset;
  bool found = false;
};

// Lookups only, for slots and mentions.
class MediaMetadataSource {
 public:
  virtual ~MediaMetadataSource() = default;
  virtual Result<FoundAsset<ReferenceMediaAsset>> Get(std::string_view asset_id) = 0;
};

class MediaReferenceSource : public MediaMetadataSource {
 public:
  // "data:" + type + ";base64," + the content, read by the library below its own root.
  virtual Result<std::string> DataURIValue(const ReferenceMediaAsset& asset) = 0;
};

// A media source that can also look an asset up as one project sees the library.
class ProjectScopedMediaReferenceSource : public MediaReferenceSource {
 public:
  virtual Result<FoundAsset<ReferenceMediaAsset>> GetForProject(std::string_view project_id,
                                                                std::string_view asset_id) = 0;
};

class ProjectAssetMetadataSource {
 public:
  virtual ~ProjectAssetMetadataSource() = default;
  virtual Result<FoundAsset<ReferenceProjectAsset>> Get(std::string_view project_id,
                                                        std::string_view asset_id) = 0;
};

class ProjectReferenceSource : public ProjectAssetMetadataSource {
 public:
  virtual Result<std::string> DataURIValue(const ReferenceProjectAsset& asset) = 0;
};

struct VoicePreviewAsset {
  std::string route_id;
  std::string voice_id;
  std::string url;
  std::string mime_type;
};

struct VoicePreviewContent {
  VoicePreviewAsset preview;
  std::string bytes;
  bool found = false;
};

// The packaged preview of a route's voice.
using VoicePreviewReader = std::function<Result<VoicePreviewContent>(std::string_view route_id,
                                                                     std::string_view voice_id)>;

}  // namespace pluvo::service::generation::inputs
