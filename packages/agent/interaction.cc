/*
 * Checks interaction requests when they are made and answers when they come in, and passes the
 * engine's acknowledgement on to the delivery behind an answer. InteractionResponse::Validate
 * looks at an answer alone, while InteractionRequest::ValidateResponse holds it against the
 * request's expiry, actions and schema. Both sides of the schema work go through UsableSchema.
 * Failures wrap ErrInvalidInteraction, and those the answer itself caused also carry the invalid
 * input kind.
 */
#include "packages/agent/interaction.h"

#include <set>

#include "packages/agent/errors.h"
#include "packages/agent/interaction_mailbox.h"
#include "packages/agent/json_schema.h"
#include "packages/agent/json_text.h"
#include "packages/base/format.h"

namespace pluvo::agent {
namespace {

// The schema steps shared by request validation and answer checking.
Result<internal::JSONSchema> UsableSchema(std::string_view bytes) {
  // The size is checked first, so oversized text is never parsed; exactly 65536 bytes still pass.
  if (bytes.size() > kMaxInteractionSchemaBytes) {
    return Errorf("%w: interaction schema is too large", ErrInvalidInteraction());
  }
  if (!internal::ValidJSON(bytes)) {
    return Errorf("%w: invalid interaction schema", ErrInvalidInteraction());
  }
  Result<internal::JSONSchema> schema = internal::JSONSchema::Compile(bytes);
  if (!schema.ok()) {
    return Errorf("%w: invalid interaction schema: %v", ErrInvalidInteraction(),
                  schema.error().Message());
  }
  return schema;
}

// A new kind constant must be added here too, or Validate refuses requests that use it.
bool KnownKind(const InteractionKind& kind) {
  return kind == kInteractionApproval || kind == kInteractionSelection ||
         kind == kInteractionForm || kind == kInteractionCustom;
}

}  // namespace

Error InteractionRequest::Validate() const {
  std::set<std::string> action_ids;
  for (const InteractionAction& action : actions) {
    // The insert runs only for an action with a non-blank id and label, and reports false for an
    // id seen before: two actions "ok" fail. Ids are compared as they stand, without trimming.
    if (internal::Blank(action.id) || internal::Blank(action.label) ||
        !action_ids.insert(action.id).second) {
      return Errorf("%w: invalid interaction action", ErrInvalidInteraction());
    }
  }
  if (!input_schema.empty()) PLUVO_TRY(UsableSchema(input_schema).error());
  // Only the text of the inner error is carried over, so callers match ErrInvalidInteraction and
  // not ErrInvalidArgument.
  if (Error err = internal::NormalizeIdentifier("interaction id", id.String()).error()) {
    return Errorf("%w: %v", ErrInvalidInteraction(), err.Message());
  }
  if (!KnownKind(kind)) {
    return Errorf("%w: unsupported kind %q", ErrInvalidInteraction(), kind.String());
  }
  if (internal::Blank(title) && internal::Blank(prompt)) {
    return Errorf("%w: request has no user-visible content", ErrInvalidInteraction());
  }
  return Error();
}

Error InteractionRequest::ValidateResponse(const InteractionResponse& answer, Time now) const {
  // An absent or zero expiry means no limit. The test comes before the one for cancellation, so a
  // late cancellation is refused as well.
  if (expires_at && !expires_at->IsZero() && !now.Before(*expires_at)) {
    return Errorf("%w: interaction expired", ErrInvalidInteraction());
  }
  // A cancellation needs no known action, and a request without actions has nothing to compare
  // with, so values are not looked at in either case.
  if (answer.cancelled || actions.empty()) return Error();
  const InteractionAction* chosen = nullptr;
  for (const InteractionAction& action : actions) {
    if (action.id == answer.action_id) {
      chosen = &action;
      break;
    }
  }
  if (chosen == nullptr) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: unknown interaction action %q",
                      ErrInvalidInteraction(), answer.action_id);
  }
  // Values sent with an action that does not ask for them are not checked here.
  if (!chosen->requires_values) return Error();
  if (answer.values.size() > kMaxInteractionValuesBytes) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: interaction response is too large",
                      ErrInvalidInteraction());
  }
  if (!internal::ValidJSON(answer.values)) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: response requires form values",
                      ErrInvalidInteraction());
  }
  // The schema is compiled again for each answer that needs it. Its failure carries no invalid
  // input kind, because the schema belongs to the request and not to the answer.
  PLUVO_ASSIGN_OR_RETURN(internal::JSONSchema schema, UsableSchema(input_schema));
  if (!schema.Accepts(answer.values)) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: form values do not match the requested fields",
                      ErrInvalidInteraction());
  }
  return Error();
}

// What the answer itself got wrong is the client's to mend: invalid input.
Error InteractionResponse::Validate() const {
  if (Error err =
          internal::NormalizeIdentifier("interaction id", interaction_id.String()).error()) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: %v", ErrInvalidInteraction(), err.Message());
  }
  // A cancelled answer may leave the action empty.
  if (!cancelled && internal::Blank(action_id)) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: interaction response action is empty",
                      ErrInvalidInteraction());
  }
  // Checks the syntax only; whether the values fit the form is decided by
  // InteractionRequest::ValidateResponse.
  if (!values.empty() && !internal::ValidJSON(values)) {
    return KindErrorf(ErrorKind::kInvalidInput, "%w: interaction response values are invalid JSON",
                      ErrInvalidInteraction());
  }
  return Error();
}

// Const because it changes only the shared delivery: acknowledging any copy of the answer
// completes the same one.
void InteractionResponse::ConfirmDelivery(const Error& err) const {
  if (delivery.delivery_) delivery.delivery_->Complete(err);
}

}  // namespace pluvo::agent
