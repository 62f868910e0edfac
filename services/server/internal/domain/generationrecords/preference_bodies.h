// The model choices remembered per scope ("studio", "agent", "agent:video" or a project
// scope), which JSON carries under "sessionId".
//
//   UpdateGenerationPreferenceRequest update;
//   update.route_ids["image"] = "route-a";
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {

// kind -> id
using GenerationKindChoices = std::map<std::string, std::string>;
// route id -> its parameters
using GenerationRouteParams = std::map<std::string, GenerationParams>;

// Only session_id reaches JSON under "sessionId", so a record with just scope_id filled is written
// with an empty "sessionId".
struct GenerationPreferenceRecord {
  std::string session_id;  // the scope, always written
  std::string scope_id;    // not serialised
  GenerationKindChoices family_ids;
  GenerationKindChoices route_ids;
  GenerationKindChoices version_ids;
  GenerationRouteParams route_params;
  std::string style_preset_id;
  std::string created_at;
  std::string updated_at;

  // Compares scope_id and both timestamps too, so two records holding the same choices but saved
  // at different times are unequal.
  bool operator==(const GenerationPreferenceRecord&) const = default;

  using P = GenerationPreferenceRecord;
  // Empty choices and an empty style preset are still written; the two timestamps vanish when
  // empty. Route parameters can hold nested objects built in any order, hence the key sorting.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &P::session_id), json::Field("familyIds", &P::family_ids),
      json::Field("routeIds", &P::route_ids), json::Field("versionIds", &P::version_ids),
      json::Field("routeParams", &P::route_params, json::kSortKeys),
      json::Field("stylePresetId", &P::style_preset_id),
      json::Field("createdAt", &P::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &P::updated_at, json::kOmitEmpty));
};

// Here scope_id is the member written as "sessionId", while in GenerationPreferenceRecord that
// member stays out of JSON. Copying between the two by member name would lose the scope.
struct UpdateGenerationPreferenceRequest {
  std::string scope_id;
  GenerationKindChoices family_ids;
  GenerationKindChoices route_ids;
  GenerationKindChoices version_ids;
  GenerationRouteParams route_params;
  std::string style_preset_id;

  using U = UpdateGenerationPreferenceRequest;
  // An update that sets only route_ids["image"] still writes the other maps and "stylePresetId" as
  // empty, so the body alone does not tell an untouched choice from a cleared one.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &U::scope_id, json::kOmitEmpty),
      json::Field("familyIds", &U::family_ids), json::Field("routeIds", &U::route_ids),
      json::Field("versionIds", &U::version_ids),
      json::Field("routeParams", &U::route_params, json::kSortKeys),
      json::Field("stylePresetId", &U::style_preset_id));
};

}  // namespace pluvo::domain::generationrecords
