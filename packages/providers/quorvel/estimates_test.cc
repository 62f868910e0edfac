/*
 * Runs EstimateCredits end to end against a fake HTTP gateway that records each request and
 * answers with whatever JSON and status the test has set. EstimateFixture joins that gateway to a
 * config and to one video and one image model compiled from test manifests. The tests cover which
 * answers are accepted, what body each kind of route sends, and which requests are refused before
 * any call; the recorded calls show whether the gateway was reached. The duration and count
 * helpers are also tested directly.
 */
#include "packages/providers/quorvel/estimates.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/time_text.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// The gateway's two estimate routes, answering what a test sets.
struct EstimateGateway {
  EstimateGateway()
      : server({{"POST", "/images/estimate", Route("/images/estimate")},
                {"POST", "/videos/estimate", Route("/videos/estimate")}}) {}

  testing::FakeGateway::Handler Route(std::string path) {
    // The path is captured by value because the handler outlives this call. Requests are logged
    // before the answer is written, so calls holds them in order of arrival.
    return [this, path](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
      std::lock_guard lock(mu);
      calls.push_back({path, Json::parse(req.body)});
      res.status = status;
      res.Content(answer.dump(), "application/json");
    };
  }

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;
  int status = 200;
  Json answer;
  // Declared last so that it is built after, and destroyed before, the mutex, log and answer its
  // handlers use.
  testing::FakeGateway server;
};

// Takes the entry through the real decoder and compiler, so the tests use a model shaped as
// production code makes it. The subject is set by hand, as EstimateCredits looks up the credential
// by it.
RemoteModel Compiled(const Json& entry) {
  Result<Manifest> manifest = DecodeManifest(testing::Manifest({entry}).dump());
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  Result<CompiledCatalog> compiled = CompileCatalog(manifest->models);
  EXPECT_TRUE(compiled.ok()) << compiled.error().Message();
  RemoteModel model = compiled->models.begin()->second;
  model.subject = "subject-1";
  return model;
}

// A valid answer for tests to alter. Its expiry of 30 s is under the 60 s cap, so it is not cut,
// and it is computed at the call, so build the answer shortly before use.
Json Estimated(const std::string& credits, const std::string& scope = "generation_request") {
  return {{"state", "estimated"},
          {"credits", credits},
          {"scope", scope},
          {"basis", "account"},
          {"expiresAt", FormatRFC3339Nano(Time::Now().Add(30s))}};
}

// The gateway must stay the first member: config's initializer reads the server's URL, and members
// are initialized in declaration order.
struct EstimateFixture {
  EstimateFixture()
      : config{.base_url = gateway.server.url(),
               .credentials = std::make_shared<testing::SwitchableAccount>()},
        video(Compiled(testing::VideoModel())),
        image(Compiled(testing::ImageModel())) {}

  Result<gen::Estimate> Video(gen::EstimateRequest request) {
    // Defaults are filled in only when no parameters are given; a test that sets one has to supply
    // all it needs.
    if (request.params.empty()) {
      request.params = {{"aspectRatio", json::Value(Json("16:9"))},
                        {"resolution", json::Value(Json("720p"))},
                        {"duration", json::Value(Json(5))}};
    }
    return EstimateCredits(Context::Background(), config, video, video.route, request);
  }
  Result<gen::Estimate> Image(gen::EstimateRequest request) {
    return EstimateCredits(Context::Background(), config, image, image.route, request);
  }

  EstimateGateway gateway;
  Config config;
  RemoteModel video;
  RemoteModel image;
};

TEST(QuorvelEstimates, PassesOnlyWellFormedPrices) {
  EstimateFixture f;
  for (const std::string credits : {"0", "12", "0.25"}) {
    f.gateway.answer = Estimated(credits);
    Result<gen::Estimate> estimate = f.Video({});
    ASSERT_TRUE(estimate.ok()) << estimate.error().Message();
    EXPECT_EQ(estimate->state, "estimated");
    EXPECT_EQ(estimate->amount, credits);
    ASSERT_TRUE(estimate->unit);
    EXPECT_EQ(estimate->unit->id, "quorvel.credits");
    EXPECT_EQ(estimate->unit->label.at("zh-CN"), "积分");
  }
  // Each value breaks one rule of the amount format: leading zero, sign, exponent, and length,
  // with 65 digits against a limit of 64.
  for (const std::string& credits :
       std::vector<std::string>{"01.5", "-1", "1e3", std::string(65, '1')}) {
    f.gateway.answer = Estimated(credits);
    EXPECT_EQ(f.Video({}).error().Message(), "Quorvel 积分预估金额无效") << credits;
  }
  struct Case {
    std::function<void(Json&)> change;
    std::string message;
  };
  // Each case spoils one field of an otherwise valid answer, so the message shows which check
  // fired. The padding alone is 16384 characters, so with the other fields the body exceeds the
  // size limit though its JSON is well formed.
  const std::vector<Case> cases = {
      {[](Json& a) { a["state"] = "maybe"; }, "Quorvel 积分预估金额无效"},
      {[](Json& a) { a["basis"] = "list"; }, "Quorvel 积分预估依据无效"},
      {[](Json& a) { a["scope"] = "image_output"; }, "Quorvel 积分预估范围无效"},
      {[](Json& a) { a["expiresAt"] = FormatRFC3339Nano(Time::Now().Add(-1s)); },
       "Quorvel 积分预估已过期"},
      {[](Json& a) { a["expiresAt"] = "soon"; }, "Quorvel 积分预估已过期"},
      {[](Json& a) { a["credits"] = 12; }, "Quorvel 积分预估响应无效"},
      {[](Json& a) { a["padding"] = std::string(16384, 'x'); }, "Quorvel 积分预估响应无效"},
  };
  for (const Case& c : cases) {
    Json answer = Estimated("1");
    c.change(answer);
    f.gateway.answer = answer;
    EXPECT_EQ(f.Video({}).error().Message(), c.message);
  }
  // The same body is refused with status 201 and accepted with 200, so only the status decides.
  f.gateway.answer = Estimated("1", "video_output");
  f.gateway.status = 201;
  EXPECT_EQ(f.Video({}).error().Message(), "Quorvel 积分预估响应无效");
  f.gateway.status = 200;
  EXPECT_TRUE(f.Video({}).ok());
  // The answer is still scoped "video_output", which the image route must not accept.
  EXPECT_EQ(
      f.Image({.params = {{"n", json::Value(Json(1))}, {"size", json::Value(Json("1024x1024"))}}})
          .error()
          .Message(),
      "Quorvel 积分预估范围无效");

  // A far expiry is cut to one minute from now, in UTC.
  Json far = Estimated("3");
  far["expiresAt"] = FormatRFC3339Nano(Time::Now().Add(600s));
  f.gateway.answer = far;
  // Taken before the call so that the cut expiry can be bounded on both sides: no earlier than 60
  // s after this moment and no later than 60 s after the check.
  const Time before = Time::Now();
  Result<gen::Estimate> cut = f.Video({});
  ASSERT_TRUE(cut.ok());
  Result<Time> expires = ParseRFC3339(cut->expires_at);
  ASSERT_TRUE(expires.ok());
  EXPECT_FALSE(expires->After(Time::Now().Add(60s)));
  EXPECT_FALSE(expires->Before(before.Add(60s)));
  EXPECT_EQ(cut->expires_at.back(), 'Z');

  // The gateway's own reason must not reach the caller, and no amount may come with a refusal.
  f.gateway.answer = {{"state", "unavailable"}, {"reason", "anything"}};
  Result<gen::Estimate> refused = f.Video({});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->state, "unavailable");
  EXPECT_EQ(refused->reason, "price_unavailable");
  EXPECT_TRUE(refused->amount.empty());
}

TEST(QuorvelEstimates, SendsThePriceInputsOfEachKind) {
  EstimateFixture f;
  f.gateway.answer = Estimated("2");
  // The duration 3.2 must arrive unrounded, and generateAudio must be sent as false although the
  // request leaves it out.
  ASSERT_TRUE(f.Video({.reference_count = 1,
                       .reference_video_count = 1,
                       .reference_video_durations_seconds = {3.2}})
                  .ok());
  ASSERT_EQ(f.gateway.calls.size(), 1u);
  EXPECT_EQ(f.gateway.calls[0].first, "/videos/estimate");
  EXPECT_EQ(f.gateway.calls[0].second,
            Json::parse(R"({"model":"video-1","referenceCount":1,"aspectRatio":"16:9",
                            "generateAudio":false,"referenceVideoCount":1,"referenceAudioCount":0,
                            "referenceVideoDurationsSeconds":[3.2],"duration":5,
                            "resolution":"720p"})"));

  f.gateway.answer = Estimated("2", "image_output");
  ASSERT_TRUE(
      f.Image({.params = {{"n", json::Value(Json(4))}, {"size", json::Value(Json("1024x1024"))}}})
          .ok());
  // The log still holds the video call at index 0. The image body carries just the optional keys
  // that were set, with no null for aspectRatio, unlike the video body.
  EXPECT_EQ(f.gateway.calls[1].first, "/images/estimate");
  EXPECT_EQ(f.gateway.calls[1].second,
            Json::parse(R"({"model":"image-1","referenceCount":0,"count":4,"size":"1024x1024"})"));
}

TEST(QuorvelEstimates, RefusesLocallyWhatTheRouteCannotTake) {
  EstimateFixture f;
  f.gateway.answer = Estimated("2");
  // One video with no duration is a mismatch, which gives a successful result with state
  // "unavailable", not an Error.
  Result<gen::Estimate> no_durations = f.Video({.reference_video_count = 1});
  ASSERT_TRUE(no_durations.ok()) << no_durations.error().Message();
  EXPECT_EQ(no_durations->state, "unavailable");
  EXPECT_EQ(no_durations->reason, "reference_video_duration_unavailable");
  EXPECT_TRUE(f.gateway.calls.empty());

  // The message is not the one EstEstimateDuration gives, so 5.5 is already stopped by the
  // validation that runs before the body is built.
  EXPECT_EQ(f.Video({.params = {{"aspectRatio", json::Value(Json("16:9"))},
                                {"resolution", json::Value(Json("720p"))},
                                {"duration", json::Value(Json(5.5))}}})
                .error()
                .Message(),
            "当前 Quorvel 视频型号的比例、分辨率或时长不受支持");
  // Durations are missing here as well, but the count check comes first, so the result is an Error
  // and not "unavailable".
  EXPECT_EQ(f.Video({.reference_video_count = 2}).error().Message(),
            "当前视频型号最多支持 2 张图片、1 段视频和 0 段音频参考");
  EXPECT_EQ(
      f.Image({.params = {{"n", json::Value(Json(1))}, {"size", json::Value(Json("1024x1024"))}},
               .reference_audio_count = 1})
          .error()
          .Message(),
      "当前 Quorvel 型号不支持音频或视频参考素材");
  EXPECT_TRUE(f.gateway.calls.empty());

  // Durations are taken to whole seconds, halves away from zero.
  VideoSpec spec = VideoSpecOf(f.video.entry);
  // The policy is copied so its bounds can be changed without touching the model. The spec holds
  // only a pointer to it, so the copy must live as long as the spec is used.
  gen::ReferencePolicy policy = *spec.references;
  spec.references = &policy;
  policy.min_duration_seconds = 3;
  policy.max_duration_seconds = 6;
  gen::EstimateRequest two{.reference_video_count = 2,
                           .reference_video_durations_seconds = {2.4, 2.6}};
  // 2.4 becomes 2, below the minimum of 3, although the total of 2 + 3 would fit.
  EXPECT_FALSE(ValidEstimateVideoDurations(spec, two));
  two.reference_video_durations_seconds = {2.5, 3.2};
  // 3 + 3 = 6 equals the maximum, which is still allowed.
  EXPECT_TRUE(ValidEstimateVideoDurations(spec, two));
  two.reference_video_durations_seconds = {3.5, 3.2};
  // Each video passes the minimum, but 4 + 3 = 7 is over the maximum of 6.
  EXPECT_FALSE(ValidEstimateVideoDurations(spec, two));

  EXPECT_EQ(*ImageRequestCount({}), 1);
  EXPECT_EQ(*ImageRequestCount({{"n", json::Value(Json(4))}}), 4);
  // A malformed outputCompression fails the count even though "n" is absent and would default to
  // 1.
  EXPECT_EQ(ImageRequestCount({{"outputCompression", json::Value(Json("80x"))}}).error().Message(),
            "参数 outputCompression 必须为整数");
}

}  // namespace
}  // namespace pluvo::providers::quorvel
