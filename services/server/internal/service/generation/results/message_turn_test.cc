/*
 * Feeds hand-built plug-in responses to FromPlugin and WithAssetTitle and compares the resulting
 * turns field by field, then tests the metadata readers on their own. Metadata is written as JSON
 * text and goes through Meta, so numbers, booleans and lists have the types that a real parse
 * gives them. The table tests run their cases in one loop and use SCOPED_TRACE, so a failed
 * expectation names its case. Expected messages are compared exactly, down to spaces and
 * full-width punctuation.
 */
#include "services/server/internal/service/generation/results/message_turn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/results/metadata_values.h"

namespace pluvo::service::generation::results {
namespace message_turn_test {

using generationengine::Asset;
using generationengine::Params;
using generationengine::Response;

// Copies the top-level members of a JSON object into a Params map; nested values go in whole.
// Malformed text makes parse throw, which fails the calling test.
Params Meta(const char* json_object) {
  Params out;
  // Needs a name: items() only refers to the object, so before C++23 a loop over a temporary would
  // read a destroyed value.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json_object);
  for (const auto& [key, value] : parsed.items()) out[key] = value;
  return out;
}

Asset Image(std::string url) { return Asset{.kind = "image", .url = std::move(url)}; }

// Covers how kind, status and content together choose the status, message and error. A response
// that sets no status is expected to end as completed, except for an image answer without assets,
// which ends as failed.
TEST(FromPluginTest, MessagesByKindAndStatus) {
  struct Case {
    const char* name;
    const char* kind;
    Response response;
    const char* status;
    const char* message;
    const char* error;
  };
  // Missing content counts only once the run has ended: blank text with "completed" gets the
  // message about missing text, the same blank text with "running" does not. For an image answer
  // without assets, failure_message from the metadata replaces the message but leaves the error as
  // it is. In the provider error case "error" is blank, so the trimmed "error_message" is
  // expected, and the asset does not turn the failed status into a success.
  const Case cases[] = {
      {"blank text completed",
       "text",
       {.status = "completed", .text = "  "},
       "completed",
       "文本生成已完成，但未返回文本。",
       ""},
      {"blank text running", "text", {.status = "running"}, "running", "文本生成已完成。", ""},
      {"text", "text", {.text = "hello"}, "completed", "文本生成已完成。", ""},
      {"audio without assets", "audio", {}, "completed", "音频生成已完成，但未返回音频素材。", ""},
      {"image without assets",
       "image",
       {},
       "failed",
       "图像生成失败。",
       "生成请求已完成，但未返回图片素材。"},
      {"image without assets, own failure message",
       "image",
       {.metadata = Meta(R"({"failure_message":"内容被拦截"})")},
       "failed",
       "内容被拦截",
       "生成请求已完成，但未返回图片素材。"},
      {"image still running without assets",
       "image",
       {.status = "running"},
       "running",
       "生成请求已完成。",
       ""},
      {"image",
       "image",
       {.assets = {Image("https://cdn.example.com/a.png")}},
       "completed",
       "生成请求已完成。",
       ""},
      {"failed with provider error text",
       "image",
       {.status = "failed",
        .assets = {Image("https://cdn.example.com/a.png")},
        .metadata = Meta(R"({"error":"  ","error_message":" quota used up "})")},
       "failed",
       "生成请求失败。",
       "quota used up"},
      {"failed with task status text",
       "video",
       {.status = "failed", .metadata = Meta(R"({"task_status_msg":"rejected"})")},
       "failed",
       "生成请求失败。",
       "rejected"},
      {"video still running",
       "video",
       {.status = "running"},
       "running",
       "视频生成任务已提交，完成后请再次检查状态。",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::generationrecords::GenerationMessageResponse turn = FromPlugin(c.kind, c.response);
    EXPECT_EQ(turn.status, c.status);
    EXPECT_EQ(turn.message, c.message);
    EXPECT_EQ(turn.error, c.error);
    // Holds for every kind and status in the table.
    EXPECT_EQ(turn.role, "assistant");
  }
}

// Both images are present in each case and only the metadata varies, so the first number in the
// expected message stays 2 while the total depends on which counts the metadata gives.
TEST(FromPluginTest, PartialImageResults) {
  Response two{
      .status = "completed",
      .assets = {Image("https://cdn.example.com/1.png"), Image("https://cdn.example.com/2.png")}};
  struct Case {
    const char* name;
    const char* metadata;
    const char* message;
    const char* error;
  };
  // The total is the requested count if there is one: 4.0 gives 2/4. Otherwise it is produced plus
  // failed: 2.9 truncates to 2 and gives 2/4, while a failed count of 0 still gives 2/3, as a
  // partial result has at least one failure. From failure_messages only the non-blank texts are
  // joined, so " " and 7 drop out. "yes" is not a true value, so that turn reads as a full
  // success.
  const Case cases[] = {
      // Counts decoded from JSON arrive as floating-point numbers.
      {"requested count above produced", R"({"partial_success":true,"requested_image_count":4.0})",
       "部分成功：已生成 2/4 张，其余失败。", "部分图片生成失败。"},
      {"no requested count, no failures", R"({"partial_success":"TRUE","failed_image_count":0})",
       "部分成功：已生成 2/3 张，其余失败。", "部分图片生成失败。"},
      {"failed count", R"({"partial_success":true,"failed_image_count":2.9,
          "failure_messages":["第三张超时", " ", 7, "第四张被拦截"]})",
       "部分成功：已生成 2/4 张，其余失败。", "第三张超时；第四张被拦截"},
      {"unconfirmed images", R"({"partial_success":true,"unconfirmed_image_count":1})",
       "部分成功：已保留 2 张图片，部分生成结果和费用仍待确认，其余请求已停止。",
       "部分图片生成失败。"},
      {"not partial", R"({"partial_success":"yes"})", "生成请求已完成。", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = two;
    response.metadata = Meta(c.metadata);
    domain::generationrecords::GenerationMessageResponse turn = FromPlugin("image", response);
    // A partial result is still a completed one; the shortfall shows in the message and the error.
    EXPECT_EQ(turn.status, "completed");
    EXPECT_EQ(turn.message, c.message);
    EXPECT_EQ(turn.error, c.error);
  }
}

TEST(FromPluginTest, AssetsFieldsAndWarnings) {
  // Four assets go in. The second has a poster but neither URL nor base64, so it disappears, and
  // output positions 1 and 2 hold the third and fourth inputs.
  Response response{
      .id = "resp-1",
      .model = "m",
      .assets = {Asset{.kind = "image",
                       .url = "/api/v1/media-assets/lib-1/content",
                       .mime_type = "image/png",
                       .metadata = Meta(R"({"posterUrl":"/p2","poster_url":"/p1",
                                            "downloadPath":"/d2"})")},
                 Asset{.kind = "image", .metadata = Meta(R"({"poster_url":"/lost"})")},
                 Asset{.kind = "video",
                       .url = "https://cdn.example.com/v.mp4",
                       .metadata = Meta(R"({"posterUrl":"/only"})")},
                 Asset{.kind = "image", .base64 = "iVBORw0KGgo="}},
      .usage = {.input_tokens = 1,
                .output_tokens = 2,
                .total_tokens = 3,
                .reasoning_tokens = 4,
                .cached_tokens = 5},
      .metadata = Meta(R"({"asset_cache_warnings":["caching remote asset: boom","bad url"],
                           "error_code":" invalid_parameter ","error_type":"input",
                           "retryable":"true"})")};
  domain::generationrecords::GenerationMessageResponse turn = FromPlugin("image", response);
  EXPECT_EQ(turn.id, "resp-1");
  // Cache warnings do not change the outcome; they follow the normal message after a space, joined
  // by a full-width semicolon.
  EXPECT_EQ(turn.message, "生成请求已完成。 本地素材缓存失败：caching remote asset: boom；bad url");
  ASSERT_EQ(turn.assets.size(), 3u);  // the asset without content is dropped
  // The id comes from the path of the local media URL; the outside URL at position 1 gives an
  // empty id.
  EXPECT_EQ(turn.assets[0].asset_id, "lib-1");
  // Both spellings are set on this asset and the snake_case one wins. The video at position 1 has
  // only posterUrl, which then serves as the fallback.
  EXPECT_EQ(turn.assets[0].poster_url, "/p1");
  EXPECT_EQ(turn.assets[0].download_path, "/d2");
  EXPECT_EQ(turn.assets[0].mime_type, "image/png");
  EXPECT_EQ(turn.assets[1].asset_id, "");
  EXPECT_EQ(turn.assets[1].poster_url, "/only");
  EXPECT_EQ(turn.assets[2].base64, "iVBORw0KGgo=");
  EXPECT_EQ(turn.usage.cached_tokens, 5);
  EXPECT_EQ(turn.usage.reasoning_tokens, 4);
  EXPECT_EQ(turn.error_code, "invalid_parameter");
  EXPECT_EQ(turn.error_type, "input");
  EXPECT_TRUE(turn.retryable);

  // Without an id in the response one is generated. Its value is not fixed by the input, so only
  // the prefix and the 16 characters after it are checked.
  domain::generationrecords::GenerationMessageResponse unnamed = FromPlugin("image", Response{});
  EXPECT_TRUE(strings::HasPrefix(unnamed.id, "generation-")) << unnamed.id;
  EXPECT_EQ(unnamed.id.size(), std::string("generation-").size() + 16);
}

TEST(FromPluginTest, WithAssetTitleFillsOnlyBlankTitles) {
  domain::generationrecords::GenerationMessageResponse turn;
  turn.assets.resize(2);
  turn.assets[0].title = "own";
  turn.assets[1].title = "  ";
  domain::generationrecords::GenerationMessageResponse titled = WithAssetTitle("  Hero  ", turn);
  EXPECT_EQ(titled.assets[0].title, "own");
  EXPECT_EQ(titled.assets[1].title, "Hero");
  // A blank title gives back an equal turn, so the second asset keeps its own "  " and is not
  // cleared.
  EXPECT_EQ(WithAssetTitle(" ", turn), turn);
}

TEST(MetadataValuesTest, TypedReads) {
  // The values sit at the edges of each reader: -2.7 must become -2 and not -3, and 1e300 is
  // finite but too large for int64_t, so it reads as 0.
  Params m = Meta(R"({"text":"  a  ","number":3,"float":-2.7,"big":1e300,"flag":true,
                      "flag_text":" True ","list":["x"," ",1,"y "],"object":{"k":"v"},
                      "null":null})");
  EXPECT_EQ(StringFromMetadata(m, "text"), "a");
  EXPECT_EQ(StringFromMetadata(m, "number"), "");
  EXPECT_EQ(StringFromMetadata(m, "missing"), "");
  // "y " keeps its space: trimming only decides whether a member is blank, unlike
  // StringFromMetadata, which returns the trimmed text.
  EXPECT_EQ(StringSliceFromMetadata(m, "list"), (std::vector<std::string>{"x", "y "}));
  EXPECT_TRUE(StringSliceFromMetadata(m, "text").empty());
  EXPECT_TRUE(BoolFromMetadata(m, "flag"));
  EXPECT_TRUE(BoolFromMetadata(m, "flag_text"));
  // A non-zero number is not taken as true; only a boolean or the text "true" is.
  EXPECT_FALSE(BoolFromMetadata(m, "number"));
  EXPECT_FALSE(BoolFromMetadata(m, "null"));
  EXPECT_EQ(IntegerFromMetadata(m, "number"), 3);
  EXPECT_EQ(IntegerFromMetadata(m, "float"), -2);
  EXPECT_EQ(IntegerFromMetadata(m, "big"), 0);
  EXPECT_EQ(IntegerFromMetadata(m, "text"), 0);
  EXPECT_EQ(IntegerFromMetadata(m, "object"), 0);
}

}  // namespace message_turn_test
}  // namespace pluvo::service::generation::results
