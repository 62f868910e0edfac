// The answers of the generation listings: tasks, a batch's progress, conversations (called
// sessions on the wire) and a scope's model preferences. The owning account, a
// conversation's default flag and a preference's scope have no field here.
//
//   dto::GenerationConversationsResponse body;
//   for (const auto& c : conversations) {
//     body.sessions.push_back(dto::GenerationConversationRecordFromDomain(c));
//   }
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generation/preference_bodies.h"
#include "services/server/internal/http/dto/generation_task_record.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::http::dto {

struct GenerationTasksResponse {
  std::vector<GenerationTaskRecord> tasks;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("tasks", &GenerationTasksResponse::tasks));
};

struct GenerationBatchTasksResponse {
  std::string id;
  std::string status;
  int64_t total = 0;
  int64_t active = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::vector<GenerationTaskRecord> tasks;

  using B = GenerationBatchTasksResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &B::id), json::Field("status", &B::status), json::Field("total", &B::total),
      json::Field("active", &B::active), json::Field("completed", &B::completed),
      json::Field("failed", &B::failed), json::Field("tasks", &B::tasks));
};

struct GenerationConversationRecord {
  std::string id;
  std::string scope_id;
  std::string kind;
  std::string title;
  int64_t task_count = 0;
  std::string latest_prompt;
  std::string created_at;
  std::string updated_at;

  using C = GenerationConversationRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &C::id), json::Field("scopeId", &C::scope_id),
      json::Field("kind", &C::kind), json::Field("title", &C::title),
      json::Field("taskCount", &C::task_count),
      json::Field("latestPrompt", &C::latest_prompt, json::kOmitEmpty),
      json::Field("createdAt", &C::created_at), json::Field("updatedAt", &C::updated_at));
};

struct GenerationConversationsResponse {
  std::vector<GenerationConversationRecord> sessions;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sessions", &GenerationConversationsResponse::sessions));
};

struct GenerationPreferenceRecord {
  std::string session_id;
  domain::generation::GenerationKindChoices family_ids;  // kind -> family id
  domain::generation::GenerationKindChoices route_ids;
  domain::generation::GenerationKindChoices version_ids;
  domain::generation::GenerationRouteParams route_params;  // route id -> its parameters
  std::string style_preset_id;
  std::string created_at;
  std::string updated_at;

  using P = GenerationPreferenceRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &P::session_id), json::Field("familyIds", &P::family_ids),
      json::Field("routeIds", &P::route_ids), json::Field("versionIds", &P::version_ids),
      json::Field("routeParams", &P::route_params, json::kSortKeys),
      json::Field("stylePresetId", &P::style_preset_id),
      json::Field("createdAt", &P::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &P::updated_at, json::kOmitEmpty));
};

[[nodiscard]] GenerationConversationRecord GenerationConversationRecordFromDomain(
    const service::generation::tasks::GenerationConversationRecord& conversation);

[[nodiscard]] GenerationPreferenceRecord GenerationPreferenceRecordFromDomain(
    const domain::generation::GenerationPreferenceRecord& preference);

}  // namespace pluvo::http::dto
