// The chat view records of an agent session: the messages and activity entries the web
// client shows, the chat state answered for a session or scope, the body of a plain
// message append, and the per-run conversation a projection keeps.
//
//   AgentChatStateResponse state{.project_id = "demo", .session_id = "s1"};
//   state.messages.push_back({.id = "m1", .role = "user", .content = "hi"});
//   PLUVO_ASSIGN_OR_RETURN(std::string wire, json::MarshalChecked(state));
//
// The records belong to the agent application (beside its event projection); they live
// beside the chat service until that package exists.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::chat {

// A journaled event may carry keys a newer build wrote: it stays readable, so a newer
// version's history is not lost to an older one.
inline constexpr json::DecodeOptions kStoredEventDecoding{.allow_unknown_fields = true};

struct AgentChatMessageRecord {
  std::string id;
  std::string turn_id;
  std::string item_id;
  std::string role;
  std::string content;
  std::string kind;
  std::string phase;
  std::string title;
  std::string created_at;
  std::string status;
  std::map<std::string, json::Raw> metadata;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentChatMessageRecord::id),
      json::Field("turnId", &AgentChatMessageRecord::turn_id, json::kOmitEmpty),
      json::Field("itemId", &AgentChatMessageRecord::item_id, json::kOmitEmpty),
      json::Field("role", &AgentChatMessageRecord::role),
      json::Field("content", &AgentChatMessageRecord::content),
      json::Field("kind", &AgentChatMessageRecord::kind, json::kOmitEmpty),
      json::Field("phase", &AgentChatMessageRecord::phase, json::kOmitEmpty),
      json::Field("title", &AgentChatMessageRecord::title, json::kOmitEmpty),
      json::Field("createdAt", &AgentChatMessageRecord::created_at, json::kOmitEmpty),
      json::Field("status", &AgentChatMessageRecord::status, json::kOmitEmpty),
      json::Field("metadata", &AgentChatMessageRecord::metadata, json::kOmitEmpty));
};

struct AgentChatActivityRecord {
  std::string id;
  std::string kind;
  std::string label;
  std::string detail;
  std::string created_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentChatActivityRecord::id),
      json::Field("kind", &AgentChatActivityRecord::kind),
      json::Field("label", &AgentChatActivityRecord::label),
      json::Field("detail", &AgentChatActivityRecord::detail),
      json::Field("createdAt", &AgentChatActivityRecord::created_at, json::kOmitEmpty));
};

// "lastEventId" is the decimal sequence of the last journal line projected, not an event id.
struct AgentChatStateResponse {
  std::string project_id;
  std::string session_id;
  bool running = false;
  std::vector<AgentChatMessageRecord> messages;
  std::vector<AgentChatActivityRecord> activity;
  std::vector<json::Raw> pending_permissions;
  std::string last_event_id;
  std::string updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &AgentChatStateResponse::project_id, json::kOmitEmpty),
      json::Field("sessionId", &AgentChatStateResponse::session_id, json::kOmitEmpty),
      json::Field("running", &AgentChatStateResponse::running, json::kOmitEmpty),
      json::Field("messages", &AgentChatStateResponse::messages),
      json::Field("activity", &AgentChatStateResponse::activity),
      json::Field("pendingPermissions", &AgentChatStateResponse::pending_permissions,
                  json::kOmitEmpty),
      json::Field("lastEventId", &AgentChatStateResponse::last_event_id, json::kOmitEmpty),
      json::Field("updatedAt", &AgentChatStateResponse::updated_at, json::kOmitEmpty));
};

struct AgentChatAppendRequest {
  std::string project_id;
  std::vector<AgentChatMessageRecord> messages;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &AgentChatAppendRequest::project_id, json::kOmitEmpty),
      json::Field("messages", &AgentChatAppendRequest::messages));
};

// The conversation of one run as a projection keeps it, in memory only.
struct AgentConversationRecord {
  std::string run_id;
  std::string name;
  std::string status;
  std::string prompt;
  std::string streaming_message_id;
  std::vector<AgentChatMessageRecord> messages;
  std::vector<std::string> children;
  std::string created_at;
  std::string updated_at;
};

// Conversations keyed by run id.
using AgentConversations = std::map<std::string, AgentConversationRecord>;

}  // namespace pluvo::service::chat
