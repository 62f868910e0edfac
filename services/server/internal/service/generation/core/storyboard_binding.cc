// The storyboard video view as an operation of the service, built afresh on each call over
// the view's documents, its selections and the task store's generated counts, so an account
// sees only its own documents, selections and tasks.
#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/storyboard/storyboard_video_resources.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

Result<dg::StoryboardVideoResourcesResponse> GenerationService::ListStoryboardVideoResources(
    const Context& ctx, std::string_view project_id) const {
  const GenerationService view = ForContext(ctx);
  storyboard::SelectionLister selections =
      [view](const Context&,
             std::string_view project) -> Result<dg::SelectedGenerationAssetsResponse> {
    return view.ListSelectedGenerationAssets(project, {});
  };
  storyboard::SectionCountLister counts = [tasks = view.fields_->generation_tasks](
                                              const Context&, std::string_view project,
                                              std::string_view kind)
      -> Result<std::vector<repository::generationstore::GenerationSectionAssetCount>> {
    if (!tasks) return Errorf("generation task service is nil");
    return tasks->CountGeneratedAssetsBySection(project, kind);
  };
  return storyboard::StoryboardVideoResources(view.fields_->documents, std::move(selections),
                                              std::move(counts))
      .ListStoryboardVideoResources(ctx, project_id);
}

}  // namespace pluvo::service::generation::core
