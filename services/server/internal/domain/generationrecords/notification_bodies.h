// Notifications of finished tasks the user should look at, where their results belong, and
// the events of the notification stream. Owner accounts never reach JSON.
//
//   GenerationNotificationEvent event{.id = "e1", .type = std::string(kNotificationCompleted)};
//   event.notification.target.section.heading_text = "Scene 1";
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::domain::generationrecords {

inline constexpr std::string_view kNotificationConnected = "generation.notification.connected";
inline constexpr std::string_view kNotificationCompleted = "generation.notification.completed";
inline constexpr std::string_view kTaskStarted = "generation.task.started";
inline constexpr std::string_view kTaskCompleted = "generation.task.completed";
inline constexpr std::string_view kTaskTerminal = "generation.task.terminal";

// The document section a result belongs to. A notification writes every key (kKeyFlags 0);
// the target a plan card names may leave any out (json::kOmitEmpty).
template <unsigned kKeyFlags>
struct BasicGenerationNotificationSectionTarget {
  std::string block_id;
  std::string document_id;
  int64_t heading_level = 0;
  int64_t heading_occurrence = 0;  // which occurrence of the heading text in the document
  std::string heading_text;
  std::string markdown;
  std::string plain_text;
  std::string prompt;

  bool operator==(const BasicGenerationNotificationSectionTarget&) const = default;

  using S = BasicGenerationNotificationSectionTarget;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("blockId", &S::block_id, kKeyFlags),
                      json::Field("documentId", &S::document_id, kKeyFlags),
                      json::Field("headingLevel", &S::heading_level, kKeyFlags),
                      json::Field("headingOccurrence", &S::heading_occurrence, kKeyFlags),
                      json::Field("headingText", &S::heading_text, kKeyFlags),
                      json::Field("markdown", &S::markdown, kKeyFlags),
                      json::Field("plainText", &S::plain_text, kKeyFlags),
                      json::Field("prompt", &S::prompt, kKeyFlags));
};

using GenerationNotificationSectionTarget = BasicGenerationNotificationSectionTarget<0>;

// Where a result belongs. A notification may leave its kind out (kKindFlags
// json::kOmitEmpty); a request or plan card that names a target must give it (0).
template <unsigned kKindFlags, typename Section>
struct BasicGenerationNotificationTarget {
  std::string kind;
  std::string project_id;
  std::string document_id;
  std::string document_title;
  Section section;

  bool operator==(const BasicGenerationNotificationTarget&) const = default;

  using T = BasicGenerationNotificationTarget;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &T::kind, kKindFlags),
                      json::Field("projectId", &T::project_id, json::kOmitEmpty),
                      json::Field("documentId", &T::document_id, json::kOmitEmpty),
                      json::Field("documentTitle", &T::document_title, json::kOmitEmpty),
                      json::Field("section", &T::section));
};

using GenerationNotificationTarget =
    BasicGenerationNotificationTarget<json::kOmitEmpty, GenerationNotificationSectionTarget>;

struct GenerationNotificationRecord {
  std::string owner_account_id;  // not serialised
  std::string id;
  std::string task_id;
  std::string task_kind;
  std::string task_status;
  std::string project_id;
  std::string title;
  std::string description;
  int64_t asset_count = 0;
  std::string read_at;  // when the user read it
  GenerationNotificationTarget target;
  std::string created_at;
  std::string updated_at;

  bool operator==(const GenerationNotificationRecord&) const = default;

  using N = GenerationNotificationRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &N::id), json::Field("taskId", &N::task_id),
      json::Field("taskKind", &N::task_kind), json::Field("taskStatus", &N::task_status),
      json::Field("projectId", &N::project_id, json::kOmitEmpty), json::Field("title", &N::title),
      json::Field("description", &N::description), json::Field("assetCount", &N::asset_count),
      json::Field("readAt", &N::read_at, json::kOmitEmpty), json::Field("target", &N::target),
      json::Field("createdAt", &N::created_at), json::Field("updatedAt", &N::updated_at));
};

// One event of the notification stream.
struct GenerationNotificationEvent {
  std::string owner_account_id;  // not serialised
  std::string id;
  std::string type;  // one of the event types above
  std::string project_id;
  GenerationNotificationRecord notification;
  std::string created_at;

  using E = GenerationNotificationEvent;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &E::id), json::Field("type", &E::type),
      json::Field("projectId", &E::project_id, json::kOmitEmpty),
      json::Field("notification", &E::notification), json::Field("createdAt", &E::created_at));
};

struct GenerationNotificationsResponse {
  std::vector<GenerationNotificationRecord> notifications;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("notifications", &GenerationNotificationsResponse::notifications));
};

}  // namespace pluvo::domain::generationrecords
