// Inline references saved into the media library, and the media types of data URIs.
#include "services/server/internal/service/generation/inputs/inline_references.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/inputs/media_type.h"

namespace pluvo::service::generation::inputs {
namespace {

using ::testing::ElementsAre;

// Owned copies of the arguments: the string views passed to the store need not outlive the call.
struct SaveCall {
  std::string kind;
  std::string mime_type;
  std::string data;
  std::string file_name;
  std::string project_id;
  std::string source;
};

// Records each call before deciding whether it fails, so the failing call is counted too. Asset
// ids follow the call number, so the first save returns "asset-1".
class RecordingStore : public InlineReferenceStore {
 public:
  Result<InlineReferenceAsset> SaveBase64WithContext(
      const Context&, std::string_view kind, std::string_view mime_type, std::string_view data,
      std::string_view file_name, const InlineReferenceSaveOptions& options) override {
    calls.push_back({std::string(kind), std::string(mime_type), std::string(data),
                     std::string(file_name), options.project_id, options.source});
    if (fail_at == static_cast<int>(calls.size())) return Error("disk full");
    const std::string id = "asset-" + std::to_string(calls.size());
    return InlineReferenceAsset{.id = id, .url = "/api/v1/media-assets/" + id + "/content"};
  }
  std::vector<SaveCall> calls;
  int fail_at = 0;  // the 1-based call that fails; 0 for none
};

generationengine::Request RequestOf(const std::string& kind, std::vector<std::string> urls) {
  generationengine::Request request;
  request.kind = kind;
  request.project_id = "p1";
  request.reference_urls = std::move(urls);
  return request;
}

// The data URI has a leading space and an upper-case scheme, and both must still be recognised. It
// sits between two ordinary URLs to show that the result goes into the same position.
TEST(InlineReferencesTest, SavesDataURIsAndKeepsOtherURLs) {
  auto store = std::make_shared<RecordingStore>();
  InlineReferences refs(store);
  const auto request = RequestOf("image", {"https://x/a.png", " DATA:video/mp4;base64,AAAA",
                                           "/api/v1/media-assets/a/content"});
  auto out = refs.Compact(Context(), request);
  PLUVO_ASSERT_OK(out);
  EXPECT_THAT(out->reference_urls,
              ElementsAre("https://x/a.png", "/api/v1/media-assets/asset-1/content",
                          "/api/v1/media-assets/a/content"));
  // Compact takes the request by value, so the caller's copy must still hold the data URI.
  EXPECT_EQ(request.reference_urls[1], " DATA:video/mp4;base64,AAAA");
  ASSERT_EQ(store->calls.size(), 1u);
  // An image request saves every inline reference as an image and leaves the type to the URI.
  EXPECT_EQ(store->calls[0].kind, "image");
  EXPECT_EQ(store->calls[0].mime_type, "");
  // The store receives the URI exactly as it came, leading space included; trimming is used only
  // to recognise it.
  EXPECT_EQ(store->calls[0].data, " DATA:video/mp4;base64,AAAA");
  EXPECT_EQ(store->calls[0].file_name, "");
  EXPECT_EQ(store->calls[0].project_id, "p1");
  EXPECT_EQ(store->calls[0].source, "upload");
}

TEST(InlineReferencesTest, VideoRequestsSaveByTheURIsMediaType) {
  struct Case {
    const char* uri;
    const char* kind;
    const char* mime_type;
  };
  // The last row has no ";base64" and a type that is neither audio nor video: it is saved with
  // kind "image" but keeps "text/plain", without the charset parameter.
  const Case cases[] = {
      {"data:video/mp4;base64,AAAA", "video", "video/mp4"},
      {"data:Audio/MPEG;base64,AAAA", "audio", "audio/mpeg"},
      {"data:image/png;base64,AAAA", "image", "image/png"},
      {"data:text/plain;charset=utf-8,hi", "image", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new store for each row, so calls[0] is always that row's save.
    auto store = std::make_shared<RecordingStore>();
    PLUVO_ASSERT_OK(InlineReferences(store).Compact(Context(), RequestOf("video", {c.uri})));
    ASSERT_EQ(store->calls.size(), 1u);
    EXPECT_EQ(store->calls[0].kind, c.kind);
    EXPECT_EQ(store->calls[0].mime_type, c.mime_type);
  }
}

TEST(InlineReferencesTest, FailuresStopAtTheFirstBadURL) {
  auto store = std::make_shared<RecordingStore>();
  // The second of three saves fails, so the third URL must never reach the store: two calls in
  // all.
  store->fail_at = 2;
  auto out = InlineReferences(store).Compact(
      Context(), RequestOf("image", {"data:image/png;base64,AA", "data:image/png;base64,BB",
                                     "data:image/png;base64,CC"}));
  EXPECT_EQ(out.error().Message(), "保存参考素材失败: disk full");
  EXPECT_EQ(store->calls.size(), 2u);

  // With ";base64" removed the header is empty, which ParseMediaType refuses. The error comes
  // before any save, so reusing this store adds no call.
  auto bad_type =
      InlineReferences(store).Compact(Context(), RequestOf("video", {"data:;base64,AA"}));
  EXPECT_TRUE(Is(bad_type.error(), ErrInvalidInlineReferenceType()));

  // The plain URL passes without a store; the data URI after it is what raises the error. The next
  // check has only the plain URL and therefore succeeds.
  auto no_store = InlineReferences(nullptr).Compact(
      Context(), RequestOf("image", {"https://x", "data:image/png;base64,AA"}));
  EXPECT_EQ(no_store.error().Message(), "素材库不可用，无法保存参考素材");
  PLUVO_EXPECT_OK(InlineReferences(nullptr).Compact(Context(), RequestOf("image", {"https://x"})));

  // The list is empty, so the error can only come from the context check that runs before the
  // loop.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(
      Is(InlineReferences(store).Compact(ctx, RequestOf("image", {})).error(), ErrCanceled()));
}

TEST(MediaTypeTest, ParsesTypesAndParameters) {
  struct Case {
    const char* text;
    const char* type;  // nullptr when refused
  };
  // The first five rows are accepted: a type without a slash and a trailing ";" are both allowed.
  // "a=1; A=2" is refused because parameter names are compared in lower case, which makes it a
  // repeat.
  const Case cases[] = {
      {"video/mp4", "video/mp4"},
      {" Image/PNG ", "image/png"},
      {"audio/mpeg; codecs=\"mp3\"; rate=44100", "audio/mpeg"},
      {"text/plain;", "text/plain"},
      {"form-data", "form-data"},
      {"", nullptr},
      {"video/", nullptr},
      {"video/mp4/x", nullptr},
      {"video mp4", nullptr},
      {"video/mp4; codecs", nullptr},
      {"video/mp4; a=1; A=2", nullptr},
      {"video/mp4; a=\"open", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> type = ParseMediaType(c.text);
    if (c.type == nullptr) {
      // The streamed value is evaluated only when the expectation fails, which is when type holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(type.has_value()) << *type;
    } else {
      // Compares an optional with a C string, so an empty optional fails the check instead of
      // being dereferenced.
      EXPECT_EQ(type, c.type);
    }
  }
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
