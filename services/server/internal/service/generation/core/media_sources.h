// The media facade and the project reference assets behind the narrow interfaces that
// reference resolution, prompt mentions and inline references read through. Each adapter
// holds a copy of the facade (copies share its state), so bind the facade to an account
// first where accounts apply.
//
//   auto media = MediaReferences(facade.ForAccount(account));
//   inputs::ReferenceResolver resolver(media, ProjectAssetReferences(project_assets), {});
#pragma once

#include <memory>

#include "services/server/internal/service/generation/inputs/inline_references.h"
#include "services/server/internal/service/generation/inputs/reference_sources.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/project_assets.h"

namespace pluvo::service::generation::core {

[[nodiscard]] std::shared_ptr<inputs::ProjectScopedMediaReferenceSource> MediaReferences(
    media::MediaAssets media);

[[nodiscard]] std::shared_ptr<inputs::InlineReferenceStore> MediaInlineReferences(
    media::MediaAssets media);

// Null for null project assets.
[[nodiscard]] std::shared_ptr<inputs::ProjectReferenceSource> ProjectAssetReferences(
    std::shared_ptr<const media::ProjectAssets> assets);

}  // namespace pluvo::service::generation::core
