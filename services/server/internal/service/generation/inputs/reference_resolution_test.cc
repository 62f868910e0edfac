// Reference resolution: this server's asset routes, the kind, size and ownership rules,
// ordered items, execution requests and stored file paths.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"
#include "services/server/internal/service/generation/inputs/reference_resolver.h"
#include "services/server/internal/service/generation/inputs/reference_test_doubles.h"

namespace pluvo::service::generation::inputs {
namespace {

using domain::generationrecords::GenerationMessageRequest;
using generationengine::ReferenceMetadata;
using ::testing::ElementsAre;
using testing::FakeMediaLibrary;
using testing::FakeProjectAssets;
using ::testing::IsEmpty;

// Crosses each path form with accepted and refused hosts. The escaped id a%201 must come back
// decoded as "a 1", while reference_url must keep the text exactly as it was given.
TEST(ReferenceRouteTest, SevenFormsOnEveryTrustedHost) {
  struct Form {
    std::string path;
    const char* store;
    const char* project;
  };
  const Form forms[] = {
      {"/api/v1/asset-catalog/assets/a%201/cover", "media", ""},
      {"/api/media/assets/a%201/content", "media", ""},
      {"/api/v1/media-assets/a%201/thumbnail", "media", ""},
      {"/api/v1/media/assets/a%201/content", "media", ""},
      {"/api/v1/projects/p1/media-assets/a%201/content", "media", "p1"},
      {"/api/v1/projects/p1/media/assets/a%201/thumbnail", "media", "p1"},
      {"/api/v1/projects/p1/assets/a%201/content", "project", "p1"},
  };
  for (const Form& form : forms) {
    // The empty host stands for a plain server path. The two loopback hosts show that a port is
    // optional.
    for (const std::string host : {"", "http://localhost:8080", "http://127.0.0.1"}) {
      SCOPED_TRACE(host + form.path);
      auto [route, found] = LocalAssetRouteFromURL(host + form.path);
      ASSERT_TRUE(found);
      EXPECT_EQ(route.store, form.store);
      EXPECT_EQ(route.project_id, form.project);
      EXPECT_EQ(route.asset_id, "a 1");
      EXPECT_EQ(route.reference_url, host + form.path);
    }
    // Refused are a foreign host, a host that merely begins with the loopback address, a scheme
    // other than http, and a URL with user information in front of the host.
    for (const std::string host : {"http://example.com", "http://127.0.0.1.example.com",
                                   "file://localhost", "http://u@localhost"}) {
      SCOPED_TRACE(host + form.path);
      EXPECT_FALSE(LocalAssetRouteFromURL(host + form.path).second);
    }
  }
  // Scheme and host match in any letter case, and a trailing dot on the host is allowed. The cover
  // ending belongs to the asset-catalog form and is refused on media-assets, and an id that
  // decodes to a line break (%0A) is refused too.
  EXPECT_TRUE(LocalAssetRouteFromURL("HTTP://LOCALHOST./api/v1/media-assets/a/content").second);
  EXPECT_FALSE(LocalAssetRouteFromURL("/api/v1/media-assets/a/cover").second);
  EXPECT_FALSE(LocalAssetRouteFromURL("/api/v1/projects/p1/assets/%0A/content").second);
}

TEST(ReferenceListsTest, SplitsVoicePreviewsAndOrderedAdditions) {
  // The padded and the plain copy of the same URL become one entry, and the empty text is dropped.
  // The content and thumbnail routes both name m1, so a single id remains. The project route is
  // not a media asset and stays among the URLs in its original place.
  auto [urls, ids] = SplitReferenceURLs({" https://x/a.png ", "/api/v1/media-assets/m1/content", "",
                                         "https://x/a.png", "/api/media/assets/m1/thumbnail",
                                         "/api/v1/projects/p1/assets/x/content"});
  EXPECT_THAT(urls, ElementsAre("https://x/a.png", "/api/v1/projects/p1/assets/x/content"));
  EXPECT_THAT(ids, ElementsAre("m1"));

  // The voice segment is decoded, and what follows it (/content) is ignored. A URL that ends after
  // the route segment names no voice and gives no result.
  auto preview = VoicePreviewRouteAndVoiceFromURL(
      "http://any.host/api/v1/generation/voice-previews/r1/voice%201/content");
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->route_id, "r1");
  EXPECT_EQ(preview->voice_id, "voice 1");
  EXPECT_FALSE(VoicePreviewRouteAndVoiceFromURL("/generation/voice-previews/r").has_value());

  // A request without items or lists must come out unchanged, with no empty item added.
  GenerationMessageRequest request;
  MergeOrderedReferenceAdditions(&request);
  EXPECT_THAT(request.reference_items, IsEmpty());
  // Asset a1 is already named by an item, so only a2 is appended, followed by the URL: one
  // existing item plus two additions makes three.
  request.reference_items = {{.asset_id = "a1"}};
  request.reference_asset_ids = {"a1", "a2"};
  request.reference_urls = {"https://x/1.png"};
  MergeOrderedReferenceAdditions(&request);
  ASSERT_EQ(request.reference_items.size(), 3u);
  EXPECT_EQ(request.reference_items[1].asset_id, "a2");
  EXPECT_EQ(request.reference_items[2].url, "https://x/1.png");

  domain::generationrecords::GenerationParams params;
  EXPECT_FALSE(GenerationReferenceItemsFromParams(params).has_value());
  // An item may name its source by asset id alone or by URL alone; both entries count. A value
  // that is not a list gives no result at all, just like an absent key.
  params["_quorvel_reference_items"] = *json::Parse(R"([{"assetId":"a1"},{"url":"u"}])");
  auto items = GenerationReferenceItemsFromParams(params);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2u);
  params["_quorvel_reference_items"] = *json::Parse(R"("not a list")");
  EXPECT_FALSE(GenerationReferenceItemsFromParams(params).has_value());
}

// Holds one small asset of each kind in the media library and one image in project p1. Tests add
// further assets to the shared fakes before resolving; gtest builds a new fixture for each test,
// so these additions do not leak. The stores must stay declared before resolver_, because members
// are initialised in declaration order and resolver_ receives the two pointers.
class ReferenceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_->Put({.id = "img",
                 .kind = "image",
                 .mime_type = "image/png",
                 .size_bytes = 10,
                 .url = "/api/v1/media-assets/img/content"});
    media_->Put({.id = "vid",
                 .kind = "video",
                 .mime_type = "video/mp4",
                 .size_bytes = 10,
                 .url = "/api/v1/media-assets/vid/content",
                 .duration_seconds = 2.5,
                 .width = 640,
                 .height = 360});
    // The file path makes audio resolution read the content straight from the library, without
    // looking for a voice preview or a usable URL first.
    media_->Put({.id = "aud",
                 .kind = "audio",
                 .mime_type = "audio/wav",
                 .size_bytes = 10,
                 .url = "/api/v1/media-assets/aud/content",
                 .file_path = "/library/a.wav"});
    projects_->Put({.id = "pa",
                    .project_id = "p1",
                    .kind = "image",
                    .size_bytes = 10,
                    .url = "/api/v1/projects/p1/assets/pa/content",
                    .width = 3,
                    .height = 4});
  }

  // Puts the arguments a test rarely changes at the end. By default content is embedded as data
  // URIs, media assets are not checked against the project, and order is taken from the grouping
  // of the resolver.
  Result<std::vector<std::string>> Resolve(const ReferenceResolutionPolicy& policy,
                                           const GenerationMessageRequest& request,
                                           bool by_url = false, bool scoped = false,
                                           bool ordered = false) {
    return resolver_.Resolve(policy, by_url, scoped, ordered, request);
  }

  static ReferenceResolutionPolicy Policy(std::string kind) {
    return {.accepts_reference_urls = true, .kind = std::move(kind)};
  }

  std::shared_ptr<FakeMediaLibrary> media_ = std::make_shared<FakeMediaLibrary>();
  std::shared_ptr<FakeProjectAssets> projects_ = std::make_shared<FakeProjectAssets>();
  ReferenceResolver resolver_{media_, projects_};
};

// The limit is 10 * 1024 * 1024 = 10,485,760 bytes. An asset of exactly that size passes and one
// byte more is refused, with the limit shown as 10 MiB in the message. Only the recorded
// size_bytes counts: the fake content here is just the five characters "bytes".
TEST_F(ReferenceResolverTest, SizeLimitIsInclusive) {
  media_->Put({.id = "big", .kind = "image", .size_bytes = 10'485'761});
  media_->Put({.id = "fits", .kind = "image", .mime_type = "image/png", .size_bytes = 10'485'760});
  ReferenceResolutionPolicy policy = Policy("image");
  policy.max_bytes["image"] = 10'485'760;
  auto refused = Resolve(policy, {.reference_asset_ids = {"big"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "参考素材超过应用大小限制（10 MiB）");
  auto accepted = Resolve(policy, {.reference_asset_ids = {"fits"}});
  EXPECT_THAT(accepted, testsupport::IsOkAndHolds(
                            ElementsAre("data:image/png;base64," + EncodeBase64("bytes"))));
}

// Each row gives an asset, a route kind and the policy switches, with the expected outcome. The
// table covers the different answers for the same asset on different routes.
TEST_F(ReferenceResolverTest, KindRulesPerRoute) {
  struct Case {
    const char* asset;
    const char* route_kind;
    bool allows_audio;
    bool allows_video;
    bool declared;
    const char* error;  // "" when resolved; "-" when left out silently
  };
  // Refused audio has three answers: unsupported on an image route, a message of its own on a
  // declared video route, and silent omission on an undeclared one. Once audio is allowed the
  // route kind no longer matters. An image route refuses video even with allows_video set, and
  // images pass without any switch.
  const Case cases[] = {
      {"aud", "image", false, false, true, "media asset \"aud\" is not a supported reference"},
      {"aud", "video", false, true, true, "此模型不支持音频参考素材"},
      {"aud", "video", false, true, false, "-"},
      {"aud", "image", true, false, false, ""},
      {"aud", "text", true, false, false, ""},
      {"vid", "image", false, true, true, "media asset \"vid\" is not an image reference"},
      {"vid", "video", false, false, true,
       "media asset \"vid\" is not supported as a video reference for this route"},
      {"vid", "video", false, true, true, ""},
      {"img", "video", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asset) + " on " + c.route_kind);
    ReferenceResolutionPolicy policy = Policy(c.route_kind);
    policy.allows_audio = c.allows_audio;
    policy.allows_video = c.allows_video;
    policy.declared = c.declared;
    // The kind rules must not depend on how the value is passed. For accepted assets only the form
    // changes: a data URI when embedding, the stored server route when passing by URL.
    for (bool by_url : {false, true}) {
      auto values = Resolve(policy, {.reference_asset_ids = {c.asset}}, by_url);
      if (std::string(c.error) == "-") {
        EXPECT_THAT(values, testsupport::IsOkAndHolds(IsEmpty()));
      } else if (*c.error != '\0') {
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().Message(), c.error);
      } else {
        PLUVO_ASSERT_OK(values);
        ASSERT_EQ(values->size(), 1u);
        EXPECT_EQ(strings::HasPrefix(values->front(), "data:"), !by_url);
      }
    }
  }
  // The policy allows video, yet the asset is refused, because the custom non-image message is
  // checked before the kind rules and so wins over allows_video.
  ReferenceResolutionPolicy strict = Policy("video");
  strict.allows_video = true;
  strict.non_image_message = "只支持图片";
  auto refused = Resolve(strict, {.reference_asset_ids = {"vid"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "只支持图片");
}

// Covers the grouping order of unordered requests and the ownership errors of project and media
// assets, which differ by mode.
TEST_F(ReferenceResolverTest, OrderAndOwnership) {
  GenerationMessageRequest request{
      .project_id = "p1",
      .reference_urls = {"/api/v1/media-assets/img/content", "https://x/a.png",
                         "/api/v1/projects/p1/assets/pa/content"},
      .reference_asset_ids = {"img"}};
  // Plain references first, then project assets, then media; the repeated asset once.
  EXPECT_THAT(Resolve(Policy("image"), request, /*by_url=*/true),
              testsupport::IsOkAndHolds(ElementsAre("https://x/a.png",
                                                    "/api/v1/projects/p1/assets/pa/content",
                                                    "/api/v1/media-assets/img/content")));
  // A model that takes no references drops them without an error here. The ordered item list
  // refuses the same situation, as the OrderedItems test shows.
  EXPECT_THAT(Resolve({.accepts_reference_urls = false}, request),
              testsupport::IsOkAndHolds(IsEmpty()));

  // The project route still names p1, so changing the request to p2 makes it foreign. The
  // unordered path reports this while adding the asset, with both project names; the ordered path
  // checks all routes up front and returns its fixed error. The img route names no project and
  // does not matter here.
  request.project_id = "p2";
  auto other = Resolve(Policy("image"), request, true);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(),
            "project asset \"pa\" belongs to project \"p1\", not generation project \"p2\"");
  auto ordered = Resolve(Policy("image"), request, true, true, /*ordered=*/true);
  ASSERT_FALSE(ordered.ok());
  EXPECT_EQ(ordered.error().Message(), "参考素材不属于当前生成项目");

  // The asset belongs to p9 while the request is for p1. The fake records the project it was asked
  // for, which proves that the project-scoped lookup was used, and the resolver's own ownership
  // check still refuses the asset it gets back.
  media_->Put({.id = "foreign", .kind = "image", .url = "u", .project_id = "p9"});
  auto scoped = Resolve(Policy("image"), {.project_id = "p1", .reference_asset_ids = {"foreign"}},
                        true, /*scoped=*/true);
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().Message(),
            "media asset \"foreign\" does not belong to generation project");
  EXPECT_EQ(media_->last_project, "p1");
  // Without scoping the lookup ignores projects, so an unknown id is reported simply as not found.
  auto missing = Resolve(Policy("image"), {.reference_asset_ids = {"nope"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "media asset \"nope\" was not found");
}

// Items are resolved one by one and give one value each. When an item has both an asset id and a
// URL the id wins, and the repeated img item stays, because position matters in an ordered list.
// The ordered argument is left false: having items is enough to take this path.
TEST_F(ReferenceResolverTest, OrderedItems) {
  GenerationMessageRequest request{
      .reference_items = {{.asset_id = "img", .url = "https://ignored"},
                          {.url = "https://x/b"},
                          {.asset_id = "img"}},
      .project_id = "p1"};
  EXPECT_THAT(
      Resolve(Policy("image"), request, true),
      testsupport::IsOkAndHolds(ElementsAre("/api/v1/media-assets/img/content", "https://x/b",
                                            "/api/v1/media-assets/img/content")));
  // Items the user placed in order cannot be dropped quietly, so a model without reference support
  // yields an error instead of an empty list.
  auto refused = Resolve({.accepts_reference_urls = false}, request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "此模型不支持参考素材");

  // A blank id is trimmed to nothing, so the first item has neither id nor URL. Item numbers in
  // messages start at 1, and the first failing item ends the call.
  request.reference_items = {{.asset_id = " ", .url = ""}, {.asset_id = "img"}};
  auto empty = Resolve(Policy("image"), request);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "第 1 项参考素材为空");

  ReferenceResolutionPolicy video = Policy("video");
  video.allows_video = true;
  // On this route audio would be left out silently in an unordered request. In the ordered list
  // that would shift the later items, so the second item is reported instead.
  request.reference_items = {{.asset_id = "img"}, {.asset_id = "aud"}};
  auto left_out = Resolve(video, request);
  ASSERT_FALSE(left_out.ok());
  EXPECT_EQ(left_out.error().Message(), "第 2 项参考素材不受此模型支持");
  // The error of the lookup is kept and gets the item number in front, so the user can tell which
  // entry failed.
  request.reference_items = {{.asset_id = "nope"}};
  auto missing = Resolve(video, request);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "第 1 项参考素材: media asset \"nope\" was not found");
}

// Mixes a remote URL, a media route with host and port, and a project route. Replaced values must
// stay at their original index.
TEST_F(ReferenceResolverTest, ResolveLocalReplacesOnlyLocalRoutes) {
  ReferenceResolutionPolicy policy = Policy("video");
  policy.allows_video = true;
  generationengine::Request request{
      .kind = "video",
      .project_id = "p1",
      .reference_urls = {"https://remote/x.png",
                         "http://127.0.0.1:8080/api/v1/media-assets/vid/content",
                         "/api/v1/projects/p1/assets/pa/content"}};
  auto out = resolver_.ResolveLocal(Context(), policy, request);
  PLUVO_ASSERT_OK(out);
  EXPECT_THAT(out->reference_urls,
              ElementsAre("https://remote/x.png", "data:video/mp4;base64," + EncodeBase64("bytes"),
                          "data:image/png;base64," + EncodeBase64("project:pa")));
  // Metadata runs parallel to the URLs. The remote entry keeps an empty record, because nothing is
  // loaded for it, while the others take kind and dimensions from the stored asset. Project images
  // carry no duration.
  EXPECT_THAT(
      out->reference_metadata,
      ElementsAre(
          ReferenceMetadata{},
          ReferenceMetadata{.kind = "video", .duration_seconds = 2.5, .width = 640, .height = 360},
          ReferenceMetadata{.kind = "image", .width = 3, .height = 4}));

  // The asset img exists and has no owner, but the route itself names p2 while the request is for
  // p1. The mismatch in the route alone is enough to refuse it.
  request.reference_urls = {"/api/v1/projects/p2/media-assets/img/content"};
  auto foreign = resolver_.ResolveLocal(Context(), policy, request);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "参考素材不属于当前生成项目");

  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(resolver_.ResolveLocal(cancelled, policy, request).ok());
}

// Assets of older stores may keep a file path as their URL or source; a plug-in runs on
// this machine and must never be handed such a path.
TEST_F(ReferenceResolverTest, StoredFilePathsReachThePluginAsDataURIs) {
  // Both fields are paths, so passing by URL has to build the server route from the asset id.
  media_->Put({.id = "old",
               .kind = "image",
               .mime_type = "image/png",
               .url = "/Users/someone/pictures/cat.png",
               .source_url = "file:///Users/cat.png"},
              "cat bytes");
  // Audio with neither a file_path nor a storage kind takes the longer way through its URLs. The
  // first one tried, source_url, is a path, so the content is read from the library instead of the
  // path being returned.
  media_->Put({.id = "voice",
               .kind = "audio",
               .mime_type = "audio/mpeg",
               .url = "file:///var/voice.mp3",
               .source_url = "/var/voice.mp3"},
              "voice bytes");
  ReferenceResolutionPolicy policy = Policy("image");
  policy.allows_audio = true;
  policy.declared = true;
  // Submission passes the assets by their server route ...
  auto submitted = Resolve(policy, {.project_id = "p1", .reference_asset_ids = {"old", "voice"}},
                           /*by_url=*/true, /*scoped=*/true);
  PLUVO_ASSERT_OK(submitted);
  EXPECT_THAT(*submitted, ElementsAre("/api/v1/media-assets/old/content",
                                      "/api/v1/media-assets/voice/content"));
  // ... and execution replaces the routes by the content the library reads.
  generationengine::Request request{
      .kind = "image", .project_id = "p1", .reference_urls = *submitted};
  auto executed = resolver_.ResolveLocal(Context(), policy, request);
  PLUVO_ASSERT_OK(executed);
  EXPECT_THAT(executed->reference_urls,
              ElementsAre("data:image/png;base64," + EncodeBase64("cat bytes"),
                          "data:audio/mpeg;base64," + EncodeBase64("voice bytes")));

  // Covers the ways to name a file: the file scheme in any letter case and with or without
  // slashes, an absolute path, a path that climbs out of /api/ with "..", a Windows drive path and
  // a network share.
  for (const char* path : {"file:///etc/passwd", "FILE:/etc/passwd", "/etc/passwd",
                           "/api/../etc/passwd", "C:\\Users\\x.png", "\\\\host\\share"}) {
    SCOPED_TRACE(path);
    request.reference_urls = {path};
    auto refused = resolver_.ResolveLocal(Context(), policy, request);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), ErrReferenceIsLocalFilePath()));
  }
  // A server path that is no asset route, such as a voice preview, passes as before.
  request.reference_urls = {"/api/v1/generation/voice-previews/r/v/content"};
  auto preview = resolver_.ResolveLocal(Context(), policy, request);
  PLUVO_ASSERT_OK(preview);
  EXPECT_THAT(preview->reference_urls,
              ElementsAre("/api/v1/generation/voice-previews/r/v/content"));
}

// None of these assets has a file_path, so each one goes through the preview lookup and then its
// own URLs.
TEST_F(ReferenceResolverTest, AudioWithoutFileUsesVoicePreviewOrReadableURL) {
  int calls = 0;
  ReferenceResolver resolver(
      media_, projects_,
      [&calls](std::string_view route, std::string_view voice) -> Result<VoicePreviewContent> {
        ++calls;
        if (voice != "v1") return VoicePreviewContent{};
        return VoicePreviewContent{
            .preview = {.route_id = std::string(route)}, .bytes = "mp3", .found = true};
      });
  // Neither the preview nor the asset gives a MIME type, so the data URI falls back to audio/mpeg.
  media_->Put(
      {.id = "preview", .kind = "audio", .url = "/api/v1/generation/voice-previews/r1/v1/content"});
  // The preview of v2 is not found, so source_url is used. It stays an https URL although the call
  // asks for embedded content, since the provider can fetch it.
  media_->Put({.id = "remote",
               .kind = "audio",
               .url = "/api/v1/generation/voice-previews/r1/v2/content",
               .source_url = "https://cdn/x.mp3"});
  // The blob scheme is not among the readable prefixes, so no candidate is left and the call
  // fails.
  media_->Put({.id = "none", .kind = "audio", .url = "blob:x"});
  ReferenceResolutionPolicy policy = Policy("video");
  policy.allows_audio = true;
  auto values =
      resolver.Resolve(policy, false, false, false, {.reference_asset_ids = {"preview", "remote"}});
  EXPECT_THAT(values, testsupport::IsOkAndHolds(ElementsAre(
                          "data:audio/mpeg;base64," + EncodeBase64("mp3"), "https://cdn/x.mp3")));
  // One lookup for each of the two assets: the search stops at the first URL that names a preview,
  // found or not.
  EXPECT_EQ(calls, 2);
  auto none = resolver.Resolve(policy, false, false, false, {.reference_asset_ids = {"none"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "reading media asset \"none\": audio asset has no readable file or reference URL");
}

// A resolver may be built without stores. Plain URLs need neither of them, and an error appears
// only when a reference has to be loaded.
TEST_F(ReferenceResolverTest, MissingStoresFailOnlyWhenNeeded) {
  ReferenceResolver bare(nullptr, nullptr);
  EXPECT_THAT(
      bare.Resolve(Policy("image"), false, false, false, {.reference_urls = {"https://x/a.png"}}),
      testsupport::IsOkAndHolds(ElementsAre("https://x/a.png")));
  auto media = bare.Resolve(Policy("image"), false, false, false, {.reference_asset_ids = {"a"}});
  ASSERT_FALSE(media.ok());
  EXPECT_EQ(media.error().Message(),
            "media assets cannot be read because the media asset store is unavailable");
  auto project = bare.Resolve(
      Policy("image"), false, false, false,
      {.project_id = "p1", .reference_urls = {"/api/v1/projects/p1/assets/x/content"}});
  ASSERT_FALSE(project.ok());
  EXPECT_EQ(project.error().Message(),
            "project asset \"x\" cannot be read because the project asset store is unavailable");
  // Here the stores exist but the request names no project. That is reported before any lookup, so
  // it does not matter that asset x was never added to the fake.
  auto no_project = resolver_.Resolve(Policy("image"), false, false, false,
                                      {.reference_urls = {"/api/v1/projects/p1/assets/x/content"}});
  ASSERT_FALSE(no_project.ok());
  EXPECT_EQ(no_project.error().Message(), "project asset \"x\" requires a generation project");
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
