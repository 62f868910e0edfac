// Answers of the service's operations that carry the task store's records as clients see
// them; the JSON keys are those of the wire records of the same names.
//
//   PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationBatchTasksResponse> batch,
//                          service.GetGenerationBatch(batch_id));
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::core {

// The tasks of one batch and the state derived from theirs.
struct GenerationBatchTasksResponse {
  std::string id;
  std::string status;
  int64_t total = 0;
  int64_t active = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::vector<tasks::GenerationTaskRecord> tasks;

  using B = GenerationBatchTasksResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &B::id), json::Field("status", &B::status), json::Field("total", &B::total),
      json::Field("active", &B::active), json::Field("completed", &B::completed),
      json::Field("failed", &B::failed), json::Field("tasks", &B::tasks));
};

struct GenerationTasksResponse {
  std::vector<tasks::GenerationTaskRecord> tasks;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("tasks", &GenerationTasksResponse::tasks));
};

struct GenerationConversationsResponse {
  std::vector<tasks::GenerationConversationRecord> conversations;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sessions", &GenerationConversationsResponse::conversations));
};

}  // namespace pluvo::service::generation::core
