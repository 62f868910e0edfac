// StoryboardVideoResources: the storyboard video view of a project, built afresh on every
// call. Each storyboard document becomes a group of reels, one per second-level section,
// with the section's prompt and plain text, the videos selected for it and how many videos
// were generated for it; nothing is stored. The generation service builds one per call
// from its document source (for an account, the account's view), its selection listing
// and the task store's section counts.
//
//   StoryboardVideoResources view(documents, list_selections, count_sections);
//   PLUVO_ASSIGN_OR_RETURN(auto response, view.ListStoryboardVideoResources(ctx, "p1"));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/storyboard_bodies.h"
#include "services/server/internal/repository/generationstore/models.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"

namespace pluvo::service::generation::storyboard {

// Offered by a document source that lists a project's documents.
class WorkspaceDocumentLister {
 public:
  virtual ~WorkspaceDocumentLister() = default;
  virtual Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context& ctx, std::string_view project_id) = 0;
};

// Every selection of the project, unfiltered (under an account with their web routes).
using SelectionLister =
    std::function<Result<domain::generationrecords::SelectedGenerationAssetsResponse>(
        const Context& ctx, std::string_view project_id)>;
// The generated assets of a kind per document section of the project.
using SectionCountLister =
    std::function<Result<std::vector<repository::generationstore::GenerationSectionAssetCount>>(
        const Context& ctx, std::string_view project_id, std::string_view kind)>;

class StoryboardVideoResources {
 public:
  // Any collaborator may be missing; the listing then fails.
  StoryboardVideoResources(std::shared_ptr<inputs::DocumentSource> documents,
                           SelectionLister selections, SectionCountLister counts);

  // Fails with "project id is required" for an id that normalises to empty, with
  // "workspace document resolver is not configured" when the document source cannot list
  // documents, and with the error of a listing or count. Content never fails: what does not
  // parse yields fewer reels or videos.
  [[nodiscard]] Result<domain::generationrecords::StoryboardVideoResourcesResponse>
  ListStoryboardVideoResources(const Context& ctx, std::string_view project_id) const;

 private:
  std::shared_ptr<inputs::DocumentSource> documents_;
  SelectionLister selections_;
  SectionCountLister counts_;
};

}  // namespace pluvo::service::generation::storyboard
