// Pricing declarations of routes and models, the estimate request the host sends the owning
// plug-in, the estimate that comes back, and the checks around them. The host passes on
// only what NormalizeEstimate returns.
//
//   PLUVO_TRY(pluginapi::ValidatePricing(route.pricing));
//   PLUVO_TRY(request.ValidateMetrics());
//   PLUVO_ASSIGN_OR_RETURN(pluginapi::Estimate shown, NormalizeEstimate(raw, route.pricing));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::modelplugins::pluginapi {

inline constexpr std::string_view kPricingService = "pricing@1";

struct PricingUnit {
  std::string id;
  std::map<std::string, std::string> label;  // localized text

  bool operator==(const PricingUnit&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &PricingUnit::id),
                                                      json::Field("label", &PricingUnit::label));
};

// A route's or model's pricing declaration.
struct Pricing {
  std::string service;
  PricingUnit unit;
  std::string revision;
  // Estimates of the route take the reference videos' durations into account.
  bool reference_video_durations = false;

  // Value semantics make every copy deep; kept for the contract's name.
  Pricing Clone() const { return *this; }
  Error Validate() const;

  bool operator==(const Pricing&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("service", &Pricing::service), json::Field("unit", &Pricing::unit),
      json::Field("revision", &Pricing::revision, json::kOmitEmpty),
      json::Field("referenceVideoDurations", &Pricing::reference_video_durations,
                  json::kOmitEmpty));
};

// An absent pricing is valid.
Error ValidatePricing(const std::optional<Pricing>& pricing);

// What the host sends a plug-in to price one request.
struct EstimateRequest {
  std::string route_id;
  std::string version_id;
  std::string capability;
  std::string model;
  std::string connection_id;
  std::map<std::string, json::Value> params;
  int64_t reference_count = 0;
  int64_t reference_video_count = 0;
  std::vector<double> reference_video_durations_seconds;
  int64_t reference_audio_count = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  Error ValidateMetrics() const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("routeId", &EstimateRequest::route_id),
      json::Field("versionId", &EstimateRequest::version_id, json::kOmitEmpty),
      json::Field("capability", &EstimateRequest::capability, json::kOmitEmpty),
      json::Field("model", &EstimateRequest::model, json::kOmitEmpty),
      json::Field("connectionId", &EstimateRequest::connection_id, json::kOmitEmpty),
      json::Field("params", &EstimateRequest::params, json::kOmitEmpty),
      json::Field("referenceCount", &EstimateRequest::reference_count),
      json::Field("referenceVideoCount", &EstimateRequest::reference_video_count, json::kOmitEmpty),
      json::Field("referenceVideoDurationsSeconds",
                  &EstimateRequest::reference_video_durations_seconds, json::kOmitEmpty),
      json::Field("referenceAudioCount", &EstimateRequest::reference_audio_count, json::kOmitEmpty),
      json::Field("inputTokens", &EstimateRequest::input_tokens, json::kOmitEmpty),
      json::Field("outputTokens", &EstimateRequest::output_tokens, json::kOmitEmpty));
};

inline constexpr std::string_view kEstimateEstimated = "estimated";
inline constexpr std::string_view kEstimateUnavailable = "unavailable";
inline constexpr std::string_view kEstimateNotApplicable = "not_applicable";

// What the plug-in returns.
struct Estimate {
  std::string state;
  std::string amount;  // a decimal text, never rounded or converted
  std::optional<PricingUnit> unit;
  std::string scope;
  std::string basis;
  std::string reason;
  std::string expires_at;  // RFC 3339

  bool operator==(const Estimate&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state", &Estimate::state),
                      json::Field("amount", &Estimate::amount, json::kOmitEmpty),
                      json::Field("unit", &Estimate::unit, json::kOmitEmpty),
                      json::Field("scope", &Estimate::scope, json::kOmitEmpty),
                      json::Field("basis", &Estimate::basis, json::kOmitEmpty),
                      json::Field("reason", &Estimate::reason, json::kOmitEmpty),
                      json::Field("expiresAt", &Estimate::expires_at, json::kOmitEmpty));
};

// The estimate the host passes on: "not_applicable" without pricing, the unavailable states
// with a known reason only, or a checked price whose unit is the declaration's and whose
// expiry is at most 60 s after now. A price that breaks a rule is refused as a whole.
Result<Estimate> NormalizeEstimate(const Estimate& estimate, const std::optional<Pricing>& pricing,
                                   Time now);
Result<Estimate> NormalizeEstimate(const Estimate& estimate, const std::optional<Pricing>& pricing);

}  // namespace pluvo::modelplugins::pluginapi
