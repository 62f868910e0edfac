// The packaged samples, the manifest rules of the store, and the lookups checked against a
// route catalog.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/voicepreview/packaged.h"
#include "services/server/internal/service/generation/voicepreview/service.h"
#include "services/server/internal/service/generation/voicepreview/store.h"

namespace pluvo::service::generation::voicepreview {
namespace {

using domain::generationrecords::ErrorKindOf;
using domain::generationrecords::GenerationVoicePreviewAsset;
using generationengine::ModelRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These ids must match the packaged manifest, because the tests below look up real samples by
// them. The spaces and parentheses of kNarrator also exercise URL escaping.
constexpr const char* kHD = "official.synthetic-speech-hd";
constexpr const char* kTurbo = "official.synthetic-speech-turbo";
constexpr const char* kNarrator = "Calm Narrator (Female)";

// Builds a route whose first parameter is a decoy: "speed" offers kNarrator as a value, so code
// that took voices from any parameter would wrongly allow it.
ModelRoute Route(const std::string& id, const std::string& kind,
                 const std::vector<std::string>& voices) {
  ModelRoute route;
  route.id = id;
  route.kind = kind;
  generationengine::ParamSpec other;
  other.name = "speed";
  other.options.push_back({.value = kNarrator});  // not the voice parameter
  route.params.push_back(other);
  generationengine::ParamSpec voice;
  voice.name = "voiceId";
  for (const std::string& v : voices) voice.options.push_back({.label = v, .value = v});
  route.params.push_back(voice);
  return route;
}

// An in-memory catalog that can be made to fail and that counts how often it is asked.
class FakeCatalog : public RouteCatalog {
 public:
  void Add(ModelRoute route) { routes_[route.id] = std::move(route); }
  Result<std::optional<ModelRoute>> LookupRouteDeclaration(
      const std::string& route_id) const override {
    // Counted before the failure check, so failed lookups count too. The field is mutable because
    // the interface's method is const.
    ++lookups;
    // A set failure hides the routes until a test assigns an empty Error again.
    if (failure) return failure;
    auto it = routes_.find(route_id);
    if (it == routes_.end()) return std::optional<ModelRoute>();
    return std::optional<ModelRoute>(it->second);
  }
  Error failure;
  mutable int lookups = 0;

 private:
  std::map<std::string, ModelRoute> routes_;
};

// A small tree around the given manifest text. "voice-previews/a/one.mp3" makes "a" a directory
// for the directory case, and the capitals in "b.WAV" check that extensions ignore case.
std::shared_ptr<MemoryFileTree> TreeWith(const std::string& manifest) {
  auto tree = std::make_shared<MemoryFileTree>();
  tree->Add(std::string(kManifestPath), manifest);
  tree->Add("voice-previews/a/one.mp3", "ID3one");
  tree->Add("voice-previews/b.WAV", "RIFFb");
  return tree;
}

// One manifest entry as JSON, without a "mimeType", so the type comes from the extension. The
// arguments are pasted in unescaped and must not contain quotes or backslashes.
std::string Entry(const std::string& path, const std::string& route = "r",
                  const std::string& voice = "v") {
  return R"({"routeId":")" + route + R"(","voiceId":")" + voice + R"(","path":")" + path + R"("})";
}

TEST(PackagedVoicePreviewsTest, LoadsEverySampleSorted) {
  Store store(PackagedVoicePreviews());
  PLUVO_ASSERT_OK(store.err());
  auto assets = store.List();
  PLUVO_ASSERT_OK(assets);
  // The exact count has to change whenever a packaged sample is added or removed.
  ASSERT_EQ(assets->size(), 7u);
  EXPECT_TRUE(std::is_sorted(assets->begin(), assets->end(), [](const auto& a, const auto& b) {
    return std::tie(a.route_id, a.voice_id) < std::tie(b.route_id, b.voice_id);
  }));
  for (const GenerationVoicePreviewAsset& asset : *assets) {
    SCOPED_TRACE(asset.route_id + "/" + asset.voice_id);
    // Loading only checks that the files exist; this reads each one.
    auto content = store.Content(asset.route_id, asset.voice_id);
    PLUVO_ASSERT_OK(content);
    ASSERT_TRUE(content->has_value());
    // A low bound that catches empty or stub files without fixing any sample's size.
    EXPECT_GT((*content)->bytes.size(), 100u);
  }
  auto echo = store.Asset(kHD, "Echo");
  PLUVO_ASSERT_OK(echo);
  ASSERT_TRUE(echo->has_value());
  EXPECT_EQ((*echo)->mime_type, "audio/wav");  // from the extension WAV
}

// Each manifest breaks one rule, and the expected text names the entry and the rule. The case with
// "a/one.mp3" first has a good entry 0 and a bad entry 1, so it shows that one bad entry refuses
// the rest.
TEST(VoicePreviewStoreTest, RefusesBadManifestsAsAWhole) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"previews":[]})",
       "unsupported voice preview manifest schema version 2"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("../b.WAV") + "]}",
       R"(voice preview manifest entry 0: invalid path "../b.WAV")"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("a/one.mp3") + "," + Entry("a/../b.WAV") + "]}",
       R"(voice preview manifest entry 1: invalid path "a/../b.WAV")"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("/b.WAV") + "]}",
       R"(voice preview manifest entry 0: invalid path "/b.WAV")"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("a") + "]}",
       R"(voice preview manifest entry 0: path "a" is a directory)"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("none.mp3") + "]}",
       R"(voice preview manifest entry 0: stat "voice-previews/none.mp3": file does not exist)"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("b.WAV", " ") + "]}",
       "voice preview manifest entry 0: missing routeId"},
      {R"({"schemaVersion":1,"previews":[)" + Entry("b.WAV", "r", "") + "]}",
       "voice preview manifest entry 0: missing voiceId"},
      {R"({"schemaVersion":1,"previews":[)" + Entry(" ") + "]}",
       "voice preview manifest entry 0: missing path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    Store store(TreeWith(c.manifest));
    // The load error must come back unchanged from err() and from the lookups, since the
    // constructor itself reports nothing.
    EXPECT_EQ(store.err().Message(), c.error);
    EXPECT_EQ(store.List().error().Message(), c.error);
    EXPECT_EQ(store.Asset("r", "v").error().Message(), c.error);
  }
  // Only the prefix is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(
      strings::HasPrefix(Store(TreeWith("{")).err().Message(), "parsing voice preview manifest: "));
}

// Covers both ways to have no samples without an error: a tree that holds a sample but no
// manifest, and a null tree.
TEST(VoicePreviewStoreTest, MissingManifestOrTreeHasNoSamples) {
  auto tree = std::make_shared<MemoryFileTree>();
  tree->Add("voice-previews/b.mp3", "x");
  // Both elements are spelled as the same pointer type so that the braced list has one element
  // type.
  for (const std::shared_ptr<const FileTree>& files :
       {std::shared_ptr<const FileTree>(tree), std::shared_ptr<const FileTree>()}) {
    Store store(files);
    PLUVO_EXPECT_OK(store.err());
    EXPECT_THAT(store.List(), testsupport::IsOkAndHolds(IsEmpty()));
    auto asset = store.Asset("r", "v");
    PLUVO_ASSERT_OK(asset);
    EXPECT_FALSE(asset->has_value());
  }
}

// The first entry has spaces around its ids and an id with a space, parentheses and a slash; the
// second states its own type, which must win over ".mp3".
TEST(VoicePreviewStoreTest, EntriesTakeTypesAndEscapedURLs) {
  Store store(TreeWith(
      R"({"schemaVersion":1,"previews":[)" + Entry("b.WAV", " r ", " 晨光 (1)/x ") + "," +
      R"({"routeId":"r","voiceId":"mp","path":"a/one.mp3","mimeType":"audio/x-custom"})" + "]}"));
  PLUVO_ASSERT_OK(store.err());
  // The order differs from the manifest: "mp" comes first because "m" is a smaller byte than the
  // first UTF-8 byte of "晨". The slash inside the id appears as %2F, and inner spaces are kept
  // while outer ones are gone.
  EXPECT_THAT(store.List(),
              testsupport::IsOkAndHolds(ElementsAre(
                  GenerationVoicePreviewAsset{.route_id = "r",
                                              .voice_id = "mp",
                                              .url = "/api/v1/generation/voice-previews/r/mp",
                                              .mime_type = "audio/x-custom"},
                  GenerationVoicePreviewAsset{.route_id = "r",
                                              .voice_id = "晨光 (1)/x",
                                              .url = "/api/v1/generation/voice-previews/r/"
                                                     "%E6%99%A8%E5%85%89%20%281%29%2Fx",
                                              .mime_type = "audio/wav"})));
  // The ids are padded differently than in the manifest and still match, because both sides are
  // trimmed when the key is built.
  auto content = store.Content(" r", "晨光 (1)/x ");
  PLUVO_ASSERT_OK(content);
  ASSERT_TRUE(content->has_value());
  EXPECT_EQ((*content)->bytes, "RIFFb");
}

TEST(VoicePreviewStoreTest, TypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // "a.flac" is not in the sample table and takes the general lookup, and "dir.v/file" has a dot
  // only in its directory, so it has no extension. The unknown extension ends at the same default
  // type as a missing one.
  const Case cases[] = {
      {"a.MP3", "audio/mpeg"},
      {"x/y.Wav", "audio/wav"},
      {"a.m4a", "audio/mp4"},
      {"a.ogg", "audio/ogg"},
      {"a.webm", "audio/webm"},
      {"a.flac", "audio/flac"},
      {"noext", "application/octet-stream"},
      {"dir.v/file", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VoicePreviewMIMEType(c.path), c.type);
  }
}

// Pairs the real packaged samples with a catalog that allows only part of them, so tests can tell
// "not packaged" from "not allowed".
class VoicePreviewServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_.Add(Route(kHD, "audio", {"Echo", kNarrator, "晨光少年", "deep_voice_01"}));
    catalog_.Add(Route(kTurbo, "audio", {kNarrator}));  // fewer voices than are packaged
    // An image route that still lists a voice, so a refusal must come from its kind and not from a
    // missing voice.
    catalog_.Add(Route("r", "image", {kNarrator}));
  }
  FakeCatalog catalog_;
  Service service_{std::make_shared<Store>(PackagedVoicePreviews())};
};

// The route id has a leading space and the voice id a trailing one; the result must look as if
// both had been passed trimmed.
TEST_F(VoicePreviewServiceTest, PreviewsAnAllowedVoice) {
  auto asset = service_.PreviewGenerationVoice(catalog_, Context(), " " + std::string(kHD),
                                               std::string(kNarrator) + " ", {});
  PLUVO_ASSERT_OK(asset);
  EXPECT_EQ(asset->kind, "audio");
  EXPECT_EQ(asset->title, "音色试听");
  EXPECT_EQ(asset->url, std::string("/api/v1/generation/voice-previews/") + kHD +
                            "/Calm%20Narrator%20%28Female%29");
  EXPECT_EQ(asset->mime_type, "audio/mpeg");
  // The sample is not a stored asset of its own, so the id stays empty.
  EXPECT_EQ(asset->asset_id, "");
}

TEST_F(VoicePreviewServiceTest, PreviewFailuresAreClassified) {
  struct Case {
    const char* route;
    const char* voice;
    const char* message;
    std::string_view kind;
  };
  using namespace domain::generationrecords;  // NOLINT: kind words
  // The first four cases fail in the service's own checks, in the order it makes them. The last
  // two pass those and end in the same "not found", whether the voice is packaged but not offered
  // or unknown altogether.
  const Case cases[] = {
      {" ", "v", "缺少 routeId", kErrorKindInvalidInput},
      {kHD, "  ", "缺少 voiceId", kErrorKindInvalidInput},
      {"missing", "v", R"(unknown generation route "missing")", kErrorKindInvalidInput},
      {"r", kNarrator, R"(route "r" is image, not audio)", kErrorKindInvalidInput},
      // Packaged, but the catalog no longer offers it for this route.
      {kTurbo, "deep_voice_01", "音色暂无本地试听", kErrorKindNotFound},
      {kHD, "no such voice", "音色暂无本地试听", kErrorKindNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Error err = service_.PreviewGenerationVoice(catalog_, Context(), c.route, c.voice, {}).error();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ErrorKindOf(err), c.kind);
  }

  // The ids are valid here, so the catalog's failure alone decides the kind, and its message must
  // pass through unchanged.
  catalog_.failure = Error("generation plugins are not installed");
  Error err = service_.PreviewGenerationVoice(catalog_, Context(), kHD, kNarrator, {}).error();
  EXPECT_EQ(err.Message(), "generation plugins are not installed");
  EXPECT_EQ(ErrorKindOf(err), kErrorKindUnavailable);

  // Cleared first, because the catalog is asked before the store and its failure would hide the
  // store's error.
  catalog_.failure = Error();
  // The route and voice pass the catalog check, so the call reaches the store and gets the error
  // kept from loading.
  Service broken(std::make_shared<Store>(TreeWith(R"({"schemaVersion":2})")));
  err = broken.PreviewGenerationVoice(catalog_, Context(), kHD, kNarrator, {}).error();
  EXPECT_EQ(err.Message(), "unsupported voice preview manifest schema version 2");
  EXPECT_EQ(ErrorKindOf(err), kErrorKindInternal);
  // The same broken store gives an empty list here, since ListAssets has no way to report an
  // error.
  EXPECT_THAT(broken.ListAssets(catalog_), IsEmpty());
}

// Five of the seven packaged samples remain, because the catalog offers fewer voices than are
// packaged.
TEST_F(VoicePreviewServiceTest, ListsOnlyWhatTheCatalogAllows) {
  std::vector<std::string> listed;
  for (const auto& asset : service_.ListAssets(catalog_)) {
    listed.push_back(asset.route_id + "/" + asset.voice_id);
  }
  // Voices sort by bytes, not alphabetically: capitals come before small letters, so "Echo"
  // precedes "deep_voice_01", and the UTF-8 name comes last.
  EXPECT_THAT(listed,
              ElementsAre(std::string(kHD) + "/Calm Narrator (Female)", std::string(kHD) + "/Echo",
                          std::string(kHD) + "/deep_voice_01", std::string(kHD) + "/晨光少年",
                          std::string(kTurbo) + "/Calm Narrator (Female)"));
  EXPECT_EQ(catalog_.lookups, 2);  // once per route, not per sample

  // The store is fine here, so the empty list comes from the failed route lookup.
  catalog_.failure = Error("catalog loading");
  EXPECT_THAT(service_.ListAssets(catalog_), IsEmpty());
  // A service without a store lists nothing and does not ask the catalog.
  EXPECT_THAT(Service(nullptr).ListAssets(catalog_), IsEmpty());
}

// Follows a preview from its URL back to the bytes, as a client would use it: the escaped voice
// segment must decode to an id that finds the same sample.
TEST_F(VoicePreviewServiceTest, ServesContentOfAllowedVoicesByTheirDecodedURL) {
  auto preview = service_.PreviewGenerationVoice(catalog_, Context(), kHD, kNarrator, {});
  PLUVO_ASSERT_OK(preview);
  // The content route receives the URL's last two segments decoded.
  const std::string url = preview->url;
  // The last slash surely starts the voice segment, because a slash within an id is escaped: here
  // the segment is "Calm%20Narrator%20%28Female%29".
  const std::string voice_segment = url.substr(url.rfind('/') + 1);
  auto voice = PercentDecode(voice_segment);
  ASSERT_TRUE(voice.has_value());
  auto content = service_.GenerationVoicePreviewContent(catalog_, kHD, *voice);
  PLUVO_ASSERT_OK(content);
  ASSERT_TRUE(content->has_value());
  // The same URL on both sides shows that the decoded id led back to the same asset.
  EXPECT_EQ((*content)->asset.url, url);
  EXPECT_FALSE((*content)->bytes.empty());

  // A packaged voice that the catalog does not offer gives a successful but empty result here,
  // while PreviewGenerationVoice answers the same ids with a "not found" error.
  auto dropped = service_.GenerationVoicePreviewContent(catalog_, kTurbo, "deep_voice_01");
  PLUVO_ASSERT_OK(dropped);
  EXPECT_FALSE(dropped->has_value());
  // The catalog's error must reach the caller and not be mistaken for an empty result.
  catalog_.failure = Error("catalog loading");
  EXPECT_EQ(service_.GenerationVoicePreviewContent(catalog_, kHD, kNarrator).error().Message(),
            "catalog loading");
}

}  // namespace
}  // namespace pluvo::service::generation::voicepreview
