// The provider prompt: numbered reference slots, mention links and "@" names rewritten into
// their tokens, and labels of bound references.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/inputs/memory_documents.h"
#include "services/server/internal/service/generation/inputs/reference_test_doubles.h"

namespace pluvo::service::generation::inputs {
namespace {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationReferenceBinding;

// The fixture holds one project, "p1", with image, video and audio media plus a text asset that
// must not get a slot. "cat2" has the kind "Image" and the bare filename "cat", so it checks that
// kinds are lowercased and shares the name "cat" with cat.png.
class MentionPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_->Put({.id = "cat", .kind = "image", .filename = "cat.png"});
    media_->Put({.id = "cat2", .kind = "Image", .filename = "cat"});
    media_->Put({.id = "clip", .kind = "video", .filename = "run.mp4"});
    media_->Put({.id = "voice", .kind = "audio", .filename = "line.mp3"});
    media_->Put({.id = "doc", .kind = "text", .filename = "notes.txt"});
    // The Hero section shows two images, one through a media route and one by plain URL, so a test
    // can decide which of them has a slot; the Empty section shows none.
    documents_->Put("p1", {.id = "d1",
                           .content = "## Hero\n![h1](/api/v1/media-assets/cat/content)\n"
                                      "![h2](https://x/hero2.png)\n## Empty\nno image"});
  }

  // The request is taken by value, so setting the project here leaves the caller's copy as it was.
  std::string Prompt(std::string_view kind, GenerationMessageRequest request) {
    request.project_id = "p1";
    return resolver_.ProviderPrompt(Context(), kind, request);
  }

  // resolver_ is built from this pointer and the next, so both must stay declared before it:
  // members are initialised in declaration order.
  std::shared_ptr<testing::FakeMediaLibrary> media_ = std::make_shared<testing::FakeMediaLibrary>();
  std::shared_ptr<MemoryDocuments> documents_ = std::make_shared<MemoryDocuments>();
  ContextResolver resolver_{documents_, media_, nullptr};
};

TEST_F(MentionPromptTest, SlotsAreNumberedPerKindInSlotOrder) {
  struct Case {
    const char* name;
    // Carries the references; the loop below fills in the prompt.
    GenerationMessageRequest request;
    const char* kind;
    const char* prompt;
    const char* want;
  };
  // In the first case a.png is image 1, b.MP4 video 1, the data URL image 2 without any name, cat
  // image 3 and clip video 2. In the third, both slots answer to "cat", but "@cat.png" is replaced
  // first as the longer name and gives image 2.
  const Case cases[] = {
      {"three images and a video",
       {.reference_urls = {"https://x/a.png", "https://x/b.MP4", "data:image/png;base64,AA"},
        .reference_asset_ids = {"cat", "clip"}},
       "video",
       "@a.png @a then @b @cat.png @run",
       "@图片1 @图片1 then @视频1 @图片3 @视频2"},
      {"unknown and non-media assets leave no gap",
       {.reference_asset_ids = {"missing", "doc", "cat", "voice"}},
       "image",
       "@cat and @line.mp3",
       "@图片1 and @音频1"},
      {"the longer name wins",
       {.reference_asset_ids = {"cat2", "cat"}},
       "image",
       "@cat.png",
       "@图片2"},
      {"ordered items",
       {.reference_items = {{.asset_id = "clip"}, {.url = "https://x/z.png"}, {.asset_id = "cat"}}},
       "video",
       "@z @run @cat",
       "@图片1 @视频1 @图片2"},
      {"audio routes keep the prompt",
       {.reference_asset_ids = {"cat"}},
       "audio",
       "@cat.png",
       "@cat.png"},
      {"text routes keep the prompt",
       {.reference_asset_ids = {"cat"}},
       "text",
       "@[h](mention://d1/section-x) @cat",
       "@[h](mention://d1/section-x) @cat"},
      {"no slots", {}, "image", "@cat.png", "@cat.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationMessageRequest request = c.request;
    request.prompt = c.prompt;
    EXPECT_EQ(Prompt(c.kind, request), c.want);
  }
}

TEST_F(MentionPromptTest, MentionLinksBecomeTokens) {
  const std::string hero = CreateGenerationDocumentSectionBlockID("d1", 1, "Hero");
  const std::string empty = CreateGenerationDocumentSectionBlockID("d1", 1, "Empty");
  GenerationMessageRequest request{.reference_urls = {"https://x/hero2.png"},
                                   .reference_asset_ids = {"cat"}};
  // The escaped bracket checks that a label may contain "]" without ending the link.
  request.prompt = "Draw @[Hero \\] one](mention://d1/" + hero +
                   ") with @[the cat](asset://cat), " +
                   "later @the cat again; @[Empty](mention://d1/" + empty + ") stays";
  // The section stands for its first image with a slot; the asset link for its asset, and its
  // label becomes a name of that slot.
  EXPECT_EQ(
      Prompt("image", request),
      "Draw @图片2 with @图片2, later @图片2 again; @[Empty](mention://d1/" + empty + ") stays");
}

// The link's subject is "Li Bai", the label up to the bracket. It is put before "正面" but not
// before "Li Bai侧面", which already starts with it. The third binding has the same URL as the
// second, so its label "again" is dropped.
TEST_F(MentionPromptTest, BoundSlotsCarryTheirLabels) {
  const std::string hero = CreateGenerationDocumentSectionBlockID("d1", 1, "Hero");
  const std::string link = "@[Li Bai（主角）](mention://d1/" + hero + ")";
  GenerationMessageRequest request{.reference_urls = {"https://x/front.png", "https://x/side.png"},
                                   .reference_asset_ids = {"clip"}};
  request.reference_bindings = {
      {.kind = "section",
       .document_id = "d1",
       .block_id = hero,
       .label = "正面",
       .url = "https://x/front.png"},
      {.kind = "section",
       .document_id = "d1",
       .block_id = hero,
       .label = "Li Bai侧面",
       .url = "https://x/side.png"},
      {.kind = "section",
       .document_id = "d1",
       .block_id = hero,
       .label = "again",
       .url = "https://x/side.png"},
  };
  request.prompt = "Show " + link;
  EXPECT_EQ(Prompt("image", request), "Show Li Bai正面 @图片1，Li Bai侧面 @图片2");
  // Here the words before the link already name the subject, so the first image goes without it.
  request.prompt = "Show Li Bai " + link;
  EXPECT_EQ(Prompt("image", request), "Show Li Bai 正面 @图片1，Li Bai侧面 @图片2");

  // Without labels the tokens are joined by blanks; other kinds are tokens alone.
  request.reference_bindings = {
      {.kind = "section", .document_id = "d1", .block_id = hero, .url = "https://x/front.png"},
      {.kind = "section", .document_id = "d1", .block_id = hero, .asset_id = "clip"},
  };
  // The second binding finds the video slot through the key "asset:clip".
  request.prompt = "Show " + link;
  EXPECT_EQ(Prompt("video", request), "Show @图片1 @视频1");
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
