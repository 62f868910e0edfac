/*
 * Checks pricing declarations, the metrics of an estimate request and the estimates plug-ins
 * return, and reports a broken rule as an Error. NormalizeEstimate validates the declaration
 * first, then settles the states without a price, and only then examines amount, unit, scope,
 * basis and expiry. It builds a fresh Estimate instead of editing the plug-in's, so a field not
 * set by name stays empty. Nothing is kept between calls apart from two compiled patterns.
 */
#include "packages/modelplugins/pluginapi/pricing.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cmath>

namespace pluvo::modelplugins::pluginapi {
namespace {

// Applies to each of the three reference counts separately. The error text in ValidateMetrics
// spells out the same 100, so change both together.
constexpr int64_t kMaxReferenceCount = 100;
constexpr int64_t kMaxTokens = 9007199254740991;  // 2^53 - 1, exact in every client
constexpr size_t kMaxRevisionBytes = 128;
constexpr size_t kMaxLabelEntries = 8;
constexpr size_t kMaxLabelTextBytes = 120;
constexpr size_t kMaxAmountBytes = 64;
constexpr auto kMaxExpiryAhead = std::chrono::seconds(60);

// Compiled once on first use and never deleted, so it stays usable during static destruction. One
// letter plus up to 99 further characters gives ids of 1 to 100 characters.
const RE2& UnitIDPattern() {
  static const RE2* const kPattern = new RE2("^[a-zA-Z][a-zA-Z0-9._-]{0,99}$");
  return *kPattern;
}

// A non-negative decimal without sign, exponent or leading zeros.
const RE2& AmountPattern() {
  static const RE2* const kPattern = new RE2(R"(^(0|[1-9][0-9]*)(\.[0-9]+)?$)");
  return *kPattern;
}

bool LabelTextPresent(const std::map<std::string, std::string>& label, const std::string& tag) {
  auto it = label.find(tag);
  return it != label.end() && !it->second.empty();
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (value == word) return true;
  }
  return false;
}

}  // namespace

Error Pricing::Validate() const {
  if (service != kPricingService || !RE2::FullMatch(unit.id, UnitIDPattern()) ||
      revision.size() > kMaxRevisionBytes || unit.label.size() > kMaxLabelEntries ||
      !LabelTextPresent(unit.label, "zh-CN") || !LabelTextPresent(unit.label, "en")) {
    return Error("invalid pricing declaration");
  }
  // Covers every entry, not just the two required ones. Bytes are counted, so 120 holds 40 Chinese
  // characters of three UTF-8 bytes each.
  for (const auto& [tag, text] : unit.label) {
    if (text.size() > kMaxLabelTextBytes) return Error("invalid pricing unit label");
  }
  return Error();
}

Error ValidatePricing(const std::optional<Pricing>& pricing) {
  return pricing ? pricing->Validate() : Error();
}

Error EstimateRequest::ValidateMetrics() const {
  for (int64_t count : {reference_count, reference_video_count, reference_audio_count}) {
    if (count < 0 || count > kMaxReferenceCount) {
      return Error("reference counts must be between 0 and 100");
    }
  }
  // Fewer durations than videos pass, more do not. The size is unsigned, so the cast keeps the
  // comparison signed.
  if (static_cast<int64_t>(reference_video_durations_seconds.size()) > reference_video_count ||
      input_tokens < 0 || input_tokens > kMaxTokens || output_tokens < 0 ||
      output_tokens > kMaxTokens) {
    return Error("invalid estimate metrics");
  }
  // NaN <= 0 is false, so isfinite is what stops NaN.
  for (double seconds : reference_video_durations_seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return Error("invalid reference duration");
  }
  return Error();
}

Result<Estimate> NormalizeEstimate(const Estimate& estimate, const std::optional<Pricing>& pricing,
                                   Time now) {
  if (!pricing) return Estimate{.state = std::string(kEstimateNotApplicable)};
  PLUVO_TRY(pricing->Validate());
  if (estimate.state == kEstimateUnavailable || estimate.state == kEstimateNotApplicable) {
    // Any reason but this one known word, an empty one included, is replaced, so a plug-in's free
    // text is not passed on.
    std::string reason = estimate.reason == "reference_video_duration_unavailable"
                             ? estimate.reason
                             : std::string("price_unavailable");
    return Estimate{.state = estimate.state, .reason = std::move(reason)};
  }
  if (estimate.state != kEstimateEstimated || estimate.amount.size() > kMaxAmountBytes ||
      !RE2::FullMatch(estimate.amount, AmountPattern()) || !estimate.unit ||
      estimate.unit->id != pricing->unit.id) {
    return Error("invalid estimate amount or unit");
  }
  if (!OneOf(estimate.scope, {"generation_request", "model_call", "input", "image_output",
                              "video_output", "audio_output"}) ||
      !OneOf(estimate.basis, {"account", "platform_standard", "plugin_rules"})) {
    return Error("invalid estimate basis or scope");
  }
  Result<Time> expires = ParseRFC3339(estimate.expires_at);
  // The ok() test comes first because *expires needs a successful parse. An expiry equal to now
  // counts as expired.
  if (!expires.ok() || !expires->After(now)) return Error("estimate expired");
  Time latest = now.Add(kMaxExpiryAhead);
  // Taking the unit from the declaration drops any label the plug-in sent; only the id was
  // compared.
  return Estimate{.state = std::string(kEstimateEstimated),
                  .amount = estimate.amount,
                  .unit = pricing->unit,
                  .scope = estimate.scope,
                  .basis = estimate.basis,
                  .expires_at = FormatRFC3339Nano(expires->Before(latest) ? *expires : latest)};
}

Result<Estimate> NormalizeEstimate(const Estimate& estimate,
                                   const std::optional<Pricing>& pricing) {
  return NormalizeEstimate(estimate, pricing, Time::Now());
}

}  // namespace pluvo::modelplugins::pluginapi
