/*
 * Runs requests through ValidateParams for image, chat, quality, video and text models, then
 * checks the video spec and the text patterns directly. The models come from JSON entries that are
 * decoded as a manifest, some of them altered first to reach a certain rule. The request cases sit
 * in one table and compare the full error message, so they also pin down which rule speaks first
 * when several could.
 */
#include "packages/providers/quorvel/validation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using testing::Json;
namespace gen = generationengine;

// Wraps the entry in a manifest of one model and decodes its text. On failure it records the error
// and returns an empty model, because EXPECT_TRUE doesn't stop the function and models[0] must not
// be read then.
ManifestModel Decode(const Json& entry) {
  Result<Manifest> manifest = DecodeManifest(testing::Manifest({entry}).dump());
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? manifest->models[0] : ManifestModel{};
}

// Expects a JSON object, whose members become the parameters with their JSON types kept. That is
// what lets the cases tell the number 2 from the text "2".
gen::Params ParamsOf(const Json& object) {
  gen::Params params;
  for (const auto& [key, value] : object.items()) params[key] = json::Value(value);
  return params;
}

// An image model whose three qualities differ in what they allow: "high" has two sizes and takes
// one reference, "low" takes none, and "medium" is declared but unavailable. Each one leads to a
// different branch of the quality check.
Json QualityImageModel() {
  Json entry = testing::ImageModel();
  entry["image"]["defaultQuality"] = "high";
  entry["image"]["qualityOptions"] = {
      {{"value", "high"},
       {"sizes",
        {testing::Size("1:1", "1K", "1024x1024"), testing::Size("16:9", "1K", "1344x768")}},
       {"referenceSizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"maxReferenceImages", 1},
       {"available", true}},
      {{"value", "low"},
       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"referenceSizes", Json::array()},
       {"maxReferenceImages", 0},
       {"available", true}},
      {{"value", "medium"},
       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"referenceSizes", Json::array()},
       {"maxReferenceImages", 0},
       {"available", false}}};
  return entry;
}

TEST(QuorvelValidate, JudgesRequestsAgainstTheirModel) {
  const ManifestModel images = Decode(testing::ImageModel());
  const ManifestModel chat = Decode(testing::ImageModel("chat", "chat-image"));
  const ManifestModel quality = Decode(QualityImageModel());
  const ManifestModel video = Decode(testing::VideoModel());
  Json no_audio_entry = testing::VideoModel();
  no_audio_entry["video"]["supportsGenerateAudio"] = false;
  // Both switches are cleared because ValidRemoteVideo refuses audio that is on by default without
  // support for it. The minimum of one reference image serves a separate case below.
  no_audio_entry["video"]["generateAudio"] = false;
  no_audio_entry["video"]["minReferenceImages"] = 1;
  const ManifestModel no_audio = Decode(no_audio_entry);
  Json fixed_entry = testing::VideoModel();
  fixed_entry["video"]["fixedGenerateAudio"] = true;
  const ManifestModel fixed = Decode(fixed_entry);
  const ManifestModel text = Decode(testing::TextModel());

  // These messages are shared by several cases. Those used less often are written out in their
  // case.
  const std::string too_many = "当前 Quorvel 型号的参考素材数量超过限制";
  const std::string spec = "当前 Quorvel 型号的图片参数或参考模式规格不受支持";
  const std::string count = "当前 Quorvel 型号的图片数量超出范围";
  const std::string video_values = "当前 Quorvel 视频型号的比例、分辨率或时长不受支持";
  const Json video_ok = {{"aspectRatio", "16:9"}, {"resolution", "4k"}, {"duration", "6"}};
  struct Case {
    std::string name;
    const ManifestModel* model;
    Json params;
    int64_t references;
    std::string want;  // empty: passes
  };
  // Takes the parameters by value, so each case changes its own copy and video_ok stays as it is.
  auto with = [](Json params, const std::string& key, Json value) {
    params[key] = std::move(value);
    return params;
  };
  // Neighbouring cases often differ in one point only. A third parameter fails on the number of
  // keys, while a wrong key in place of n has the right number and gets named in the message. The
  // count 4.0 passes as a whole number and 2.5 doesn't. The size 1344x768 passes without
  // references and fails with one, because it is then looked up in the reference sizes.
  const std::vector<Case> cases = {
      {"declared size", &images, {{"size", "1344x768"}, {"n", 2}}, 0, ""},
      {"a third parameter",
       &images,
       {{"size", "1344x768"}, {"n", 2}, {"quality", "high"}},
       0,
       spec},
      {"an undeclared key in place of n",
       &images,
       {{"size", "1344x768"}, {"quality", "high"}},
       0,
       "当前 Quorvel 型号不支持参数 quality"},
      {"undeclared size", &images, {{"size", "999x999"}, {"n", 1}}, 0, spec},
      {"size without references only", &images, {{"size", "1344x768"}, {"n", 1}}, 1, spec},
      {"reference size", &images, {{"size", "1024x1024"}, {"n", 1}}, 1, ""},
      {"more references than maxTotal", &images, {{"size", "1024x1024"}, {"n", 1}}, 2, too_many},
      {"a negative reference count", &images, {{"size", "1024x1024"}, {"n", 1}}, -1, too_many},
      {"n of 2.5", &images, {{"size", "1024x1024"}, {"n", 2.5}}, 0, count},
      {"n as text", &images, {{"size", "1024x1024"}, {"n", "2"}}, 0, count},
      {"n outside the count options", &images, {{"size", "1024x1024"}, {"n", 3}}, 0, count},
      {"n of 0", &images, {{"size", "1024x1024"}, {"n", 0}}, 0, count},
      {"n of 4.0", &images, {{"size", "1024x1024"}, {"n", 4.0}}, 0, ""},
      {"chat pair", &chat, {{"aspectRatio", "16:9"}, {"imageSize", "1K"}, {"n", 1}}, 0, ""},
      {"chat pair not declared",
       &chat,
       {{"aspectRatio", "16:9"}, {"imageSize", "2K"}, {"n", 1}},
       0,
       spec},
      {"chat with size", &chat, {{"size", "1024x1024"}, {"n", 1}}, 0, spec},
      {"quality and its size",
       &quality,
       {{"size", "1344x768"}, {"n", 1}, {"quality", "high"}},
       0,
       ""},
      {"a size the quality lacks",
       &quality,
       {{"size", "2048x2048"}, {"n", 1}, {"quality", "high"}},
       0,
       spec},
      {"no quality",
       &quality,
       {{"size", "1024x1024"}, {"n", 1}},
       0,
       "当前 Quorvel 型号的图片质量不受支持"},
      {"an unknown quality",
       &quality,
       {{"size", "1024x1024"}, {"n", 1}, {"quality", "ultra"}},
       0,
       "当前 Quorvel 型号的图片质量不受支持"},
      {"an unavailable quality",
       &quality,
       {{"size", "1024x1024"}, {"n", 1}, {"quality", "medium"}},
       0,
       "当前 Quorvel 图片质量或参考模式不可用"},
      {"a reference with a quality that takes none",
       &quality,
       {{"size", "1024x1024"}, {"n", 1}, {"quality", "low"}},
       1,
       "当前 Quorvel 图片质量或参考模式不可用"},
      {"a reference with the quality's reference size",
       &quality,
       {{"size", "1024x1024"}, {"n", 1}, {"quality", "high"}},
       1,
       ""},
      {"text model with any parameters", &text, {{"anything", 1}}, 0, ""},
      {"text model over maxTotal", &text, Json::object(), 1, too_many},
      {"video", &video, video_ok, 3, ""},
      {"video with duration as a number", &video, with(video_ok, "duration", 4), 0, ""},
      {"video duration over the maximum", &video, with(video_ok, "duration", "7"), 0, video_values},
      {"video duration with a fraction", &video, with(video_ok, "duration", 4.5), 0, video_values},
      {"video ratio not declared", &video, with(video_ok, "aspectRatio", "1:1"), 0, video_values},
      {"video without duration",
       &video,
       {{"aspectRatio", "16:9"}, {"resolution", "4k"}},
       0,
       video_values},
      {"video with an undeclared key", &video, with(video_ok, "seed", 1), 0,
       "当前 Quorvel 视频型号不支持参数 seed"},
      {"video audio switch", &video, with(video_ok, "generateAudio", false), 0, ""},
      {"video audio as text", &video, with(video_ok, "generateAudio", "yes"), 0,
       "生成声音必须为开关值"},
      {"audio switched off where it is fixed", &fixed, with(video_ok, "generateAudio", false), 0,
       "当前 Quorvel 视频型号固定生成声音，请刷新参数后重试"},
      {"audio sent without support", &no_audio, with(video_ok, "generateAudio", true), 1,
       "当前 Quorvel 视频型号不支持生成声音参数"},
      {"fewer references than the minimum", &no_audio, video_ok, 0,
       "当前 Quorvel 视频型号至少需要 1 张参考图"},
      {"video references over maxTotal", &video, video_ok, 4, too_many},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace puts the case name beside a failure. The EXPECT
    // checks let the remaining cases run after one fails.
    SCOPED_TRACE(c.name);
    Error err = ValidateParams(*c.model, ParamsOf(c.params), c.references);
    if (c.want.empty()) {
      // An Error converts to true when it holds a failure, so a case that should pass expects
      // false and prints the message if there is one.
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(QuorvelValidate, VideoDeclarationAndPatterns) {
  const ManifestModel video = Decode(testing::VideoModel());
  VideoSpec spec = VideoSpecOf(video);
  EXPECT_EQ(spec.ratios, (std::vector<std::string>{"16:9", "9:16"}));
  EXPECT_EQ(spec.max_images + spec.max_videos + spec.max_audios, 3);
  // Compares addresses, not contents: the spec must point at the model's own policy, so video has
  // to stay alive while spec is used.
  EXPECT_EQ(spec.references, &video.references);
  // An incomplete spec is made by hand. With empty parameters there is no unknown key to report,
  // and the message shows that the spec is judged before the missing ratio, resolution and
  // duration.
  spec.min_duration = 0;
  EXPECT_EQ(ValidateVideoParams({}, 0, spec).Message(), "Quorvel 视频参数声明不完整");

  for (std::string_view ok : {"1:1", "21:9", "adaptive"}) EXPECT_TRUE(ValidRatio(ok)) << ok;
  // Covers a leading zero, a zero side, a missing colon, a second colon, a capital letter in the
  // keyword and an empty left side.
  for (std::string_view bad : {"01:1", "1:0", "1", "1:1:1", "Adaptive", ":9"}) {
    EXPECT_FALSE(ValidRatio(bad)) << bad;
  }
  // These are the limits of a side: 10 is the smallest and 99999 the largest. The refused ones
  // below have one digit, six digits, a capital X and a leading zero.
  for (std::string_view ok : {"10x10", "99999x1024"}) EXPECT_TRUE(ValidSize(ok)) << ok;
  for (std::string_view bad : {"1x10", "100000x10", "1024X1024", "0124x1024"}) {
    EXPECT_FALSE(ValidSize(bad)) << bad;
  }
  EXPECT_TRUE(ValidResolution("1080p"));
  // Sixteen characters is the longest accepted text, and the next line shows that one more fails.
  // The last check is about position: a dash may not come first.
  EXPECT_TRUE(ValidResolution(std::string(16, 'r')));
  EXPECT_FALSE(ValidResolution(std::string(17, 'r')));
  EXPECT_FALSE(ValidResolution("-1k"));
}

}  // namespace
}  // namespace pluvo::providers::quorvel
