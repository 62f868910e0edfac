/*
 * Runs MoveInlineContent against a real artifact store in a temporary directory and reads the
 * artifacts back to compare their bytes. The fixture opens the store and offers two helpers: Move
 * stores a response's inline content, and Content reads an asset's bytes again. The tests cover
 * content that is moved, assets that must stay untouched, content that fails the move, and
 * repeated moves. GoogleTest builds a fresh fixture for each test, so no artifact is carried from
 * one to the next.
 */
#include "services/server/internal/service/generation/results/inline_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/artifacts/store.h"

namespace pluvo::service::generation::results {
namespace {

using generationengine::Asset;
using generationengine::Response;

class InlineContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The small limit of 64 lets a 65-byte asset overrun it, while the 18-byte picture fits.
    auto store = generationengine::artifacts::Store::Open(dir_.path() + "/artifacts", 64);
    PLUVO_ASSERT_OK(store);
    store_ = std::move(store).value();
  }

  // The stored bytes behind an artifact asset, or the read's error text.
  std::string Content(const Asset& asset) {
    auto in = store_->Read(Context::Background(), asset);
    // Returned as text, so the caller's comparison fails and prints the reason.
    if (!in.ok()) return "read failed: " + in.error().Message();
    std::string bytes;
    // Shorter than the 18-byte picture, so reading that back takes more than one call.
    char buffer[16];
    for (;;) {
      Result<size_t> n = (*in)->Read(buffer, sizeof buffer);
      if (!n.ok()) return "read failed: " + n.error().Message();
      // Zero bytes mark the end; a short read does not.
      if (*n == 0) break;
      bytes.append(buffer, *n);
    }
    (*in)->Close().Ignore();
    return bytes;
  }

  Result<Response> Move(Response response) {
    // The scope is fixed, so the keys of two moves can differ only by asset position and inline
    // text.
    return MoveInlineContent(Context::Background(), store_->Sink(), "gpx-1", std::move(response));
  }

  // Declared before store_ and so destroyed after it: the directory outlives the store.
  testsupport::TempDir dir_;
  std::unique_ptr<generationengine::artifacts::Store> store_;
};

TEST_F(InlineContentTest, InlineAssetsBecomeArtifactsOfTheirDecodedBytes) {
  const std::string png = "\x89PNG small picture";
  const std::string encoded = EncodeBase64(png);
  struct Case {
    const char* name;
    Asset asset;
    std::string mime_type;  // of the stored artifact and the moved asset
  };
  // The encoded picture has 24 characters; the split after 8 puts a line break inside it, which
  // decoding must skip. The data URI cases show which type wins: image/webp from the header beats
  // the asset's image/png, and the empty type in "data:;base64," falls back to
  // application/octet-stream. The video case puts a data URI in the base64 field, with a space and
  // a newline around it to be trimmed.
  const Case cases[] = {
      {"base64 with its type",
       {.kind = "image", .base64 = encoded, .mime_type = "image/png"},
       "image/png"},
      {"base64 in lines",
       {.kind = "image",
        .base64 = encoded.substr(0, 8) + "\r\n" + encoded.substr(8),
        .mime_type = "image/png"},
       "image/png"},
      {"base64 without a type", {.kind = "image", .base64 = encoded}, "application/octet-stream"},
      {"a data URI names its own type",
       {.kind = "image", .url = "data:image/webp;base64," + encoded, .mime_type = "image/png"},
       "image/webp"},
      {"a data URI given as the base64 text",
       {.kind = "video", .base64 = " data:video/mp4;base64," + encoded + "\n"},
       "video/mp4"},
      {"a data URI without a type",
       {.kind = "audio", .url = "data:;base64," + encoded},
       "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asset asset = c.asset;
    // Metadata is not handed to the store, so it must come through on the asset itself.
    asset.metadata["seed"] = nlohmann::ordered_json(7);
    Result<Response> moved = Move(Response{.id = "r", .assets = {asset}});
    PLUVO_ASSERT_OK(moved);
    ASSERT_EQ(moved->assets.size(), 1u);
    const Asset& kept = moved->assets[0];
    EXPECT_TRUE(kept.url.starts_with("generation-artifact://")) << kept.url;
    EXPECT_EQ(kept.base64, "");
    EXPECT_EQ(kept.kind, c.asset.kind);
    EXPECT_EQ(kept.mime_type, c.mime_type);
    EXPECT_EQ(kept.metadata, asset.metadata);
    EXPECT_EQ(Content(kept), png);
  }
}

TEST_F(InlineContentTest, AssetsWithoutInlineContentOrKindStayAsTheyAre) {
  // Three assets have a URL that is not a data URI, one has base64 but an empty kind, and one has
  // no content at all.
  const Response response{
      .id = "r",
      .text = "words",
      .assets = {
          {.kind = "image", .url = "https://cdn.example/1.png", .mime_type = "image/png"},
          {.kind = "image", .url = "/api/v1/media/assets/a1/content"},
          {.kind = "image", .url = "generation-artifact://" + std::string(64, 'a')},
          {.kind = "", .base64 = EncodeBase64("no kind"), .mime_type = "image/png"},
          {.kind = "image"},
      }};
  Result<Response> moved = Move(response);
  PLUVO_ASSERT_OK(moved);
  // Comparing the whole response also covers its id, its text and the order of the assets.
  EXPECT_EQ(*moved, response);
}

TEST_F(InlineContentTest, ContentThatCannotBeStoredFailsTheMove) {
  struct Case {
    const char* name;
    Asset asset;
    std::string error;
  };
  // "a!bc" fails in decoding; "data:image/png,raw" has no ";base64" before its comma, and
  // "data:image/png" has no comma. "DATA:" counts as inline because that check lower-cases, but it
  // is not split as a data URI, so its colon reaches the decoder. The last two decode well, to 65
  // bytes and to none.
  const Case cases[] = {
      {"not base64", {.kind = "image", .base64 = "a!bc"}, "illegal base64 data"},
      {"a data URI that is not base64",
       {.kind = "image", .url = "data:image/png,raw"},
       "invalid data URI"},
      {"a data URI without content",
       {.kind = "image", .url = "data:image/png"},
       "invalid data URI"},
      // The library reads it as base64 too: to it only a lower-case scheme starts a data URI.
      {"an upper-case data scheme",
       {.kind = "audio", .url = "DATA:;base64," + EncodeBase64("sound")},
       "illegal base64 data"},
      {"more than the store keeps",
       {.kind = "image", .base64 = EncodeBase64(std::string(65, 'x'))},
       "artifact is empty or exceeds the size limit"},
      {"nothing after decoding",
       {.kind = "image", .url = "data:image/png;base64,"},
       "artifact is empty or exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asset fine{.kind = "image", .base64 = EncodeBase64("ok"), .mime_type = "image/png"};
    // The good asset comes first, so one bad asset must fail the move even after an earlier one
    // was stored.
    Result<Response> moved = Move(Response{.id = "r", .assets = {fine, c.asset}});
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().Message(), c.error);
  }
}

TEST_F(InlineContentTest, EachContentKeepsItsOwnArtifactAndAMoveRepeatsItself) {
  const Asset first{.kind = "image", .base64 = EncodeBase64("first"), .mime_type = "x/y"};
  const Asset second{.kind = "image", .base64 = EncodeBase64("second"), .mime_type = "x/y"};
  // All three assets sit at position 0 of the same scope, so their keys differ only in the hash of
  // the inline text: one and again share a key, other gets its own.
  Result<Response> one = Move(Response{.id = "r", .assets = {first}});
  Result<Response> again = Move(Response{.id = "r", .assets = {first}});
  Result<Response> other = Move(Response{.id = "r", .assets = {second}});
  PLUVO_ASSERT_OK(one);
  PLUVO_ASSERT_OK(again);
  PLUVO_ASSERT_OK(other);
  EXPECT_EQ(again->assets[0].url, one->assets[0].url);
  // The same position with other content never reads the earlier bytes back.
  EXPECT_NE(other->assets[0].url, one->assets[0].url);
  // Read after the later moves: storing "second" must not have replaced the bytes of "first".
  EXPECT_EQ(Content(one->assets[0]), "first");
  EXPECT_EQ(Content(other->assets[0]), "second");
}

}  // namespace
}  // namespace pluvo::service::generation::results
