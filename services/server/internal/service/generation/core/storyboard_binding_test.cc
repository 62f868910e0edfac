// The storyboard video view reached through the service over a real task store: the reels of
// the listed storyboard documents with the videos selected and imported for their sections,
// another account kept out, and a document source that cannot list documents.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/generation/core/service_test_support.h"
#include "services/server/internal/service/generation/storyboard/storyboard_video_resources.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
using documentrecords::WorkspaceDocument;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Documents of every project, listed in the order given.
class StoryboardDocuments final : public inputs::DocumentSource,
                                  public storyboard::WorkspaceDocumentLister {
 public:
  // Fails for every id, so a reel in the view can only have come from the listing below. The id is
  // quoted in the error text.
  Result<WorkspaceDocument> RequireWorkspaceDocument(const Context&, std::string_view,
                                                     std::string_view document_id) override {
    return Errorf("文档不存在：%s", document_id);
  }
  // Hands back the same documents whichever project asks. The project id is noted first, exactly
  // as it arrived, so a test can tell whether the caller trimmed it.
  Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context&, std::string_view project_id) override {
    listed.emplace_back(project_id);
    documentrecords::WorkspaceDocumentsResponse response;
    response.documents = documents;
    return response;
  }

  // Read at call time: entries pushed after the service was built still show up, since the fixture
  // and the service share one object.
  std::vector<WorkspaceDocument> documents;
  std::vector<std::string> listed;
};

// A document source that only reads single documents.
class SingleDocuments final : public inputs::DocumentSource {
 public:
  // The class leaves out the listing interface on purpose of the refusal test: it satisfies the
  // service's document source but gives the storyboard view nothing to list with.
  Result<WorkspaceDocument> RequireWorkspaceDocument(const Context&, std::string_view,
                                                     std::string_view document_id) override {
    return Errorf("文档不存在：%s", document_id);
  }
};

class StoryboardBindingTest : public testing::GenerationServiceTest {
 protected:
  // The base fixture builds a first service without media or documents; this replaces it, so the
  // media library and the document source must exist before BuildOver runs.
  void SetUp() override {
    GenerationServiceTest::SetUp();
    // A skip or fatal failure in the base only ends the base's own SetUp. Without this check the
    // lines below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    media_ = media::MediaAssets::NewMediaAssetsFromRepository(repo, dir_.path() + "/library",
                                                              dir_.path(), projects, Error());
    BuildOver(documents_);
    AddProject("p1");
    AddAsset("clip1", "p1", "", "ready", "video");
    // The statement has no WHERE clause; clip1 is the one asset added here. The address it gets is
    // the one the test later selects and expects back as the reel's source.
    Exec("UPDATE library_assets SET url = '/api/v1/media-assets/clip1/content'");
    Link("p1", "clip1");
    // Two sections whose titles match once the bold marks are gone. Only the first has a
    // section-id marker, and only the first has a video link line, so marker, title, prompt and
    // numbering can each be checked. The category is padded and capitalised, and must still count
    // as a storyboard.
    documents_->documents.push_back(
        {.id = "d1",
         .title = "Episode 1",
         .content = "<!-- section-id: section_abc -->\n## Shot **one**\nA boat at dawn\n"
                    "[章节视频：成片](<https://example.com/v.mp4>)\n## Shot one\nThe pier",
         .category = " Storyboard "});
    // Has the same kind of heading but another category, so it must yield no group.
    documents_->documents.push_back(
        {.id = "d2", .title = "Notes", .content = "## Shot one\nnot a reel", .category = "note"});
  }

  // Swaps in a new service over the same task store, credentials and admission. The write guard
  // set by the base stays with the replaced service, so guard_ has no effect on this one.
  void BuildOver(std::shared_ptr<inputs::DocumentSource> source) {
    GenerationServiceDependencies deps = Dependencies(media_);
    deps.document_source = std::move(source);
    service_ = std::make_unique<GenerationService>(NewGenerationService(std::move(deps)));
  }

  // Empty until SetUp fills it; Dependencies receives a copy each time a service is built.
  std::optional<media::MediaAssets> media_;
  std::shared_ptr<StoryboardDocuments> documents_ = std::make_shared<StoryboardDocuments>();
};

// Walks one document from import and selection to the finished view, joining the three sources by
// the section id section_abc.
TEST_P(StoryboardBindingTest, ReelsCarryTheSectionsSelectionsAndImportedCounts) {
  // Two imported videos count as generated for the section.
  Result<dg::GenerationTasksResponse> imported =
      service_->ImportGenerationMediaAssets(ctx_, {.kind = "video",
                                                   .project_id = "p1",
                                                   .document_id = "d1",
                                                   .section_id = "section_abc",
                                                   .asset_ids = {"clip1", "clip1"}});
  // The same asset id is passed twice and both entries are kept, which is why the count below is 2
  // with a single clip in the library.
  PLUVO_ASSERT_OK(imported);
  PLUVO_ASSERT_OK(
      service_->UpdateSelectedGenerationAsset(ctx_, "p1",
                                              {.resource_type = "storyboard",
                                               .resource_id = "section_abc",
                                               .kind = "video",
                                               .url = "/api/v1/media-assets/clip1/content",
                                               .source_document_id = "d1"}));

  // The padded project id must be trimmed before it reaches the answer and the document listing;
  // both are compared with the bare id.
  Result<dg::StoryboardVideoResourcesResponse> view =
      service_->ListStoryboardVideoResources(ctx_, " p1 ");
  PLUVO_ASSERT_OK(view);
  EXPECT_EQ(view->project_id, "p1");
  EXPECT_EQ(documents_->listed, std::vector<std::string>{"p1"});
  ASSERT_EQ(view->groups.size(), 1u);
  EXPECT_EQ(view->groups[0].document_id, "d1");
  ASSERT_EQ(view->groups[0].reels.size(), 2u);
  const dg::StoryboardVideoReel& first = view->groups[0].reels[0];
  const dg::StoryboardVideoReel& second = view->groups[0].reels[1];
  // The marker supplies this block id. The second section has no marker and must still get an id
  // of its own, or the two reels would share selections and counts.
  EXPECT_EQ(first.block_id, "section_abc");
  EXPECT_EQ(first.title, "Shot one");
  // Occurrences are counted over titles without markup: "Shot **one**" and "Shot one" are the same
  // title, so they number 1 and 2.
  EXPECT_EQ(first.heading_occurrence, 1);
  EXPECT_EQ(second.title, "Shot one");
  EXPECT_EQ(second.heading_occurrence, 2);
  EXPECT_NE(second.block_id, first.block_id);
  // The prompt keeps the heading with its bold marks, but drops the marker above it and the video
  // link line below it.
  EXPECT_EQ(first.prompt, "## Shot **one**\nA boat at dawn");
  EXPECT_EQ(first.generated_video_count, 2);
  // Selection and count are separate: one selected video against two imported ones.
  ASSERT_EQ(first.videos.size(), 1u);
  EXPECT_EQ(first.videos[0].src, "/api/v1/media-assets/clip1/content");
  EXPECT_EQ(second.generated_video_count, 0);
  EXPECT_TRUE(second.videos.empty());

  // Another account's view does not read this project's selections.
  const Context other = domain::WithAccount(ctx_, "acct-2");
  // The whole view fails with a not-found error for the other account, rather than answering with
  // empty groups.
  Result<dg::StoryboardVideoResourcesResponse> theirs =
      service_->ListStoryboardVideoResources(other, "p1");
  ASSERT_FALSE(theirs.ok());
  EXPECT_TRUE(Is(theirs.error(), sqldb::ErrRecordNotFound())) << theirs.error().Message();
}

// Rebuilds the service over a source without the listing interface; the failure shows up when the
// view is asked for, not when the service is built.
TEST_P(StoryboardBindingTest, ADocumentSourceThatCannotListIsRefused) {
  BuildOver(std::make_shared<SingleDocuments>());
  Result<dg::StoryboardVideoResourcesResponse> view =
      service_->ListStoryboardVideoResources(ctx_, "p1");
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().Message(), "workspace document resolver is not configured");
  // The source still cannot list, yet the blank id is what gets reported: the project id is
  // checked before the document source.
  Result<dg::StoryboardVideoResourcesResponse> blank =
      service_->ListStoryboardVideoResources(ctx_, "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "project id is required");
}

// Each test runs once per database engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, StoryboardBindingTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
