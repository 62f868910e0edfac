// RunRelay: the commands a user gives a running turn (stop it, answer its card or its
// permission, add to it, ask what it waits for) reach the turn wherever it runs. A hosted
// deployment may run a session's turn on another instance than the one a request lands on;
// the relay hands the command to that instance and brings back its answer, errors with the
// same causes as if the turn ran here.
//
//   Result<std::optional<RelayedRunAnswer>> answer = relay->Forward(ctx, command);
//   if (answer.ok() && *answer) return ErrorOfAnswer(**answer);  // handled elsewhere
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::service::agentapp {

inline constexpr char kRelayCancel[] = "cancel";
inline constexpr char kRelayInteraction[] = "interaction";
inline constexpr char kRelayPermission[] = "permission";
inline constexpr char kRelayInput[] = "input";
inline constexpr char kRelayPending[] = "pending";

struct RelayedAttachment {
  bool referenced = false;
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string kind;
  std::string storage_key;
  std::string url;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("referenced", &RelayedAttachment::referenced, json::kOmitEmpty),
      json::Field("id", &RelayedAttachment::id), json::Field("name", &RelayedAttachment::name),
      json::Field("mimeType", &RelayedAttachment::mime_type),
      json::Field("sizeBytes", &RelayedAttachment::size_bytes),
      json::Field("kind", &RelayedAttachment::kind, json::kOmitEmpty),
      json::Field("storageKey", &RelayedAttachment::storage_key, json::kOmitEmpty),
      json::Field("url", &RelayedAttachment::url, json::kOmitEmpty));
};

// The choices a message added to a running turn made, which must be the turn's own: the
// instance that runs the turn holds its plan and checks them.
struct RelayedInputChoices {
  std::string model;
  std::string permission;
  std::string reasoning;
  std::string target;  // the document target as JSON text; empty for none

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("model", &RelayedInputChoices::model, json::kOmitEmpty),
                      json::Field("permission", &RelayedInputChoices::permission, json::kOmitEmpty),
                      json::Field("reasoning", &RelayedInputChoices::reasoning, json::kOmitEmpty),
                      json::Field("target", &RelayedInputChoices::target, json::kOmitEmpty));
};

// What the instance that runs the turn is asked to do; the sender has checked the caller's
// rights to the session already.
struct RelayedRunCommand {
  std::string kind;  // one of the kRelay… names
  std::string session_id;
  std::string run_id;
  // interaction and permission
  std::string interaction_id;  // the permission's request id
  std::string action_id;       // the permission's option id
  bool cancelled = false;
  std::string values;  // form values as JSON text
  // input
  std::string input_id;
  std::string text;
  std::vector<RelayedAttachment> attachments;
  // input sent to an instance that does not hold the turn's plan
  std::optional<RelayedInputChoices> choices;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &RelayedRunCommand::kind),
      json::Field("sessionId", &RelayedRunCommand::session_id),
      json::Field("runId", &RelayedRunCommand::run_id),
      json::Field("interactionId", &RelayedRunCommand::interaction_id, json::kOmitEmpty),
      json::Field("actionId", &RelayedRunCommand::action_id, json::kOmitEmpty),
      json::Field("cancelled", &RelayedRunCommand::cancelled, json::kOmitEmpty),
      json::Field("values", &RelayedRunCommand::values, json::kOmitEmpty),
      json::Field("inputId", &RelayedRunCommand::input_id, json::kOmitEmpty),
      json::Field("text", &RelayedRunCommand::text, json::kOmitEmpty),
      json::Field("attachments", &RelayedRunCommand::attachments, json::kOmitEmpty),
      json::Field("choices", &RelayedRunCommand::choices, json::kOmitEmpty));
};

struct RelayedRunAnswer {
  // The failure, when there is one: its text, kind and the agent causes it carried.
  std::string error;
  int error_kind = 0;
  std::vector<std::string> causes;
  // input
  bool attempted = false;
  bool accepted = false;
  // pending
  std::vector<agentcontracts::AgentPermissionRequest> pending_permissions;
  std::vector<std::string> pending_interaction_ids;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("error", &RelayedRunAnswer::error, json::kOmitEmpty),
      json::Field("errorKind", &RelayedRunAnswer::error_kind, json::kOmitEmpty),
      json::Field("causes", &RelayedRunAnswer::causes, json::kOmitEmpty),
      json::Field("attempted", &RelayedRunAnswer::attempted, json::kOmitEmpty),
      json::Field("accepted", &RelayedRunAnswer::accepted, json::kOmitEmpty),
      json::Field("pendingPermissions", &RelayedRunAnswer::pending_permissions, json::kOmitEmpty),
      json::Field("pendingInteractionIds", &RelayedRunAnswer::pending_interaction_ids,
                  json::kOmitEmpty));
};

// The instance whose lease holds the run took no command within the time a live one takes
// each: it is gone, and the run waits for another instance to recover it.
const Error& ErrRunHolderGone();

// The answer's error part for err: empty for success.
void SetAnswerError(RelayedRunAnswer& answer, const Error& err);
// The error an answer carries, testable with Is against the agent's sentinels it named.
Error ErrorOfAnswer(const RelayedRunAnswer& answer);

// Carries out a command on the instance that runs its turn.
using RelayHandler = std::function<RelayedRunAnswer(const Context&, const RelayedRunCommand&)>;

class RunRelay {
 public:
  virtual ~RunRelay() = default;
  // The answer of the instance whose lease holds the command's run; none when no other live
  // instance holds it (the caller answers as it would without a relay).
  [[nodiscard]] virtual Result<std::optional<RelayedRunAnswer>> Forward(
      const Context& ctx, const RelayedRunCommand& command) = 0;
};

}  // namespace pluvo::service::agentapp
