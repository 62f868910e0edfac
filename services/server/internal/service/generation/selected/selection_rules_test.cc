// The rules that need no store: the listing filter, the web view of a stored record, which
// asset kinds fit which resources, and how a request is completed from the media library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/generation/selected/selection_fill.h"
#include "services/server/internal/service/generation/selected/selection_query.h"
#include "services/server/internal/service/generation/selected/selection_test_doubles.h"
#include "services/server/internal/service/generation/selected/web_asset_selection.h"

namespace pluvo::service::generation::selected {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Record = domain::generationrecords::SelectedGenerationAssetRecord;
using Request = domain::generationrecords::UpdateSelectedGenerationAssetRequest;

// Reduces records to their ids in order, so a failed match prints short names instead of whole
// records.
std::vector<std::string> RecordIDs(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const Record& r : records) ids.push_back(r.id);
  return ids;
}

TEST(SelectionFilterTest, EachGivenValueMustEqualTheFieldExactly) {
  // The first two records differ, apart from their own ids, only in resource id, and "scene" has
  // "S1" where others have "s1", so a filter that ignored case would return one record too many.
  const std::vector<Record> all = {
      {.id = "c-img",
       .resource_type = "character",
       .resource_id = "s1",
       .kind = "image",
       .source_document_id = "d1"},
      {.id = "c-img-2",
       .resource_type = "character",
       .resource_id = "s2",
       .kind = "image",
       .source_document_id = "d1"},
      {.id = "sb-vid",
       .resource_type = "storyboard",
       .resource_id = "s1",
       .kind = "video",
       .source_document_id = "d2"},
      {.id = "scene",
       .resource_type = "scene",
       .resource_id = "S1",
       .kind = "image",
       .source_document_id = "d2"},
  };
  struct Case {
    std::string name;
    SelectedGenerationAssetQuery query;
    std::vector<std::string> want;
  };
  // "costume" comes with resource id "s1", which two records have, so the empty answer there is
  // due to the type alone.
  const std::vector<Case> cases = {
      {"no filter keeps the stored order", {}, {"c-img", "c-img-2", "sb-vid", "scene"}},
      {"blank values filter nothing",
       {.kind = " ", .resource_type = "\t"},
       {"c-img", "c-img-2", "sb-vid", "scene"}},
      {"kind", {.kind = "video"}, {"sb-vid"}},
      {"resource id is case-sensitive", {.resource_id = "s1"}, {"c-img", "sb-vid"}},
      {"values are trimmed", {.resource_type = " character "}, {"c-img", "c-img-2"}},
      {"document", {.source_document_id = "d2"}, {"sb-vid", "scene"}},
      {"all four",
       {.kind = "image",
        .resource_id = "s1",
        .resource_type = "character",
        .source_document_id = "d1"},
       {"c-img"}},
      {"a type that cannot be selected matches nothing",
       {.resource_id = "s1", .resource_type = "costume"},
       {}},
      {"a type in another case cannot be selected", {.resource_type = "Character"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter takes its records by value, so each case works on a fresh copy of the list; the
    // matcher checks order and count as well as membership.
    EXPECT_THAT(RecordIDs(FilterSelectedGenerationAssets(all, c.query)), ElementsAreArray(c.want));
  }
}

TEST(WebSelectedAssetTest, ShowsCatalogRoutesAndDropsInlineContent) {
  // The slash and the space in the media asset id make its escaping visible, and the stored URL
  // names another id, "lib", so a URL merely passed through would fail the test.
  Record stored{.id = "sel",
                .media_asset_id = "lib/a 1",
                .kind = "image",
                .title = "Hero",
                .url = "/api/v1/media-assets/lib/content",
                .poster_url = "/old/poster",
                .base64 = "AAAA",
                .mime_type = "image/png",
                .download_path = "/workspace/p1/a.png"};
  Record shown = WebSelectedAsset(stored);
  // Built from the media asset id: "/" becomes %2F and the space %20, which keeps the id a single
  // path segment.
  EXPECT_EQ(shown.url, "/api/v1/asset-catalog/assets/lib%2Fa%201/content");
  EXPECT_EQ(shown.poster_url, "/api/v1/asset-catalog/assets/lib%2Fa%201/cover");
  EXPECT_EQ(shown.base64, "");
  EXPECT_EQ(shown.download_path, "");
  EXPECT_EQ(shown.title, "Hero");
  EXPECT_EQ(shown.mime_type, "image/png");
  // The id field itself stays unescaped; only the routes carry the encoded form.
  EXPECT_EQ(shown.media_asset_id, "lib/a 1");
}

TEST(WebSelectedAssetTest, ImagesFitCharactersScenesAndPropsAndVideosFitStoryboards) {
  struct Case {
    const char* kind;
    const char* type;
    bool fits;
  };
  // Unlike the listing filter, this rule does not trim: " character" with a leading space fits
  // nothing. An empty kind does not fit a storyboard either.
  const Case cases[] = {
      {"image", "character", true},   {"image", "scene", true},       {"image", "prop", true},
      {"image", "storyboard", false}, {"video", "storyboard", true},  {"video", "character", false},
      {"audio", "character", false},  {"image", " character", false}, {"", "storyboard", false},
  };
  for (const Case& c : cases) {
    // The pair is streamed into the message because the loop sets no trace to tell the cases
    // apart.
    EXPECT_EQ(AssetKindFitsResource(c.kind, c.type), c.fits) << c.kind << " for " << c.type;
  }
}

// Holds one asset of "p1", one without a project and one of "p2", while the tests fill requests
// for "p1". GoogleTest builds a new fixture for each test, so switched-on read failures and
// recorded imports do not carry over.
class SelectionFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_.Add({.id = "lib-1",
                .kind = "image",
                .filename = "hero.png",
                .mime_type = "image/png",
                .url = "/api/v1/media-assets/lib-1/content",
                .project_id = "p1"});
    // Has no project id, so it matches "p1" through the rule that an empty side matches.
    media_.Add({.id = "shared",
                .kind = "video",
                .filename = "clip.mp4",
                .mime_type = "video/mp4",
                .url = "/api/v1/media-assets/shared/content"});
    // Found by Get but owned by "p2", so it is the project check and not the lookup that turns it
    // away.
    media_.Add({.id = "foreign", .kind = "image", .filename = "x.png", .project_id = "p2"});
  }

  testing::FakeSelectionMedia media_;
};

TEST_F(SelectionFillTest, ALocalMediaRouteFillsTheRequestFromItsAsset) {
  // The relative route and the loopback URL with host and port both resolve to "lib-1", whether
  // they end in content or thumbnail.
  for (const char* url : {"/api/v1/media-assets/lib-1/content",
                          "http://127.0.0.1:7788/api/v1/media-assets/lib-1/thumbnail"}) {
    SCOPED_TRACE(url);
    Request request{.resource_type = "character", .url = url};
    FillSelectionFromMediaAsset(media_, "p1", &request);
    EXPECT_EQ(request.media_asset_id, "lib-1");
    EXPECT_EQ(request.kind, "image");
    EXPECT_EQ(request.title, "hero.png");
    EXPECT_EQ(request.url, url);  // given, so kept
    EXPECT_EQ(request.mime_type, "image/png");
    EXPECT_EQ(request.source_type, "uploaded");
  }
}

TEST_F(SelectionFillTest, OnlyBlankFieldsAreFilled) {
  // The request says "image" while the asset is a video, so an overwritten kind would show.
  Request request{
      .media_asset_id = " shared ", .kind = "image", .title = "Mine", .source_type = "edited"};
  FillSelectionFromMediaAsset(media_, "p1", &request);
  EXPECT_EQ(request.media_asset_id, "shared");
  // Each field is judged by itself: the given kind stays although the blank MIME type below
  // becomes "video/mp4".
  EXPECT_EQ(request.kind, "image");
  EXPECT_EQ(request.title, "Mine");
  EXPECT_EQ(request.url, "/api/v1/media-assets/shared/content");
  EXPECT_EQ(request.mime_type, "video/mp4");
  EXPECT_EQ(request.source_type, "edited");
}

TEST_F(SelectionFillTest, AMissingForeignOrUnreadableAssetLeavesTheRequestAlone) {
  const Request foreign{.media_asset_id = "foreign"};
  const Request missing{.url = "/api/v1/media-assets/gone/content"};
  // The path names the existing asset "lib-1", so only the host keeps this URL from being taken as
  // a local media route.
  const Request other_host{.url = "https://example.com/api/v1/media-assets/lib-1/content"};
  for (const Request& given : {foreign, missing, other_host}) {
    Request request = given;
    FillSelectionFromMediaAsset(media_, "p1", &request);
    // Comparing whole requests catches a stray write to any field, such as the "uploaded" source
    // type.
    EXPECT_EQ(request, given) << given.media_asset_id << given.url;
  }
  // Comes after the loop because from here on Get fails for every id, which would hide the reasons
  // the earlier cases test.
  media_.FailReads(Error("disk gone"));
  // This asset exists and belongs to "p1", so the failed read is the only thing that stops the
  // fill.
  Request request{.media_asset_id = "lib-1"};
  FillSelectionFromMediaAsset(media_, "p1", &request);
  EXPECT_EQ(request, Request{.media_asset_id = "lib-1"});
}

TEST(MediaAssetProjectMatchTest, EmptySidesMatchAndIdsAreCleaned) {
  EXPECT_TRUE(MediaAssetMatchesGenerationProject("", "p1"));
  EXPECT_TRUE(MediaAssetMatchesGenerationProject("p1", ""));
  EXPECT_TRUE(MediaAssetMatchesGenerationProject(" p1 ", "p1"));
  // Only two non-empty ids that differ after cleaning count as a mismatch.
  EXPECT_FALSE(MediaAssetMatchesGenerationProject("p2", "p1"));
}

TEST_F(SelectionFillTest, AVoicePreviewIsImportedUnderItsTitleAndTheRefusalReturned) {
  struct Case {
    std::string name;
    Request request;
    std::string want_title;
  };
  // The voice part is percent-encoded; "voice%201" is expected back as "voice 1" when no title is
  // given.
  const std::string url = "/api/v1/generation/voice-previews/route-a/voice%201/content";
  // Each case drops one more source of the title: the request's own, then the resource title, then
  // the voice id. Padding around the titles and the last URL must not reach the import.
  const std::vector<Case> cases = {
      {"own title", {.resource_title = "Hero", .title = " Narrator ", .url = url}, "Narrator"},
      {"resource title", {.resource_title = " Hero ", .url = url}, "Hero"},
      {"the voice", {.url = " " + url + " "}, "voice 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = c.request;
    Error err = FillSelectionFromVoicePreview(Context::Background(), media_, "p1", &request);
    // The fake records the call and then refuses it, so the filler must pass this very error on.
    EXPECT_TRUE(Is(err, domain::ErrAssetLibraryReadOnly)) << err.Message();
    // Must be an ASSERT, since back() on an empty list is undefined.
    ASSERT_FALSE(media_.Imports().empty());
    // The list grows with each case, so the last entry belongs to the current one. Its URL is the
    // trimmed form even where the request's was padded.
    EXPECT_THAT(media_.Imports().back(), ElementsAre("p1", url, c.want_title));
    // Trimming works on local copies, so after a refusal the request still has its original
    // padding.
    EXPECT_EQ(request, c.request);
  }
  // A named media asset or another URL imports nothing.
  const size_t before = media_.Imports().size();
  // The URL is a valid preview here, so the given asset id alone prevents the import.
  Request named{.media_asset_id = "lib-1", .url = url};
  PLUVO_EXPECT_OK(FillSelectionFromVoicePreview(Context::Background(), media_, "p1", &named));
  Request plain{.url = "https://example.com/a.png"};
  PLUVO_EXPECT_OK(FillSelectionFromVoicePreview(Context::Background(), media_, "p1", &plain));
  // The count stays at the three imports the loop recorded, one for each case.
  EXPECT_EQ(media_.Imports().size(), before);
}

}  // namespace
}  // namespace pluvo::service::generation::selected
