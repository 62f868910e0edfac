// Conversations: the generation threads a user works in, called sessions in JSON. The owner
// and the scope's default flag stay on the server.
//
//   GenerationConversationRecord conversation{.id = "c1", .scope_id = "studio"};
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::domain::generationrecords {

struct CreateGenerationConversationRequest {
  std::string id;  // a wanted id
  std::string scope_id;
  std::string kind;
  std::string title;

  using C = CreateGenerationConversationRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sessionId", &C::id, json::kOmitEmpty),
                      json::Field("scopeId", &C::scope_id, json::kOmitEmpty),
                      json::Field("kind", &C::kind), json::Field("title", &C::title));
};

struct GenerationConversationRecord {
  std::string owner_account_id;  // not serialised
  std::string id;
  std::string scope_id;
  std::string kind;
  std::string title;
  bool is_default = false;  // the scope's default conversation; not serialised
  int64_t task_count = 0;
  std::string latest_prompt;
  std::string created_at;
  std::string updated_at;

  bool operator==(const GenerationConversationRecord&) const = default;

  using C = GenerationConversationRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &C::id), json::Field("scopeId", &C::scope_id),
      json::Field("kind", &C::kind), json::Field("title", &C::title),
      json::Field("taskCount", &C::task_count),
      json::Field("latestPrompt", &C::latest_prompt, json::kOmitEmpty),
      json::Field("createdAt", &C::created_at), json::Field("updatedAt", &C::updated_at));
};

struct GenerationConversationsResponse {
  std::vector<GenerationConversationRecord> conversations;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sessions", &GenerationConversationsResponse::conversations));
};

}  // namespace pluvo::domain::generationrecords
