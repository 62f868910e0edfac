// The records of the Feishu bot bridge: its configuration and status, what the open
// platform delivers (messages, card presses, chat removals, the bot and its chats), the
// rows of the five bridge tables and the bodies of the settings requests.
//
//   feishu::FeishuConfig config = service.Config();
//   if (config.enabled) Show(config.app_id, config.authorized_users);
//   std::string body = json::Marshal(config);   // the credential reference stays out
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/time_text.h"

namespace pluvo::platform::feishu {

// The agent model settings of the bridge or of one binding.
struct FeishuRuntime {
  std::string model;
  std::string reasoning;
  std::string permission;

  bool operator==(const FeishuRuntime&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("model", &FeishuRuntime::model),
                      json::Field("reasoning", &FeishuRuntime::reasoning),
                      json::Field("permission", &FeishuRuntime::permission));
};

// The bridge configuration. credential_ref names the app secret in the credential store
// and is never serialised with the record.
struct FeishuConfig {
  std::string app_id;
  std::string account_id;
  std::string credential_ref;
  bool enabled = false;
  uint64_t revision = 0;
  std::vector<std::string> authorized_users;
  FeishuRuntime runtime;
  std::string bot_open_id;
  std::string bot_name;
  bool secret_configured = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("appId", &FeishuConfig::app_id),
                      json::Field("accountId", &FeishuConfig::account_id),
                      json::Field("enabled", &FeishuConfig::enabled),
                      json::Field("revision", &FeishuConfig::revision),
                      json::Field("authorizedUsers", &FeishuConfig::authorized_users),
                      json::Field("runtime", &FeishuConfig::runtime),
                      json::Field("botOpenId", &FeishuConfig::bot_open_id),
                      json::Field("botName", &FeishuConfig::bot_name),
                      json::Field("secretConfigured", &FeishuConfig::secret_configured));
};

// The connection status of the bridge.
struct FeishuStatus {
  std::string state;
  std::string last_error;
  std::optional<Time> connected_at;
  int64_t pending_deliveries = 0;
  int64_t failed_deliveries = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state", &FeishuStatus::state),
                      json::Field("lastError", &FeishuStatus::last_error, json::kOmitEmpty),
                      json::Field("connectedAt", &FeishuStatus::connected_at, json::kOmitEmpty),
                      json::Field("pendingDeliveries", &FeishuStatus::pending_deliveries),
                      json::Field("failedDeliveries", &FeishuStatus::failed_deliveries));
};

// One normalised incoming message; also the payload of an inbox row.
struct FeishuMessage {
  std::string id;
  std::string app_id;
  std::string tenant_key;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::string sender_name;
  std::string text;
  bool mentioned = false;
  bool supported = false;
  Time created_at;

  bool operator==(const FeishuMessage&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &FeishuMessage::id), json::Field("appId", &FeishuMessage::app_id),
      json::Field("tenantKey", &FeishuMessage::tenant_key),
      json::Field("chatId", &FeishuMessage::chat_id),
      json::Field("chatType", &FeishuMessage::chat_type),
      json::Field("senderOpenId", &FeishuMessage::sender_open_id),
      json::Field("senderName", &FeishuMessage::sender_name, json::kOmitEmpty),
      json::Field("text", &FeishuMessage::text),
      json::Field("mentioned", &FeishuMessage::mentioned),
      json::Field("supported", &FeishuMessage::supported),
      json::Field("createdAt", &FeishuMessage::created_at));
};

// One card button press (not serialised).
struct FeishuCardAction {
  std::string app_id;
  std::string tenant_key;
  std::string chat_id;
  std::string sender_open_id;
  std::string token;
  std::map<std::string, json::Value> values;
};

// The bot left or lost a chat (not serialised).
struct FeishuChatRemoved {
  std::string app_id;
  std::string tenant_key;
  std::string chat_id;
  Time created_at;
};

struct FeishuIdentity {
  std::string open_id;
  std::string name;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("openId", &FeishuIdentity::open_id), json::Field("name", &FeishuIdentity::name));
};

struct FeishuChat {
  std::string id;
  std::string name;
  std::string bound_project_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &FeishuChat::id), json::Field("name", &FeishuChat::name),
      json::Field("boundProjectId", &FeishuChat::bound_project_id, json::kOmitEmpty));
};

struct FeishuChats {
  std::vector<FeishuChat> items;
  std::string page_token;
  bool has_more = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &FeishuChats::items),
                      json::Field("pageToken", &FeishuChats::page_token, json::kOmitEmpty),
                      json::Field("hasMore", &FeishuChats::has_more));
};

// A row of feishu_bindings. notification_state is not stored; tenant_key is stored but
// not shown.
struct FeishuBinding {
  std::string notification_state;
  std::string project_id;
  std::string account_id;
  std::string chat_id;
  std::string chat_name;
  std::string tenant_key;
  int64_t revision = 0;
  std::string status;
  std::vector<std::string> allowed_users;
  std::optional<FeishuRuntime> runtime;
  Time updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("notificationState", &FeishuBinding::notification_state, json::kOmitEmpty),
      json::Field("projectId", &FeishuBinding::project_id),
      json::Field("accountId", &FeishuBinding::account_id),
      json::Field("chatId", &FeishuBinding::chat_id),
      json::Field("chatName", &FeishuBinding::chat_name),
      json::Field("revision", &FeishuBinding::revision),
      json::Field("status", &FeishuBinding::status),
      json::Field("allowedUsers", &FeishuBinding::allowed_users),
      json::Field("runtime", &FeishuBinding::runtime, json::kOmitEmpty),
      json::Field("updatedAt", &FeishuBinding::updated_at));
};

// A row of feishu_conversations.
struct FeishuConversation {
  std::string session_id;
  std::string route_key;
  std::string account_id;
  std::string tenant_key;
  std::string chat_id;
  std::string sender_open_id;
  std::string project_id;
  int64_t binding_revision = 0;
  bool current = false;
  int64_t last_event_sequence = 0;
  Time created_at;
};

// A row of feishu_inbox; payload is the FeishuMessage as JSON.
struct FeishuInbox {
  std::string id;
  std::string account_id;
  std::string tenant_key;
  std::string message_id;
  std::string session_id;
  std::string run_id;
  std::string sender_open_id;
  std::string payload;
  std::string state;
  Time created_at;
  Time updated_at;
};

// A row of feishu_deliveries.
struct FeishuDelivery {
  std::string id;
  int64_t queue_order = 0;
  std::string account_id;
  std::string session_id;
  std::string run_id;
  std::string chat_id;
  std::string project_id;
  int64_t binding_revision = 0;
  std::string kind;
  std::string body;
  std::string state;
  std::string remote_message_id;
  int64_t attempts = 0;
  Time retry_at;
  Time created_at;
};

// A row of feishu_actions; values is the raw JSON of input_values (empty for NULL).
struct FeishuAction {
  std::string token_hash;
  std::string delivery_id;
  std::string account_id;
  std::string tenant_key;
  std::string chat_id;
  std::string sender_open_id;
  std::string project_id;
  int64_t binding_revision = 0;
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string request_id;
  std::string action_id;
  std::string values;
  Time expires_at;
  std::string state;
};

// The body of a configuration save. app_secret absent and blank differ.
struct FeishuConfigInput {
  std::string app_id;
  std::optional<std::string> app_secret;
  bool clear_secret = false;
  bool enabled = false;
  uint64_t expected_revision = 0;
  std::vector<std::string> authorized_users;
  FeishuRuntime runtime;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("appId", &FeishuConfigInput::app_id),
      json::Field("appSecret", &FeishuConfigInput::app_secret, json::kOmitEmpty),
      json::Field("clearSecret", &FeishuConfigInput::clear_secret, json::kOmitEmpty),
      json::Field("enabled", &FeishuConfigInput::enabled),
      json::Field("expectedRevision", &FeishuConfigInput::expected_revision),
      json::Field("authorizedUsers", &FeishuConfigInput::authorized_users),
      json::Field("runtime", &FeishuConfigInput::runtime));
};

// The body of a binding save; an empty chat id unbinds.
struct FeishuBindingInput {
  std::string chat_id;
  int64_t expected_revision = 0;
  std::vector<std::string> allowed_users;
  std::optional<FeishuRuntime> runtime;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("chatId", &FeishuBindingInput::chat_id),
                      json::Field("expectedRevision", &FeishuBindingInput::expected_revision),
                      json::Field("allowedUsers", &FeishuBindingInput::allowed_users),
                      json::Field("runtime", &FeishuBindingInput::runtime, json::kOmitEmpty));
};

// The answer of every onboarding call: one app self-registration attempt.
struct FeishuOnboarding {
  std::string id;
  std::string state;
  std::string url;
  // The link as a PNG QR code data URI.
  std::string qr_code;
  Time expires_at;
  int64_t poll_after_ms = 0;
  std::string issue;
  bool enabled = false;
  bool config_saved = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &FeishuOnboarding::id), json::Field("state", &FeishuOnboarding::state),
      json::Field("url", &FeishuOnboarding::url, json::kOmitEmpty),
      json::Field("qrCode", &FeishuOnboarding::qr_code, json::kOmitEmpty),
      json::Field("expiresAt", &FeishuOnboarding::expires_at),
      json::Field("pollAfterMs", &FeishuOnboarding::poll_after_ms),
      json::Field("issue", &FeishuOnboarding::issue, json::kOmitEmpty),
      json::Field("enabled", &FeishuOnboarding::enabled),
      json::Field("configSaved", &FeishuOnboarding::config_saved));
};

// The body of an onboarding begin.
struct FeishuOnboardingInput {
  uint64_t expected_revision = 0;
  bool replace_existing = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("expectedRevision", &FeishuOnboardingInput::expected_revision),
                      json::Field("replaceExisting", &FeishuOnboardingInput::replace_existing));
};

}  // namespace pluvo::platform::feishu
