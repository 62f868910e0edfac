/*
 * Checks how storyboard documents are cut into sections and how the resource view joins those
 * sections with selected videos and video counts. The first group of tests calls the section
 * functions directly with literal markdown. The second runs ListStoryboardVideoResources on a view
 * built from an in-memory document list and two callbacks, which hand out the fixture's data and
 * record the project they were asked for. A test therefore fills the fixture first, then lists,
 * then looks at the reels and the recorded calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/storyboard/storyboard_sections.h"
#include "services/server/internal/service/generation/storyboard/storyboard_video_resources.h"

namespace pluvo::service::generation::storyboard {
namespace {

using documentrecords::WorkspaceDocument;
using domain::generationrecords::SelectedGenerationAssetRecord;
using domain::generationrecords::SelectedGenerationAssetsResponse;
using domain::generationrecords::StoryboardVideoReel;
using repository::generationstore::GenerationSectionAssetCount;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Block ids of sections without a comment, from the hash of "<doc>|2|<occurrence>|<text>".
constexpr std::string_view kHeroFirst = "section-64a8u";   // d1|2|1|Hero
constexpr std::string_view kHeroSecond = "section-n5wn1";  // d1|2|2|Hero

std::vector<std::string> BlockIDs(const std::vector<StoryboardVideoSection>& sections) {
  std::vector<std::string> ids;
  for (const StoryboardVideoSection& s : sections) ids.push_back(s.block_id);
  return ids;
}

// The raw headings differ while their cleaned texts match, so they count as first and second
// "Hero" and hash to different ids.
TEST(StoryboardSectionsTest, HeadingsDifferingOnlyByBoldMarkersAreTwoOccurrences) {
  auto sections = StoryboardVideoSections("d1", "## **Hero**\nrides\n\n## Hero\nfalls\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "Hero");
  EXPECT_EQ(sections[1].title, "Hero");
  EXPECT_EQ(sections[0].heading_occurrence, 1);
  EXPECT_EQ(sections[1].heading_occurrence, 2);
  EXPECT_THAT(BlockIDs(sections), ElementsAre(kHeroFirst, kHeroSecond));
  // The title is cleaned but the markdown keeps its bold markers, and the blank line before the
  // next heading is trimmed away.
  EXPECT_EQ(sections[0].markdown, "## **Hero**\nrides");
}

// The first three cases take the id from the comment. In the last two, an id of another form or a
// line in between sends the section back to the hashed id.
TEST(StoryboardSectionsTest, BlockIDFromSectionComment) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"section form", "<!-- section-id: section_abc -->\n## Hero\nx", "section_abc"},
      {"blank lines between", "<!-- section-id: section_abc -->\n\n  \n## Hero\nx", "section_abc"},
      {"indented comment", "   <!--section-id:section_a-b_c-->\n## Hero\nx", "section_a-b_c"},
      {"other id form", "<!-- section-id: abc -->\n## Hero\nx", std::string(kHeroFirst)},
      {"text between", "<!-- section-id: section_abc -->\nnote\n## Hero\nx",
       std::string(kHeroFirst)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(BlockIDs(StoryboardVideoSections("d1", c.content)), ElementsAre(c.want));
  }
}

// The splitter reports both sections under one id; putting them together is left to the resource
// view, which a later test covers.
TEST(StoryboardSectionsTest, RepeatedSectionCommentIsKeptOnBothSections) {
  auto sections = StoryboardVideoSections(
      "d1", "<!-- section-id: section_a -->\n## One\nx\n<!-- section-id: section_a -->\n## Two\ny");
  EXPECT_THAT(BlockIDs(sections), ElementsAre("section_a", "section_a"));
  // The comment of the next heading stays in the section's markdown.
  EXPECT_EQ(sections[0].markdown, "## One\nx\n<!-- section-id: section_a -->");
}

// A runs over its level-three heading and stops at "# Part". The text under "# Part" belongs to no
// section, since a level-one heading ends a section and opens none.
TEST(StoryboardSectionsTest, SectionBoundaries) {
  auto sections = StoryboardVideoSections(
      "d1", "intro\n## A\na1\n### Detail\nd1\n# Part\np\n## B\nb1\n#### Deep\n## **`  `**\nend");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].markdown, "## A\na1\n### Detail\nd1");
  // A heading that cleans to nothing is text of the section before it.
  EXPECT_EQ(sections[1].markdown, "## B\nb1\n#### Deep\n## **`  `**\nend");
}

// The third and fourth cases are the narrow ones: a closing line at the very end has no line break
// after it, and in the empty block the one line break is already used up by the opening line.
TEST(StoryboardSectionsTest, FrontmatterIsDroppedOnlyWhenClosed) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"closed block", "---\ntitle: x\n---\n## A", "## A"},
      {"byte-order mark", "\xEF\xBB\xBF---\na: 1\n---\nbody", "body"},
      {"never closed", "---\ntitle: x\n---", "---\ntitle: x\n---"},
      {"empty block", "---\n---\nbody", "---\n---\nbody"},
      {"no block", "body\n---\nmore\n---\n", "body\n---\nmore\n---\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripStoryboardFrontmatter(c.content), c.want);
  }
  // Headings inside an unclosed block are content.
  EXPECT_EQ(StoryboardVideoSections("d1", "---\n## Inside\n---").size(), 1u);
  // One more line after the block closes it, so the heading that counted as content a moment ago
  // now vanishes with the frontmatter.
  auto after = StoryboardVideoSections("d1", "---\n## Inside\n---\n## After");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].title, "After");
}

// The wanted texts are given in the order prompt, plain text, body. The prompt keeps double blanks
// and markers, while the plain text folds them. In the last case the link has a blank target, so
// it appears in all three.
TEST(StoryboardSectionsTest, SectionTexts) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string title;
    StoryboardSectionTexts want;
  };
  const Case cases[] = {
      {"heading only", "## **Hero**", "Hero", {"## **Hero**", "Hero", ""}},
      {"media and placeholder lines left out",
       "## Hero\n[章节视频：第一镜](<https://v.example/a b.mp4>)\n  <!-- PLACEHOLDER -->\n"
       "A **bold**  `step`.\n\n[章节视频:x](/api/v1/media-assets/a/content)",
       "Hero",
       {"## Hero\nA **bold**  `step`.", "Hero\n\nA bold step.", "A **bold**  `step`."}},
      {"section comments dropped, other links kept",
       "## Hero\n<!-- section-id: section_x -->\n[其他：y](https://e.example)\n### Sub",
       "Hero",
       {"## Hero\n[其他：y](https://e.example)\n### Sub",
        "Hero\n\n[其他：y](https://e.example)\n\nSub", "[其他：y](https://e.example)\n### Sub"}},
      {"video label without URL is text",
       "## Hero\n[章节视频：t](<  >)",
       "Hero",
       {"## Hero\n[章节视频：t](<  >)", "Hero\n\n[章节视频：t](< >)", "[章节视频：t](<  >)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Markdown and title are passed separately, so the cases need no document around them.
    StoryboardSectionTexts got = StoryboardSectionTextsOf(c.markdown, c.title);
    EXPECT_EQ(got.prompt, c.want.prompt);
    EXPECT_EQ(got.plain_text, c.want.plain_text);
    EXPECT_EQ(got.prompt_body, c.want.prompt_body);
  }
}

// Documents that the listing reads, and what it passed to the collaborators.
class ListedDocuments : public inputs::DocumentSource, public WorkspaceDocumentLister {
 public:
  // The interface demands this method, but the listing is not meant to use it; a call would
  // surface as an error.
  Result<WorkspaceDocument> RequireWorkspaceDocument(const Context&, std::string_view,
                                                     std::string_view) override {
    return Errorf("not used");
  }
  Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context&, std::string_view project_id) override {
    // Recorded before the failure check, so a failing call is counted as well.
    listed_projects.emplace_back(project_id);
    // A default Error tests false, so the listing succeeds until a test sets this.
    if (fail) return fail;
    documentrecords::WorkspaceDocumentsResponse response;
    response.documents = documents;
    return response;
  }

  std::vector<WorkspaceDocument> documents;
  std::vector<std::string> listed_projects;
  Error fail;
};

// Holds the data that the view reads. The tests change these fields freely because each call of
// View() builds a new view over them.
class StoryboardResourcesTest : public ::testing::Test {
 protected:
  StoryboardVideoResources View() {
    // The callbacks capture this and read the fields when they are called, so the view must not
    // outlive the fixture.
    return StoryboardVideoResources(
        documents_,
        [this](const Context&,
               std::string_view project) -> Result<SelectedGenerationAssetsResponse> {
          selection_projects_.emplace_back(project);
          if (selections_fail_) return selections_fail_;
          return SelectedGenerationAssetsResponse{selections_};
        },
        [this](const Context&, std::string_view project,
               std::string_view kind) -> Result<std::vector<GenerationSectionAssetCount>> {
          // Project and kind are joined into one text, which lets one assertion check both:
          // "p1/video".
          count_calls_.push_back(std::string(project) + "/" + std::string(kind));
          return counts_;
        });
  }

  // The title is made from the id, so a test can tell which document a group came from. The
  // category is passed through as given, blanks included.
  void AddDocument(std::string id, std::string category, std::string content) {
    documents_->documents.push_back(
        {.id = id, .title = "Title " + id, .content = std::move(content), .category = category});
  }

  // A selection with the kind and resource type that a reel accepts. Tests then spoil one field at
  // a time, or pass an empty document to leave it open.
  static SelectedGenerationAssetRecord Video(std::string id, std::string document,
                                             std::string resource, std::string url) {
    SelectedGenerationAssetRecord s;
    s.id = std::move(id);
    s.kind = "video";
    s.resource_type = "storyboard";
    s.source_document_id = std::move(document);
    s.resource_id = std::move(resource);
    s.url = std::move(url);
    return s;
  }

  // Flattens the groups into one list in their order, so an index counts across documents: with
  // two reels in the first, index 2 is the first reel of the second.
  std::vector<StoryboardVideoReel> Reels(std::string_view project = "p1") {
    auto response = View().ListStoryboardVideoResources(ctx_, project);
    PLUVO_EXPECT_OK(response);
    std::vector<StoryboardVideoReel> reels;
    // A failure is already reported by the line above; the empty list makes the caller's size
    // check stop the test.
    if (!response.ok()) return reels;
    for (auto& group : response->groups) {
      for (auto& reel : group.reels) reels.push_back(reel);
    }
    return reels;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ListedDocuments> documents_ = std::make_shared<ListedDocuments>();
  std::vector<SelectedGenerationAssetRecord> selections_;
  std::vector<GenerationSectionAssetCount> counts_;
  std::vector<std::string> selection_projects_;
  std::vector<std::string> count_calls_;
  Error selections_fail_;
};

// The category is matched without regard to blanks and case, so " Storyboard " counts and "script"
// does not. A storyboard without sections still gets its group, with no reels in it.
TEST_F(StoryboardResourcesTest, GroupsOnlyStoryboardDocumentsInListedOrder) {
  AddDocument("d2", " Storyboard ", "## Hero\nrides");
  AddDocument("s1", "script", "## Hero\nrides");
  AddDocument("d1", "storyboard", "no sections");
  // The blanks around the project id must be gone in the answer and in what the three
  // collaborators receive.
  auto response = View().ListStoryboardVideoResources(ctx_, "  p1 ");
  PLUVO_ASSERT_OK(response);
  EXPECT_EQ(response->project_id, "p1");
  ASSERT_EQ(response->groups.size(), 2u);
  EXPECT_EQ(response->groups[0].document_id, "d2");
  EXPECT_EQ(response->groups[0].document_title, "Title d2");
  EXPECT_THAT(response->groups[1].reels, IsEmpty());
  EXPECT_THAT(documents_->listed_projects, ElementsAre("p1"));
  EXPECT_THAT(selection_projects_, ElementsAre("p1"));
  EXPECT_THAT(count_calls_, ElementsAre("p1/video"));

  // at() throws on an empty list, so a missing reel fails the test instead of reading past the
  // end.
  const StoryboardVideoReel& reel = response->groups[0].reels.at(0);
  EXPECT_EQ(reel.block_id, reel.section_id);
  // The document id is part of the reel's id because the same section id can occur in two
  // documents.
  EXPECT_EQ(reel.id, "d2:" + reel.block_id);
  EXPECT_EQ(reel.heading_level, 2);
  EXPECT_EQ(reel.prompt, "## Hero\nrides");
  EXPECT_EQ(reel.plain_text, "Hero\n\nrides");
  EXPECT_TRUE(reel.can_generate);
  EXPECT_THAT(reel.videos, IsEmpty());
}

// Nine selections are offered and three find a reel. The others fall out for kind, resource type,
// a repeated source, an ambiguous section, an empty source or a document that is not listed.
TEST_F(StoryboardResourcesTest, SelectedVideosJoinTheirReels) {
  AddDocument(
      "d1", "storyboard",
      "<!-- section-id: section_a -->\n## Hero\nx\n<!-- section-id: section_b -->\n## Villain");
  AddDocument("d2", "storyboard", "<!-- section-id: section_b -->\n## Villain again\ny");
  // Blanks are put around the texts on purpose; the expectations below have them trimmed.
  SelectedGenerationAssetRecord titled = Video("s1", "d1", "section_a", " /api/v1/x/content ");
  titled.resource_title = " Opening ";
  titled.title = " Take 1 ";
  titled.width = 640;
  // No document is named, but "section_a" occurs once in the listing, so the reel is still clear.
  SelectedGenerationAssetRecord inline_data = Video("s2", "", "section_a", "");
  inline_data.base64 = " AAAA ";
  SelectedGenerationAssetRecord posted = Video("s3", "d1", "section_a", "https://v.example/p");
  posted.poster_url = " https://v.example/p.jpg ";
  // Has a good source and a good target; the kind alone keeps it out.
  SelectedGenerationAssetRecord image = Video("s4", "d1", "section_a", "https://v.example/i");
  image.kind = "image";
  SelectedGenerationAssetRecord character = Video("s5", "d1", "section_a", "https://v.example/c");
  character.resource_type = "character";
  selections_ = {titled,
                 inline_data,
                 posted,
                 image,
                 character,
                 Video("s6", "d1", "section_a", "/api/v1/x/content"),  // same source as s1
                 Video("s7", "", "section_b", "https://v.example/ambiguous"),
                 Video("s8", "d1", "section_a", ""),
                 Video("s9", "d9", "section_a", "https://v.example/other-document")};

  std::vector<StoryboardVideoReel> reels = Reels();
  // Two reels come from "d1" and one from "d2", whose section carries the same comment as the
  // second.
  ASSERT_EQ(reels.size(), 3u);
  ASSERT_EQ(reels[0].videos.size(), 3u);
  const auto& first = reels[0].videos[0];
  EXPECT_EQ(first.id, "selected:s1");
  EXPECT_EQ(first.src, "/api/v1/x/content");
  // No poster was given, so it is derived from the source: the ending "/content" becomes
  // "/poster".
  EXPECT_EQ(first.poster_url, "/api/v1/x/poster");
  EXPECT_EQ(first.section_title, "Opening");
  EXPECT_EQ(first.title, "Take 1");
  EXPECT_EQ(first.source_label, "已选成片");
  EXPECT_EQ(first.width, 640);
  const auto& data = reels[0].videos[1];
  // Without a URL the inline content is turned into a data URL, and its surrounding blanks are
  // dropped first.
  EXPECT_EQ(data.src, "data:video/mp4;base64,AAAA");
  // A data URL has no route to derive a poster from, so the field stays empty.
  EXPECT_EQ(data.poster_url, "");
  // Neither title was set on this selection, so both fall back to the reel's heading.
  EXPECT_EQ(data.section_title, "Hero");
  EXPECT_EQ(data.title, "Hero");
  // A poster given with the selection is used, trimmed, in place of a derived one.
  EXPECT_EQ(reels[0].videos[2].poster_url, "https://v.example/p.jpg");
  // section_b is in two documents, so s7 without a document names neither.
  EXPECT_THAT(reels[1].videos, IsEmpty());
  EXPECT_THAT(reels[2].videos, IsEmpty());
}

// The two sections with one comment are not neighbours; "Middle" stands between them and remains a
// reel of its own.
TEST_F(StoryboardResourcesTest, ReelsWithOneSectionCommentMerge) {
  AddDocument("d1", "storyboard",
              "<!-- section-id: section_a -->\n## First\nthe text\n"
              "## Middle\nm\n"
              "<!-- section-id: section_a -->\n## Second\n[章节视频：v](https://v.example/m)");
  selections_ = {Video("s1", "d1", "section_a", "https://v.example/1")};
  // After trimming, the first two rows name the same reel, and the result is 5, not the sum of 7.
  // The row without a document, with 9, is not applied.
  counts_ = {{"d1", "section_a", 2}, {" d1 ", " section_a ", 5}, {"", "section_a", 9}};

  std::vector<StoryboardVideoReel> reels = Reels();
  ASSERT_EQ(reels.size(), 2u);
  const StoryboardVideoReel& merged = reels[0];
  // The title comes from the later section even though the texts come from the earlier one.
  EXPECT_EQ(merged.title, "Second");
  EXPECT_EQ(merged.id, "d1:section_a");
  // The later section has no text of its own, so the earlier one's texts stay.
  EXPECT_EQ(merged.markdown, "## First\nthe text");
  EXPECT_EQ(merged.prompt, "## First\nthe text");
  EXPECT_EQ(merged.generated_video_count, 5);
  // One selection gives one video, although two sections carried the id it names.
  ASSERT_EQ(merged.videos.size(), 1u);
  EXPECT_EQ(merged.videos[0].id, "selected:s1");
  // The merged reel keeps the place of its first section, so "Middle" comes second.
  EXPECT_EQ(reels[1].title, "Middle");
  EXPECT_EQ(reels[1].generated_video_count, 0);
}

// Here the later section has a body of its own, so its texts replace those of the first.
TEST_F(StoryboardResourcesTest, MergedReelWithItsOwnTextKeepsIt) {
  AddDocument("d1", "storyboard",
              "<!-- section-id: section_a -->\n## First\none\n"
              "<!-- section-id: section_a -->\n## Second\ntwo");
  AddDocument("d2", "storyboard", "## Other\nthree");
  // A selection by document names the later of two reels with one id.
  selections_ = {Video("s1", "d1", "section_a", "https://v.example/1"),
                 Video("s2", "d1", "section_a", "https://v.example/2")};
  std::vector<StoryboardVideoReel> reels = Reels();
  // The merged reel of "d1" and the one reel of "d2" make two.
  ASSERT_EQ(reels.size(), 2u);
  EXPECT_EQ(reels[0].prompt, "## Second\ntwo");
  // Both selections land on the merged reel, in the order they were listed.
  ASSERT_EQ(reels[0].videos.size(), 2u);
  EXPECT_EQ(reels[0].videos[1].id, "selected:s2");
}

// The counterpart of the ambiguous case above: with one reel under that id in the whole listing, a
// selection without a document is joined to it. The blanks in the section id are ignored.
TEST_F(StoryboardResourcesTest, SelectionWithoutDocumentNeedsOneReel) {
  AddDocument("d1", "storyboard", "<!-- section-id: section_a -->\n## Hero\nx");
  selections_ = {Video("s1", "", " section_a ", "https://v.example/1")};
  std::vector<StoryboardVideoReel> reels = Reels();
  ASSERT_EQ(reels.size(), 1u);
  ASSERT_EQ(reels[0].videos.size(), 1u);
  EXPECT_EQ(reels[0].videos[0].src, "https://v.example/1");
}

TEST_F(StoryboardResourcesTest, Failures) {
  // An id of just dashes and blanks is treated like a missing one.
  EXPECT_EQ(View().ListStoryboardVideoResources(ctx_, " -- ").error().Message(),
            "project id is required");

  // The two callbacks are null as well, yet the message speaks of the documents, so these are
  // checked first.
  StoryboardVideoResources without_listing(std::shared_ptr<inputs::DocumentSource>(), nullptr,
                                           nullptr);
  EXPECT_EQ(without_listing.ListStoryboardVideoResources(ctx_, "p1").error().Message(),
            "workspace document resolver is not configured");

  // The collaborator's own message comes back unchanged.
  documents_->fail = Errorf("documents down");
  EXPECT_EQ(View().ListStoryboardVideoResources(ctx_, "p1").error().Message(), "documents down");
  // Clearing the first failure lets the listing get as far as the selections, whose error is then
  // the one returned.
  documents_->fail = Error();
  selections_fail_ = Errorf("selections down");
  EXPECT_EQ(View().ListStoryboardVideoResources(ctx_, "p1").error().Message(), "selections down");
}

}  // namespace
}  // namespace pluvo::service::generation::storyboard
