// A plug-in's model catalog: families (what the user picks first), versions, routes (one
// executable way to run a version) and providers, with the execution budget of a route and
// the checks the registry applies to them. Records are values: a copy is a deep copy, so no
// caller shares the registry's state.
//
//   ModelRoute copy = catalog.routes[0].Clone();
//   PLUVO_TRY(copy.execution_budget->Validate());
//   auto timeout = copy.execution_budget->Timeout(request.params);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/param_records.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/vocabulary.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::generationengine {

using modelplugins::pluginapi::Pricing;

// Branding of a provider, family or route.
struct ProviderPresentation {
  std::string icon;
  bool monochrome = false;  // the icon may be tinted
  Translations label;
  Translations type_label;
  bool refresh_account = false;  // the client offers an account refresh action

  bool operator==(const ProviderPresentation&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("icon", &ProviderPresentation::icon, json::kOmitEmpty),
      json::Field("monochrome", &ProviderPresentation::monochrome, json::kOmitEmpty),
      json::Field("label", &ProviderPresentation::label, json::kOmitEmpty),
      json::Field("typeLabel", &ProviderPresentation::type_label, json::kOmitEmpty),
      json::Field("refreshAccount", &ProviderPresentation::refresh_account, json::kOmitEmpty));
};

struct RoutePresentation {
  std::optional<ProviderPresentation> brand;
  std::optional<ProviderPresentation> model_brand;
  bool group_by_target = false;
  bool hide_secondary_params = false;
  Translations unavailable_message;

  bool operator==(const RoutePresentation&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("brand", &RoutePresentation::brand, json::kOmitEmpty),
      json::Field("modelBrand", &RoutePresentation::model_brand, json::kOmitEmpty),
      json::Field("groupByTarget", &RoutePresentation::group_by_target, json::kOmitEmpty),
      json::Field("hideSecondaryParams", &RoutePresentation::hide_secondary_params,
                  json::kOmitEmpty),
      json::Field("unavailableMessage", &RoutePresentation::unavailable_message, json::kOmitEmpty));
};

// What references a route accepts.
struct ReferencePolicy {
  std::vector<std::string> types;
  std::vector<std::string> roles;
  int64_t max_images = 0;
  int64_t max_videos = 0;
  int64_t max_audios = 0;
  int64_t max_total = 0;
  double max_duration_seconds = 0;
  bool audio_requires_visual = false;
  std::map<std::string, std::vector<std::string>> mime_types;
  std::map<std::string, int64_t> max_bytes;
  int64_t min_dimension = 0;
  int64_t max_dimension = 0;
  double min_aspect_ratio = 0;
  double max_aspect_ratio = 0;
  int64_t min_video_pixels = 0;
  int64_t max_video_pixels = 0;
  int64_t max_image_pixels = 0;
  double min_duration_seconds = 0;

  bool operator==(const ReferencePolicy&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("types", &ReferencePolicy::types), json::Field("roles", &ReferencePolicy::roles),
      json::Field("maxImages", &ReferencePolicy::max_images),
      json::Field("maxVideos", &ReferencePolicy::max_videos),
      json::Field("maxAudios", &ReferencePolicy::max_audios),
      json::Field("maxTotal", &ReferencePolicy::max_total),
      json::Field("maxDurationSeconds", &ReferencePolicy::max_duration_seconds),
      json::Field("audioRequiresVisual", &ReferencePolicy::audio_requires_visual),
      json::Field("mimeTypes", &ReferencePolicy::mime_types),
      json::Field("maxBytes", &ReferencePolicy::max_bytes),
      json::Field("minDimension", &ReferencePolicy::min_dimension, json::kOmitEmpty),
      json::Field("maxDimension", &ReferencePolicy::max_dimension, json::kOmitEmpty),
      json::Field("minAspectRatio", &ReferencePolicy::min_aspect_ratio, json::kOmitEmpty),
      json::Field("maxAspectRatio", &ReferencePolicy::max_aspect_ratio, json::kOmitEmpty),
      json::Field("minVideoPixels", &ReferencePolicy::min_video_pixels, json::kOmitEmpty),
      json::Field("maxVideoPixels", &ReferencePolicy::max_video_pixels, json::kOmitEmpty),
      json::Field("maxImagePixels", &ReferencePolicy::max_image_pixels, json::kOmitEmpty),
      json::Field("minDurationSeconds", &ReferencePolicy::min_duration_seconds, json::kOmitEmpty));
};

// How references become frames of a video.
struct ReferenceInput {
  std::string mode_param;  // a select parameter whose value chooses the reference mode
  std::map<std::string, int64_t> frame_slots;
  bool require_prompt_or_reference = false;

  bool operator==(const ReferenceInput&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("modeParam", &ReferenceInput::mode_param, json::kOmitEmpty),
                      json::Field("frameSlots", &ReferenceInput::frame_slots, json::kOmitEmpty),
                      json::Field("requirePromptOrReference",
                                  &ReferenceInput::require_prompt_or_reference, json::kOmitEmpty));
};

// How long one execution of a route may take, optionally multiplied by a count parameter.
struct ExecutionBudget {
  int64_t seconds = 0;
  std::string count_param;
  std::vector<int64_t> counts;  // the values of count_param for which the multiple applies

  // "invalid execution budget" or "execution budget exceeds host limit" (a registration
  // fault, never shown for a single request).
  Error Validate() const;
  // seconds x the request's count when that count is listed; 1,000 s for an invalid budget.
  std::chrono::nanoseconds Timeout(const Params& params) const;

  bool operator==(const ExecutionBudget&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("seconds", &ExecutionBudget::seconds),
                      json::Field("countParam", &ExecutionBudget::count_param, json::kOmitEmpty),
                      json::Field("counts", &ExecutionBudget::counts, json::kOmitEmpty));
};

// The timeout of an optional budget: 1,000 s when absent.
std::chrono::nanoseconds ExecutionTimeout(const std::optional<ExecutionBudget>& budget,
                                          const Params& params);

struct ModelFamily {
  Translations label_translations;
  Translations help_translations;
  std::optional<ProviderPresentation> presentation;
  std::string id;
  std::string label;
  Kind kind;
  std::string description;
  bool disabled = false;
  Translations empty_description;  // shown when the family has no usable route

  bool operator==(const ModelFamily&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labelTranslations", &ModelFamily::label_translations, json::kOmitEmpty),
      json::Field("helpTranslations", &ModelFamily::help_translations, json::kOmitEmpty),
      json::Field("presentation", &ModelFamily::presentation, json::kOmitEmpty),
      json::Field("id", &ModelFamily::id), json::Field("label", &ModelFamily::label),
      json::Field("kind", &ModelFamily::kind),
      json::Field("description", &ModelFamily::description, json::kOmitEmpty),
      json::Field("disabled", &ModelFamily::disabled, json::kOmitEmpty),
      json::Field("emptyDescription", &ModelFamily::empty_description, json::kOmitEmpty));
};

struct ModelVersion {
  Translations label_translations;
  Translations help_translations;
  std::string presentation_version_id;
  std::string id;
  std::string family_id;
  std::string label;
  Kind kind;
  std::string canonical_model;
  Capabilities capabilities;

  bool operator==(const ModelVersion&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labelTranslations", &ModelVersion::label_translations, json::kOmitEmpty),
      json::Field("helpTranslations", &ModelVersion::help_translations, json::kOmitEmpty),
      json::Field("presentationVersionId", &ModelVersion::presentation_version_id,
                  json::kOmitEmpty),
      json::Field("id", &ModelVersion::id), json::Field("familyId", &ModelVersion::family_id),
      json::Field("label", &ModelVersion::label), json::Field("kind", &ModelVersion::kind),
      json::Field("canonicalModel", &ModelVersion::canonical_model),
      json::Field("capabilities", &ModelVersion::capabilities));
};

inline constexpr std::string_view kPromptModeNone = "none";
inline constexpr std::string_view kPromptModeOptional = "optional";

// One executable route. AuthKeys, CanonicalParams and Translation are never serialised: a
// route that crosses the plug-in protocol or reaches the web client carries none of them.
struct ModelRoute {
  Translations label_translations;
  Translations help_translations;
  std::optional<RoutePresentation> presentation;
  std::optional<ExecutionBudget> execution_budget;
  std::optional<Pricing> pricing;  // a priced route needs the plug-in's Estimate hook
  int64_t default_priority = 0;    // 0 to 1,000,000; positive: a default candidate
  std::string presentation_version_id;
  std::string presentation_label;
  bool preferred = false;
  int64_t display_order = 0;
  std::string quality_label;
  std::optional<ReferencePolicy> reference_policy;
  std::optional<ReferenceInput> reference_input;
  std::string id;  // unique across all plug-ins
  std::string family_id;
  std::string version_id;
  std::string label;
  std::string execution_target_id;
  std::string execution_target_label;
  Kind kind;
  std::string provider;
  std::string model;
  std::string adapter;
  std::string doc_url;
  bool async = false;
  std::string prompt_mode;  // "none", "optional", else the prompt is required
  bool supports_reference_urls = false;
  int64_t max_reference_urls = 0;  // 0: no count limit
  RouteStatus status;              // only "available" lets the route run
  std::string status_reason;
  std::vector<std::string> auth_keys;
  std::vector<ParamSpec> params;
  std::vector<RouteParamGroup> param_groups;
  std::vector<ParamCombo> combos;
  std::vector<RouteParam> canonical_params;
  ParamTranslation translation;
  bool configured = false;  // set by the registry when the route's Check hook passes

  // A deep copy (every record here is a value).
  ModelRoute Clone() const { return *this; }

  bool operator==(const ModelRoute&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labelTranslations", &ModelRoute::label_translations, json::kOmitEmpty),
      json::Field("helpTranslations", &ModelRoute::help_translations, json::kOmitEmpty),
      json::Field("presentation", &ModelRoute::presentation, json::kOmitEmpty),
      json::Field("executionBudget", &ModelRoute::execution_budget, json::kOmitEmpty),
      json::Field("pricing", &ModelRoute::pricing, json::kOmitEmpty),
      json::Field("defaultPriority", &ModelRoute::default_priority, json::kOmitEmpty),
      json::Field("presentationVersionId", &ModelRoute::presentation_version_id, json::kOmitEmpty),
      json::Field("presentationLabel", &ModelRoute::presentation_label, json::kOmitEmpty),
      json::Field("preferred", &ModelRoute::preferred, json::kOmitEmpty),
      json::Field("displayOrder", &ModelRoute::display_order, json::kOmitEmpty),
      json::Field("qualityLabel", &ModelRoute::quality_label, json::kOmitEmpty),
      json::Field("referencePolicy", &ModelRoute::reference_policy, json::kOmitEmpty),
      json::Field("referenceInput", &ModelRoute::reference_input, json::kOmitEmpty),
      json::Field("id", &ModelRoute::id), json::Field("familyId", &ModelRoute::family_id),
      json::Field("versionId", &ModelRoute::version_id), json::Field("label", &ModelRoute::label),
      json::Field("executionTargetId", &ModelRoute::execution_target_id, json::kOmitEmpty),
      json::Field("executionTargetLabel", &ModelRoute::execution_target_label, json::kOmitEmpty),
      json::Field("kind", &ModelRoute::kind), json::Field("provider", &ModelRoute::provider),
      json::Field("model", &ModelRoute::model), json::Field("adapter", &ModelRoute::adapter),
      json::Field("docUrl", &ModelRoute::doc_url), json::Field("async", &ModelRoute::async),
      json::Field("promptMode", &ModelRoute::prompt_mode, json::kOmitEmpty),
      json::Field("supportsReferenceUrls", &ModelRoute::supports_reference_urls),
      json::Field("maxReferenceUrls", &ModelRoute::max_reference_urls, json::kOmitEmpty),
      json::Field("status", &ModelRoute::status),
      json::Field("statusReason", &ModelRoute::status_reason, json::kOmitEmpty),
      json::Field("params", &ModelRoute::params),
      json::Field("paramGroups", &ModelRoute::param_groups, json::kOmitEmpty),
      json::Field("paramCombos", &ModelRoute::combos, json::kOmitEmpty),
      json::Field("configured", &ModelRoute::configured, json::kOmitEmpty));
};

inline constexpr std::string_view kProviderTypeOfficial = "official";
inline constexpr std::string_view kProviderTypeAggregator = "aggregator";

struct ProviderInfo {
  std::string id;
  std::string label;
  ProviderType provider_type;
  std::optional<ProviderPresentation> presentation;

  bool operator==(const ProviderInfo&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ProviderInfo::id), json::Field("label", &ProviderInfo::label),
      json::Field("providerType", &ProviderInfo::provider_type),
      json::Field("presentation", &ProviderInfo::presentation, json::kOmitEmpty));
};

// A time that is always written: the zero time as the zero time of year 1.
struct StatusTime {
  Time time;
  bool operator==(const StatusTime&) const = default;
};

// The state of one catalog source, filled by the registry.
struct CatalogSourceStatus {
  std::string plugin_id;
  std::string target_id;
  std::string label;
  // "pending", "refreshing", "ready", "stale", "unavailable" or "disabled"
  std::string state;
  bool has_snapshot = false;
  int64_t route_count = 0;
  StatusTime updated_at;
  std::string message;  // last failure text

  bool operator==(const CatalogSourceStatus&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &CatalogSourceStatus::plugin_id),
                      json::Field("targetId", &CatalogSourceStatus::target_id, json::kOmitEmpty),
                      json::Field("label", &CatalogSourceStatus::label),
                      json::Field("state", &CatalogSourceStatus::state),
                      json::Field("hasSnapshot", &CatalogSourceStatus::has_snapshot),
                      json::Field("routeCount", &CatalogSourceStatus::route_count),
                      json::Field("updatedAt", &CatalogSourceStatus::updated_at),
                      json::Field("message", &CatalogSourceStatus::message, json::kOmitEmpty));
};

struct ModelCatalog {
  std::vector<ModelFamily> families;
  std::vector<ModelVersion> versions;
  std::vector<ModelRoute> routes;
  std::vector<ProviderInfo> providers;
  std::vector<std::string> text_stream_routes;  // routes that answer as a text stream
  std::vector<CatalogSourceStatus> sources;     // filled only by the registry

  // A deep copy (every record here is a value).
  ModelCatalog Clone() const { return *this; }

  bool operator==(const ModelCatalog&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("families", &ModelCatalog::families),
      json::Field("versions", &ModelCatalog::versions),
      json::Field("routes", &ModelCatalog::routes),
      json::Field("providers", &ModelCatalog::providers),
      json::Field("textStreamRoutes", &ModelCatalog::text_stream_routes, json::kOmitEmpty),
      json::Field("sources", &ModelCatalog::sources, json::kOmitEmpty));
};

// Each kind must be one of the four and appear once: "invalid or duplicate concurrency kind
// %q" for the first that does not.
Error ValidateConcurrencyKinds(const std::vector<Kind>& kinds);

// For every image or video route a "limited" policy of limit, or "unlimited" when limit is 0;
// text and audio routes get no entry.
std::map<std::string, RouteQueuePolicy> MediaQueuePolicies(const ModelCatalog& catalog, int limit);

}  // namespace pluvo::generationengine

namespace pluvo::json {
template <>
struct Codec<generationengine::StatusTime> {
  static void Write(Writer& w, const generationengine::StatusTime& v);
  static void Read(Reader& r, generationengine::StatusTime* v);
};
}  // namespace pluvo::json
