// Interactions: what an engine asks of the user (an approval, a selection, a form or a
// question of its own kind), the user's answer and the engine's withdrawal of a request.
// A request checks its own shape; ValidateResponse checks an answer against the request's
// expiry, actions and form schema. Answers reach the engine through an InteractionSource;
// one that the engine must acknowledge carries a delivery handle, completed by
// ConfirmDelivery.
//
//   PLUVO_TRY(request.Validate());
//   PLUVO_TRY(request.ValidateResponse(answer, now));
//   PLUVO_ASSIGN_OR_RETURN(agent::InteractionResponse got, source.Receive(ctx));
//   got.ConfirmDelivery(Error());   // taken
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::agent {

inline constexpr size_t kMaxInteractionSchemaBytes = 65536;
inline constexpr size_t kMaxInteractionValuesBytes = 262144;

using InteractionKind = Word<struct InteractionKindTag>;
inline constexpr std::string_view kInteractionApproval = "approval";
inline constexpr std::string_view kInteractionSelection = "selection";
inline constexpr std::string_view kInteractionForm = "form";
inline constexpr std::string_view kInteractionCustom = "custom";

struct InteractionAction {
  std::string id;
  std::string label;
  bool requires_values = false;  // the answer must carry form values

  bool operator==(const InteractionAction&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &InteractionAction::id), json::Field("label", &InteractionAction::label),
      json::Field("requiresValues", &InteractionAction::requires_values, json::kOmitEmpty));
};

struct InteractionDetail {
  std::string label;
  std::string value;
  std::string format;

  bool operator==(const InteractionDetail&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("label", &InteractionDetail::label),
                      json::Field("value", &InteractionDetail::value),
                      json::Field("format", &InteractionDetail::format, json::kOmitEmpty));
};

struct InteractionResponse;

namespace internal {
class InteractionDelivery;
class InteractionMailbox;

// The hidden part of an answer that the engine must acknowledge: only the mailbox makes a
// non-empty one, and copies of the answer share it.
class DeliveryHandle {
 public:
  DeliveryHandle() = default;
  bool empty() const { return delivery_ == nullptr; }

 private:
  friend class InteractionMailbox;
  friend struct ::pluvo::agent::InteractionResponse;
  explicit DeliveryHandle(std::shared_ptr<InteractionDelivery> delivery)
      : delivery_(std::move(delivery)) {}
  std::shared_ptr<InteractionDelivery> delivery_;
};
}  // namespace internal

struct InteractionResponse {
  InteractionID interaction_id;
  std::string action_id;
  bool cancelled = false;  // the user cancelled the request
  std::string values;      // form values as JSON; empty for none
  internal::DeliveryHandle delivery;

  Error Validate() const;
  InteractionResponse Clone() const { return *this; }
  // The engine's acknowledgement of an answer with a delivery handle: none for taken, else
  // what kept it from taking the answer. Only the first call counts; an answer without a
  // handle ignores it.
  void ConfirmDelivery(const Error& err) const;
};

struct InteractionRequest {
  InteractionID id;
  InteractionKind kind;
  std::string title;
  std::string prompt;              // title or prompt must not be blank
  std::optional<Time> expires_at;  // answers at or after it are refused
  std::map<std::string, std::string> labels;
  std::vector<InteractionAction> actions;  // may be empty: any action id is taken
  std::vector<InteractionDetail> details;
  std::string input_schema;  // JSON Schema of the form values, at most 64 KiB
  std::string url;
  bool redact_values = false;     // the published answer carries no form values
  bool confirm_delivery = false;  // the resolver waits for the engine's acknowledgement

  Error Validate() const;
  Error ValidateResponse(const InteractionResponse& answer, Time now) const;
  InteractionRequest Clone() const { return *this; }

  bool operator==(const InteractionRequest&) const = default;
};

// An interaction the engine withdrew.
struct InteractionClosure {
  InteractionID id;
  std::string reason;
};

// Where an engine reads the answers to its requests.
class InteractionSource {
 public:
  virtual ~InteractionSource() = default;
  virtual Result<InteractionResponse> Receive(const Context& ctx) = 0;
};

}  // namespace pluvo::agent
