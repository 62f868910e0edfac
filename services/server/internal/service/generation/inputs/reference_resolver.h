// ReferenceResolver: turns a request's reference material (URLs, media asset ids, ordered
// items) into the values a provider receives. URLs of other hosts pass through; this
// server's own asset routes and bare asset ids are looked up in the media library or among
// the project's reference assets, checked for ownership, kind and size, and passed as the
// asset's URL or as a data URI of its content. A stored file path is never passed on.
//
//   ReferenceResolver resolver(media, project_assets, voice_previews);  // each may be null
//   PLUVO_ASSIGN_OR_RETURN(auto values, resolver.Resolve(policy, true, true, true, request));
//   PLUVO_ASSIGN_OR_RETURN(generation::Request ready, resolver.ResolveLocal(ctx, policy, req));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/inputs/reference_sources.h"

namespace pluvo::service::generation::inputs {

// What the chosen route allows of references.
struct ReferenceResolutionPolicy {
  bool accepts_reference_urls = false;
  std::string kind;  // the route's generation kind
  bool allows_audio = false;
  bool allows_video = false;
  bool declared = false;  // the route is declared in the plug-in registry
  // When set, the failure for every asset that is not an image.
  std::string non_image_message;
  // Maximum bytes per asset kind; 0 or absent is no limit.
  std::map<std::string, int64_t> max_bytes;
};

// "参考素材不属于当前生成项目" and "参考素材不能是本地文件路径".
const Error& ErrReferenceOutsideGenerationProject();
const Error& ErrReferenceIsLocalFilePath();

class ReferenceResolver {
 public:
  ReferenceResolver(std::shared_ptr<MediaReferenceSource> media,
                    std::shared_ptr<ProjectReferenceSource> projects,
                    VoicePreviewReader voice_previews = {})
      : media_(std::move(media)),
        projects_(std::move(projects)),
        voice_previews_(std::move(voice_previews)) {}

  // The provider values of the request's references. pass_by_url passes accepted assets as
  // their own URL (else as data URIs); project_scoped keeps media lookups inside the
  // generation project; ordered resolves each URL on its own, in the order given.
  [[nodiscard]] Result<std::vector<std::string>> Resolve(
      const ReferenceResolutionPolicy& policy, bool pass_by_url, bool project_scoped, bool ordered,
      const domain::generationrecords::GenerationMessageRequest& request) const;

  // The execution request with every local asset URL replaced by a data URI of the asset
  // and its metadata filled at the same index; other URLs stay.
  [[nodiscard]] Result<generationengine::Request> ResolveLocal(
      const Context& ctx, const ReferenceResolutionPolicy& policy,
      generationengine::Request request) const;

 private:
  struct Resolved {
    std::vector<std::string> values;
    std::vector<generationengine::ReferenceMetadata> metadata;
  };
  struct Pass {
    bool pass_by_url = false;
    bool project_scoped = false;
    bool collect_metadata = false;
    std::string generation_project;
  };

  // One pass over a set of references: plain values, then project assets, then media.
  Result<Resolved> ResolveValuesWithMetadata(const ReferenceResolutionPolicy& policy,
                                             const Pass& pass, const std::vector<std::string>& urls,
                                             const std::vector<std::string>& asset_ids) const;
  Result<std::vector<std::string>> ResolveOrderedItems(
      const ReferenceResolutionPolicy& policy, bool pass_by_url,
      const domain::generationrecords::GenerationMessageRequest& request) const;
  Error AddProjectAsset(const ReferenceResolutionPolicy& policy, const Pass& pass,
                        const std::string& route_project, const std::string& asset_id,
                        Resolved* out) const;
  Error AddMediaAsset(const ReferenceResolutionPolicy& policy, const Pass& pass,
                      const std::string& asset_id, Resolved* out) const;
  Result<std::string> AudioReferenceValue(const ReferenceMediaAsset& asset) const;
  Result<std::optional<std::string>> VoicePreviewReferenceValue(
      const ReferenceMediaAsset& asset) const;

  std::shared_ptr<MediaReferenceSource> media_;
  std::shared_ptr<ProjectReferenceSource> projects_;
  VoicePreviewReader voice_previews_;
};

}  // namespace pluvo::service::generation::inputs
