// Batches: several message requests submitted together, the outcome of each item and the
// progress of the batch's tasks. A failure found before submission stays on the server.
//
//   GenerationBatchRequest batch{.kind = "image", .project_id = "p1"};
//   batch.items.push_back({.id = "shot-1", .request = request});
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {

struct GenerationBatchItemRequest {
  std::string id;  // the caller's id of the item
  GenerationMessageRequest request;
  std::string preflight_error;  // not serialised: a failure found before submission

  using I = GenerationBatchItemRequest;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &I::id, json::kOmitEmpty),
                                                      json::Field("request", &I::request));
};

struct GenerationBatchRequest {
  // Required when a conversation is given; an item of another kind is refused.
  std::string kind;
  std::string conversation_id;
  std::string conversation_title;
  std::string project_id;
  std::string scope_id;
  std::vector<GenerationBatchItemRequest> items;

  using B = GenerationBatchRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &B::kind, json::kOmitEmpty),
      json::Field("sessionId", &B::conversation_id, json::kOmitEmpty),
      json::Field("conversationTitle", &B::conversation_title, json::kOmitEmpty),
      json::Field("projectId", &B::project_id, json::kOmitEmpty),
      json::Field("scopeId", &B::scope_id, json::kOmitEmpty), json::Field("items", &B::items));
};

struct GenerationBatchItemResponse {
  std::string id;
  int64_t index = 0;  // position in the request
  std::string task_id;
  std::string status;
  std::string message;
  std::string error;

  bool operator==(const GenerationBatchItemResponse&) const = default;

  using I = GenerationBatchItemResponse;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &I::id), json::Field("index", &I::index),
      json::Field("taskId", &I::task_id, json::kOmitEmpty), json::Field("status", &I::status),
      json::Field("message", &I::message, json::kOmitEmpty),
      json::Field("error", &I::error, json::kOmitEmpty));
};

struct GenerationBatchResponse {
  std::string id;
  std::string status;  // the batch's outcome word, such as "partial" or "failed"
  int64_t total = 0;
  int64_t accepted = 0;
  int64_t failed = 0;
  std::vector<GenerationBatchItemResponse> items;

  bool operator==(const GenerationBatchResponse&) const = default;

  using B = GenerationBatchResponse;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &B::id), json::Field("status", &B::status),
                      json::Field("total", &B::total), json::Field("accepted", &B::accepted),
                      json::Field("failed", &B::failed), json::Field("items", &B::items));
};

// The progress of a batch, with its tasks as in TasksListing.
template <typename Task>
struct BatchProgress {
  std::string id;
  std::string status;
  int64_t total = 0;
  int64_t active = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::vector<Task> tasks;

  using B = BatchProgress;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &B::id), json::Field("status", &B::status), json::Field("total", &B::total),
      json::Field("active", &B::active), json::Field("completed", &B::completed),
      json::Field("failed", &B::failed), json::Field("tasks", &B::tasks));
};
using GenerationBatchTasksResponse = BatchProgress<GenerationTaskRecord>;

}  // namespace pluvo::domain::generationrecords
