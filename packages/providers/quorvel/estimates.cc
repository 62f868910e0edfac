/*
 * Prices a generation request by asking the gateway over HTTP. EstimateCredits checks the request
 * against the compiled model, builds a JSON body from its parameters and reference counts, posts
 * it under a credential looked up for the model's subject, and hands the reply to
 * EstimateFromAnswer, which checks every field it reads. A price that cannot be had comes back as
 * a successful result whose state is not "estimated", while bad input or a malformed reply is an
 * Error, so a caller has to look at both.
 */
#include "packages/providers/quorvel/estimates.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/time_text.h"
#include "packages/providers/quorvel/video.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;
using ordered_json = nlohmann::ordered_json;

// One budget for the gateway request and the credential lookups on either side of it, since all of
// them run on the same context.
constexpr auto kEstimateTimeout = std::chrono::seconds(12);
constexpr auto kMaxEstimateLife = std::chrono::seconds(60);

Error EstInvalidAnswer() { return Error("Quorvel 积分预估响应无效"); }

// Absent, non-string and empty values all yield "", so a caller cannot tell them apart.
std::string EstTextParam(const gen::Params& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->second.get().is_string()) return "";
  return it->second.get().get<std::string>();
}

// A missing parameter becomes JSON null, which keeps its key in the body instead of dropping it.
ordered_json EstParamOrNull(const gen::Params& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? ordered_json() : it->second.get();
}

// The duration parameter as a whole number of seconds within the declared range.
Result<int64_t> EstEstimateDuration(const gen::Params& params, const VideoSpec& spec) {
  Error range =
      Error(Sprintf("视频时长必须为 %d–%d 秒的整数", spec.min_duration, spec.max_duration));
  auto it = params.find("duration");
  if (it == params.end()) return range;
  const ordered_json& value = it->second.get();
  // Strings, integers and floats are first brought to decimal text so that one digit check serves
  // all three: "5", 5 and 5.0 give 5, 5.5 is refused for its fraction and -5 for its minus sign.
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_integer()) {
    text = value.dump();
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return range;
    text = std::to_string(static_cast<int64_t>(number));
  } else {
    return range;
  }
  // Eighteen digits stay below 10^18, so the sum built up below cannot overflow int64_t.
  if (text.empty() || text.size() > 18) return range;
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return range;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < spec.min_duration || seconds > spec.max_duration) return range;
  return seconds;
}

// Accepts a plain decimal with no sign, exponent or leading zero: "0" and "0.25" pass, "01.5" and
// "1e3" do not. The length is tested first, so the regex runs on 64 characters at most.
bool EstValidCredits(const std::string& credits) {
  static const std::regex kPattern("^(0|[1-9][0-9]*)(\\.[0-9]+)?$");
  return credits.size() <= 64 && std::regex_match(credits, kPattern);
}

}  // namespace

Result<int> ImageRequestCount(const gen::Params& params) {
  int count = 1;
  // Only "n" sets the count; outputCompression is looked at just to refuse a non-integer. An
  // explicit null is treated like an absent parameter.
  for (const char* name : {"n", "outputCompression"}) {
    auto it = params.find(name);
    if (it == params.end() || it->second.get().is_null()) continue;
    Result<int> number = Integer(it->second);
    if (!number.ok()) return Errorf("参数 %s 必须为整数", std::string(name));
    if (std::string_view(name) == "n") count = *number;
  }
  return count;
}

bool ValidEstimateVideoDurations(const VideoSpec& spec, const gen::EstimateRequest& request) {
  if (request.reference_video_count == 0 && request.reference_video_durations_seconds.empty()) {
    return true;
  }
  // Every reference video needs exactly one duration, and the model must declare a reference
  // policy to measure them against.
  if (static_cast<int64_t>(request.reference_video_durations_seconds.size()) !=
          request.reference_video_count ||
      spec.references == nullptr) {
    return false;
  }
  double total = 0;
  for (double seconds : request.reference_video_durations_seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return false;
    // The minimum applies to each rounded duration, the maximum to their sum. With bounds 3 and 6,
    // 2.5 and 3.2 become 3 + 3 = 6 and fit, while 3.5 and 3.2 become 4 + 3 = 7 and do not.
    double whole = std::round(seconds);
    if (whole < spec.references->min_duration_seconds) return false;
    total += whole;
  }
  return total <= spec.references->max_duration_seconds;
}

namespace {

// The gateway's estimate: stated, in credits, on an allowed basis and scope, and not yet
// expired (kept for kMaxEstimateLife at the most); an estimate that is not priced says why.
Result<gen::Estimate> EstimateFromAnswer(const std::string& body, bool video) {
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  ordered_json tree = ordered_json::parse(body, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return EstInvalidAnswer();
  std::string fields[6];
  const char* names[6] = {"state", "credits", "scope", "basis", "reason", "expiresAt"};
  // Fields and names share their index. Missing and null fields stay empty for the checks below to
  // judge, but a wrong type fails at once whatever the state, so a numeric credits value is
  // refused even in an "unavailable" answer.
  for (int i = 0; i < 6; ++i) {
    auto it = tree.find(names[i]);
    if (it == tree.end() || it->is_null()) continue;
    if (!it->is_string()) return EstInvalidAnswer();
    fields[i] = it->get<std::string>();
  }
  const std::string& state = fields[0];
  // Only the one known reason is passed through; other text from the gateway is replaced by
  // "price_unavailable".
  if (state == "unavailable" || state == "not_applicable") {
    return gen::Estimate{.state = state,
                         .reason = fields[4] == "reference_video_duration_unavailable"
                                       ? fields[4]
                                       : "price_unavailable"};
  }
  // An unknown state ends here too, so it is reported with the message for a bad amount.
  if (state != "estimated" || !EstValidCredits(fields[1])) {
    return Error("Quorvel 积分预估金额无效");
  }
  if (fields[3] != "account" && fields[3] != "platform_standard") {
    return Error("Quorvel 积分预估依据无效");
  }
  const std::string& scope = fields[2];
  // The narrower scope must match the kind of route: a video estimate scoped "image_output" is
  // refused.
  if (scope != "generation_request" && scope != (video ? "video_output" : "image_output")) {
    return Error("Quorvel 积分预估范围无效");
  }
  Result<Time> expires = ParseRFC3339(fields[5]);
  const Time now = Time::Now();
  if (!expires.ok() || !expires->After(now)) return Error("Quorvel 积分预估已过期");
  // An expiry 600 s ahead is cut to 60 s, while one 30 s ahead is kept.
  Time latest = now.Add(kMaxEstimateLife);
  if (expires->After(latest)) expires = latest;
  return gen::Estimate{
      .state = "estimated",
      .amount = fields[1],
      .unit =
          ::pluvo::modelplugins::pluginapi::PricingUnit{
              .id = "quorvel.credits", .label = {{"zh-CN", "积分"}, {"en", "credits"}}},
      .scope = scope,
      .basis = fields[3],
      .expires_at = FormatRFC3339Nano(*expires),
  };
}

}  // namespace

Result<gen::Estimate> EstimateCredits(const Context& parent, const Config& config,
                                      const std::optional<RemoteModel>& model,
                                      const gen::ModelRoute& route,
                                      const gen::EstimateRequest& request) {
  const bool video = route.kind == gen::kKindVideo;
  if (!model) return Error("Quorvel 模型声明不可用");
  PLUVO_TRY(ValidateParams(
      model->entry, request.params,
      request.reference_count + request.reference_video_count + request.reference_audio_count));
  // Filled only on the video path, so it may be dereferenced only where video is true.
  std::optional<VideoSpec> spec;
  if (video) {
    if (!model->entry.video) return Error("Quorvel 视频模型声明不可用");
    spec = VideoSpecOf(model->entry);
    PLUVO_TRY(ValidateVideoReferenceCounts(request.reference_count, request.reference_video_count,
                                           request.reference_audio_count, *spec));
    // Runs after the count check, so too many videos is an Error, whereas missing or unfitting
    // durations give an "unavailable" estimate without a gateway call.
    if (!ValidEstimateVideoDurations(*spec, request)) {
      return gen::Estimate{.state = "unavailable",
                           .reason = "reference_video_duration_unavailable"};
    }
  } else if (request.reference_video_count != 0 || request.reference_audio_count != 0) {
    return Error("当前 Quorvel 型号不支持音频或视频参考素材");
  }

  auto [ctx, cancel] = WithTimeout(parent, kEstimateTimeout);
  // Cancels on every way out, including the early returns inside the macros below.
  OnExit cancel_at_end([&] { cancel(); });

  const std::string quality = EstTextParam(request.params, "quality");
  std::string upstream = route.model;
  const ImageBlock* image = model->entry.image ? &*model->entry.image : nullptr;
  if (image != nullptr) {
    // A quality level may have its own upstream model, which then replaces the route's; the first
    // match wins, and an option without a model leaves the route's in place.
    for (const ImageQuality& option : image->quality_options) {
      if (option.value == quality && !option.model.empty()) {
        upstream = option.model;
        break;
      }
    }
  }
  ordered_json body = {{"model", upstream}, {"referenceCount", request.reference_count}};
  if (video) {
    body["aspectRatio"] = EstParamOrNull(request.params, "aspectRatio");
    if (spec->supports_generate_audio) {
      auto it = request.params.find("generateAudio");
      bool on = it != request.params.end() && it->second.get().is_boolean() &&
                it->second.get().get<bool>();
      // Sent only for models that support the switch. A fixed setting turns it on whatever the
      // request says, and a non-boolean value counts as off.
      body["generateAudio"] = on || spec->fixed_generate_audio;
    }
    body["referenceVideoCount"] = request.reference_video_count;
    body["referenceAudioCount"] = request.reference_audio_count;
    if (request.reference_video_count > 0) {
      // The durations go out as given; rounding serves only the local check.
      body["referenceVideoDurationsSeconds"] = request.reference_video_durations_seconds;
    }
    PLUVO_ASSIGN_OR_RETURN(int64_t duration, EstEstimateDuration(request.params, *spec));
    body["duration"] = duration;
    body["resolution"] = EstParamOrNull(request.params, "resolution");
  } else {
    PLUVO_ASSIGN_OR_RETURN(int count, ImageRequestCount(request.params));
    body["count"] = count;
    for (const char* name : {"imageSize", "aspectRatio", "quality", "size"}) {
      if (auto it = request.params.find(name); it != request.params.end()) {
        body[name] = it->second.get();
      }
    }
    // Overrides what the loop copied: the request's non-empty text wins, otherwise the model's
    // fixed quality is used, if it has one.
    const std::string chosen =
        !quality.empty() ? quality : (image != nullptr ? image->fixed_quality : "");
    if (!chosen.empty()) body["quality"] = chosen;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeRequest(json::Value(std::move(body))));
  PLUVO_ASSIGN_OR_RETURN(Credential credential,
                         CurrentCredential(ctx, config.credentials.get(), model->subject));
  Gateway gateway(config);
  PLUVO_ASSIGN_OR_RETURN(
      Response answer,
      gateway.Request(ctx, credential.subject_id, "POST",
                      video ? "/videos/estimate" : "/images/estimate", encoded, ""));
  // Any status but 200 is refused, even another success code, and the size is checked before the
  // body is parsed.
  if (answer.status != 200 || static_cast<int64_t>(answer.body.size()) > kMaxEstimateAnswerBytes) {
    return EstInvalidAnswer();
  }
  // The credential is looked up again for the same subject after the round trip; if that fails,
  // the price is dropped.
  PLUVO_TRY(CurrentCredential(ctx, config.credentials.get(), credential.subject_id).error());

  return EstimateFromAnswer(answer.body, video);
}

}  // namespace pluvo::providers::quorvel
