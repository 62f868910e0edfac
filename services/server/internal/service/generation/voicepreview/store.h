// The packaged voice samples: "voice-previews/manifest.json" (schema version 1) maps
// (route id, voice id) to a sample file below "voice-previews/". The store loads the
// manifest once and never changes; a manifest problem is kept as the store's error, which
// every call answers, so the server starts without samples instead of failing.
//
//   Store store(PackagedVoicePreviews());
//   PLUVO_ASSIGN_OR_RETURN(auto sample, store.Content("route", "Calm Narrator (Female)"));
//   if (sample.has_value()) serve(sample->asset.mime_type, sample->bytes);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"
#include "services/server/internal/service/generation/voicepreview/file_tree.h"

namespace pluvo::service::generation::voicepreview {

inline constexpr std::string_view kManifestPath = "voice-previews/manifest.json";

struct VoicePreviewContent {
  domain::generationrecords::GenerationVoicePreviewAsset asset;
  std::string_view bytes;  // valid as long as the store
};

// "/api/v1/generation/voice-previews/<route id>/<voice id>", each id escaped as one path
// segment.
[[nodiscard]] std::string VoicePreviewURL(std::string_view route_id, std::string_view voice_id);
// The type of a sample by its extension, ignoring case.
[[nodiscard]] std::string VoicePreviewMIMEType(std::string_view path);

class Store {
 public:
  // Loads the manifest of files (which may be null: no samples).
  explicit Store(std::shared_ptr<const FileTree> files);

  // Every sample, by route id and then voice id.
  [[nodiscard]] Result<std::vector<domain::generationrecords::GenerationVoicePreviewAsset>> List()
      const;
  [[nodiscard]] Result<std::optional<domain::generationrecords::GenerationVoicePreviewAsset>> Asset(
      std::string_view route_id, std::string_view voice_id) const;
  [[nodiscard]] Result<std::optional<VoicePreviewContent>> Content(std::string_view route_id,
                                                                   std::string_view voice_id) const;
  // The load error, if any.
  const Error& err() const { return err_; }

 private:
  struct Entry {
    domain::generationrecords::GenerationVoicePreviewAsset asset;
    std::string path;  // in the tree
  };
  Error Load();

  std::shared_ptr<const FileTree> files_;
  std::vector<domain::generationrecords::GenerationVoicePreviewAsset> assets_;
  std::map<std::string, Entry, std::less<>> by_key_;
  Error err_;
};

}  // namespace pluvo::service::generation::voicepreview
