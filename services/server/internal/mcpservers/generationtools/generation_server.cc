/*
 * Turns generation tool calls into service requests and lets a confirmed request run only under a
 * claim on its card. A call first settles its project and is then prepared; if preparation yields
 * nothing, it runs directly. Otherwise it is claimed by selection id and fingerprint, and the
 * claim's status decides between executing and storing the outcome, replaying a stored one, and
 * refusing. Single messages and batches share that path through templates and differ in types and
 * wording. The builder at the end checks the caller mode and ties the generation object to an MCP
 * server.
 */
#include "services/server/internal/mcpservers/generationtools/generation_server.h"

#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
using strings::TrimSpaceCopy;

// The step names open the failure texts that callers see, as in "create generation message failed:
// timed out".
constexpr std::string_view kMessageStep = "create generation message";
constexpr std::string_view kBatchStep = "create generation batch";

// The failure half of a stored outcome. It holds no cause, so code and message are all a replay
// has to rebuild the error from.
struct OutcomeFailure {
  std::string code;
  std::string message;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &OutcomeFailure::code), json::Field("message", &OutcomeFailure::message));
};

// The JSON stored for a card after its execution. Exactly one of output and failure is set, and
// the unset one is left out of the JSON. The version and type let Replay refuse a record of
// another shape or one written by the other tool.
template <typename Output>
struct OutcomeEnvelope {
  // Replay accepts 1 alone, so a new number makes outcomes that are already stored unreadable
  // unless Replay handles both.
  int64_t version = 1;
  std::string type;
  std::optional<Output> output;
  std::optional<OutcomeFailure> failure;
  using E = OutcomeEnvelope;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &E::version), json::Field("type", &E::type),
                      json::Field("output", &E::output, json::kOmitEmpty),
                      json::Field("failure", &E::failure, json::kOmitEmpty));
};

// The texts that tell a single request from a batch.
struct Wording {
  // Written into the envelope and compared on replay, so a changed value no longer matches
  // outcomes stored earlier.
  std::string_view type;
  std::string_view success_unencodable;
  std::string_view failure_unencodable;
  std::string_view in_progress;
  std::string_view unknown_state;
  std::string_view invalid_outcome;
  std::string_view invalid_failure;
};

// The initializers are positional and all of one type, so the compiler would not notice two texts
// in the wrong order. Keep them in the order of Wording's fields.
constexpr Wording kMessageWording{
    "generation_message",
    "generation succeeded but its replay outcome could not be encoded",
    "generation failed and its replay outcome could not be encoded",
    "this confirmed generation was already submitted and its outcome is still processing or "
    "unknown",
    "generation confirmation returned an unknown claim state",
    "persisted generation outcome is invalid and cannot be replayed safely",
    "persisted generation failure is invalid and cannot be replayed safely"};

constexpr Wording kBatchWording{
    "generation_batch",
    "generation batch succeeded but its replay outcome could not be encoded",
    "generation batch failed and its replay outcome could not be encoded",
    "this confirmed generation batch was already submitted and its outcome is still processing "
    "or unknown",
    "generation batch confirmation returned an unknown claim state",
    "persisted generation batch outcome is invalid and cannot be replayed safely",
    "persisted generation batch failure is invalid and cannot be replayed safely"};

// Turns a stored outcome back into the result or error of the first execution. A record that fails
// a check gives kConfirmationOutcomeUnknown and is not a reason to execute again, since the first
// execution may have taken effect.
template <typename Output>
Result<Output> Replay(std::string_view stored, const Wording& wording) {
  OutcomeEnvelope<Output> envelope;
  if (Error err = json::UnmarshalComplete(stored, &envelope)) {
    return ConfirmationError(kConfirmationOutcomeUnknown, wording.invalid_outcome, err);
  }
  // Equal has_value() results mean that both halves are set or neither is. A record with only
  // version 1 and the right type is therefore refused here.
  if (envelope.version != 1 || envelope.type != wording.type ||
      envelope.output.has_value() == envelope.failure.has_value()) {
    return ConfirmationError(kConfirmationOutcomeUnknown, wording.invalid_outcome);
  }
  if (envelope.output) return std::move(*envelope.output);
  // Without a code or a visible message the first error's text could not be reproduced.
  if (envelope.failure->code.empty() || TrimSpaceCopy(envelope.failure->message).empty()) {
    return ConfirmationError(kConfirmationOutcomeUnknown, wording.invalid_failure);
  }
  // No cause, so the replayed text equals the first one.
  return ConfirmationError(envelope.failure->code, envelope.failure->message);
}

// The error of an unconfirmed submission: the failure text, unwrapping to the service's error.
Error ExecutionFailure(std::string message, const Error& cause) {
  return WrapWithMessage(std::move(message), {cause});
}

// Gathers the places where a message can name a project. Empty entries are fine, as
// ResolveProjectID skips them. A new input field that names a project has to be added here, or it
// would bypass the scope check.
std::vector<std::string> MessageProjectCandidates(const GenerationMessageInput& x) {
  std::vector<std::string> out{x.project_id};
  if (x.document_context) out.push_back(x.document_context->project_id);
  if (x.notification_target) out.push_back(x.notification_target->project_id);
  return out;
}

}  // namespace

// The text is "code: message" with the message trimmed. A blank message is replaced by the cause's
// text, and with no cause either the code stands alone. The payload keeps code and message as they
// were passed: for code "X" and message " a " the text is "X: a", while the payload's message is
// still " a ".
Error ConfirmationError(std::string_view code, std::string_view message, Error cause) {
  std::string text(code);
  const std::string trimmed = TrimSpaceCopy(message);
  const std::string shown = !trimmed.empty() ? trimmed : (cause ? cause.Message() : "");
  if (!shown.empty()) text += ": " + shown;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return WithPayload(std::move(text),
                     GenerationConfirmationError{std::string(code), std::string(message)},
                     std::move(causes));
}

const GenerationConfirmationError* ConfirmationErrorOf(const Error& err) {
  return As<GenerationConfirmationError>(err);
}

// Reduces an error to one of a few fixed wordings, so the service's own message appears neither in
// this text nor in the stored outcome. A kind that is not listed stays "internal error", and a
// blank step becomes "generation". Step "create generation batch" with a conflict gives "create
// generation batch failed: conflict".
std::string GenerationExecutionFailureMessage(std::string_view step, const Error& err) {
  const std::string kind = dg::ErrorKindOf(err);
  std::string_view wording = "internal error";
  if (kind == dg::kErrorKindDenied) wording = "access denied";
  if (kind == dg::kErrorKindTimeout) wording = "timed out";
  if (kind == dg::kErrorKindConflict) wording = "conflict";
  if (kind == dg::kErrorKindUpstream) wording = "upstream failure";
  if (kind == dg::kErrorKindNotFound) wording = "not found";
  if (kind == dg::kErrorKindUnavailable) wording = "unavailable";
  if (kind == dg::kErrorKindInvalidInput) wording = "invalid input";
  std::string name = TrimSpaceCopy(step);
  if (name.empty()) name = "generation";
  return Sprintf("%s failed: %s", name, wording);
}

Result<GenerationMessageOutput> ReplayGenerationMessageOutcome(std::string_view outcome) {
  return Replay<GenerationMessageOutput>(outcome, kMessageWording);
}

Result<GenerationBatchOutput> ReplayGenerationBatchOutcome(std::string_view outcome) {
  return Replay<GenerationBatchOutput>(outcome, kBatchWording);
}

// shared_from_this() throws unless a shared_ptr already owns the object, so a GenerationServer has
// to be created as NewGenerationServer does, with make_shared.
void GenerationServer::Register(mcp::sdk::Server& server,
                                const mcp::server::FamilyOptions& options) {
  RegisterGenerationTools(server, shared_from_this(), options.project_id, options.flag,
                          options.registered);
}

void GenerationServer::LogToolInvocation(std::string_view tool, const log::Attrs& pairs) const {
  log::Logger logger = Log();
  // Leaves before the attributes are copied when debug logging is off.
  if (!logger.Enabled(log::kDebug)) return;
  log::Attrs attrs{{"tool", tool}, {"project_id", f_.project_id}};
  attrs.insert(attrs.end(), pairs.begin(), pairs.end());
  logger.Debug("generation mcp tool invoked", attrs);
}

// Settles the one project a call works on. The scope is the call's project or, failing that, the
// server's, and each non-empty candidate must equal it. Without a scope the candidates must agree
// with each other and their value is used. With scope "p1", candidates "" and "p1" give "p1",
// while "q" is an error. With neither scope nor candidates the result is an empty string, not an
// error.
Result<std::string> GenerationServer::ResolveProjectID(
    std::string_view call_project, const std::vector<std::string>& candidates) const {
  const std::string scope = domain::CleanProjectID(FirstNonEmpty({call_project, f_.project_id}));
  std::string agreed;
  for (const std::string& raw : candidates) {
    const std::string candidate = domain::CleanProjectID(raw);
    if (candidate.empty()) continue;
    if (!scope.empty() && candidate != scope)
      return Errorf("projectId %q is outside generation mcp scope %q", ClipForMessage(candidate),
                    scope);
    // Can only be reached without a scope, since with one every earlier candidate was already held
    // equal to it. Candidates "a", "" and "b" fail here.
    if (!agreed.empty() && candidate != agreed)
      return Errorf("conflicting projectId values: %q and %q", ClipForMessage(agreed),
                    ClipForMessage(candidate));
    agreed = candidate;
  }
  return scope.empty() ? agreed : scope;
}

// The step is set before anything can fail, so the caller can name it in the failure text
// whichever way the call ends.
Result<GenerationMessageOutput> GenerationServer::ExecuteGenerationMessage(
    const Context& ctx, dg::GenerationMessageRequest request, std::string* step) const {
  *step = std::string(kMessageStep);
  // Has to come before the request is moved into the service call.
  LogToolInvocation(kGenerateMediaName, {{"kind", request.kind}, {"route_id", request.route_id}});
  PLUVO_ASSIGN_OR_RETURN(dg::GenerationMessageResponse response,
                         f_.service->CreateGenerationMessage(ctx, std::move(request)));
  return GenerationMessageOutputFromService(response);
}

Result<GenerationBatchOutput> GenerationServer::ExecuteGenerationBatch(
    const Context& ctx, dg::GenerationBatchRequest request, std::string* step) const {
  *step = std::string(kBatchStep);
  // Reads the item count and project while the request is still whole; it is moved away below.
  LogToolInvocation(kGenerateMediaBatchName,
                    {{"item_count", static_cast<int64_t>(request.items.size())},
                     {"project_id", request.project_id}});
  return f_.service->CreateGenerationBatch(ctx, std::move(request));
}

// The claimed-once path both tools share: run the confirmed request once, store its outcome
// on the card, and answer replays and conflicts from the claim.
template <typename Output, typename Execute, typename ReplayFn>
Result<Output> RunConfirmed(const Wording& wording, std::string_view status,
                            std::string_view stored, Execute execute, ReplayFn replay,
                            const std::function<Error(std::string_view)>& complete) {
  // The only status that executes. The call now holds the card's claim, so success and failure
  // alike are stored for later calls to replay.
  if (status == "claimed") {
    std::string step;
    Result<Output> out = execute(&step);
    OutcomeEnvelope<Output> envelope{.type = std::string(wording.type)};
    std::string message;
    if (out.ok()) {
      // Copied rather than moved, because out itself is returned after the envelope is stored.
      envelope.output = *out;
    } else {
      message = GenerationExecutionFailureMessage(step, out.error());
      // Same code and message as the error returned at the end of this branch, which is what makes
      // a replayed failure read like the first one.
      envelope.failure = OutcomeFailure{std::string(kExecutionFailed), message};
    }
    Result<std::string> encoded = json::MarshalChecked(envelope);
    // The request has already been executed, but nothing can be stored for a replay, so even a
    // success is answered as an unknown outcome.
    if (!encoded.ok()) {
      return ConfirmationError(kConfirmationOutcomeUnknown,
                               out.ok() ? wording.success_unencodable : wording.failure_unencodable,
                               encoded.error());
    }
    // Storing comes before answering. If it fails, that error is returned even after a successful
    // generation, so no result is handed out that the card could not replay.
    PLUVO_TRY(complete(*encoded));
    if (out.ok()) return out;
    return ConfirmationError(kExecutionFailed, message, out.error());
  }
  if (status == "replay") return replay(stored);
  if (status == "conflict") {
    return ConfirmationError(kConfirmationConsumed,
                             "this confirmation has already been consumed by another generation "
                             "request");
  }
  if (status == "in_progress_or_unknown") {
    return ConfirmationError(kConfirmationOutcomeUnknown, wording.in_progress);
  }
  // A status not listed above is refused, not executed, so a new one needs its own branch.
  return ConfirmationError(kConfirmationOutcomeUnknown, wording.unknown_state);
}

Result<GenerationMessageOutput> GenerationServer::CreateGenerationMessage(
    const Context& ctx, std::string_view project_id, GenerationMessageInput input) const {
  if (!f_.service) return Error("generation service is not configured");
  // Runs first, so a call that names a foreign project fails before its confirmation is prepared
  // or claimed.
  PLUVO_ASSIGN_OR_RETURN(std::string project,
                         ResolveProjectID(project_id, MessageProjectCandidates(input)));
  PLUVO_ASSIGN_OR_RETURN(std::optional<PreparedGenerationMessage> prepared,
                         PrepareAgentGenerationMessage(ctx, project, input));
  // An empty optional is not an error: the call runs unconfirmed. Nothing is claimed or stored, so
  // repeating it executes it again.
  if (!prepared) {
    std::string step;
    Result<GenerationMessageOutput> out =
        ExecuteGenerationMessage(ctx, GenerationMessageRequestFromMCP(project, input), &step);
    if (!out.ok()) {
      return ExecutionFailure(GenerationExecutionFailureMessage(step, out.error()), out.error());
    }
    return out;
  }
  // Claim and completion must use the same selection id and fingerprint, as the completion below
  // does.
  PLUVO_ASSIGN_OR_RETURN(
      Claim claim, ClaimAgentGenerationUse(ctx, prepared->selection_id, prepared->fingerprint));
  // The lambdas capture by reference, which works because RunConfirmed calls them before it
  // returns. What runs is the prepared request, not the raw input.
  return RunConfirmed<GenerationMessageOutput>(
      kMessageWording, claim.status, claim.outcome,
      [&](std::string* step) { return ExecuteGenerationMessage(ctx, prepared->request, step); },
      ReplayGenerationMessageOutcome,
      [&](std::string_view outcome) {
        return CompleteAgentGenerationUse(ctx, prepared->selection_id, prepared->fingerprint,
                                          outcome);
      });
}

Result<GenerationBatchOutput> GenerationServer::CreateGenerationBatch(
    const Context& ctx, std::string_view project_id, GenerationBatchInput batch) const {
  if (!f_.service) return Error("generation service is not configured");
  // The batch's project and those of all its items are checked together, so with scope "p1" a
  // single item that names "q" refuses the whole batch before anything is submitted.
  std::vector<std::string> candidates{batch.project_id};
  for (const GenerationBatchItemInput& item : batch.items) {
    // The returned vector lives until the loop ends, so its strings can be moved out.
    for (std::string& c : MessageProjectCandidates(item.request))
      candidates.push_back(std::move(c));
  }
  PLUVO_ASSIGN_OR_RETURN(std::string project, ResolveProjectID(project_id, candidates));
  PLUVO_ASSIGN_OR_RETURN(std::optional<PreparedGenerationBatch> prepared,
                         PrepareAgentGenerationBatch(ctx, batch, project));
  if (!prepared) {
    std::string step;
    Result<GenerationBatchOutput> out =
        ExecuteGenerationBatch(ctx, GenerationBatchRequestFromMCP(batch, project), &step);
    if (!out.ok()) {
      return ExecutionFailure(GenerationExecutionFailureMessage(step, out.error()), out.error());
    }
    return out;
  }
  PLUVO_ASSIGN_OR_RETURN(
      Claim claim, ClaimAgentGenerationUse(ctx, prepared->selection_id, prepared->fingerprint));
  // The batch has one claim and one stored envelope for all its items, so a replay gives back the
  // complete output or failure and not single items.
  return RunConfirmed<GenerationBatchOutput>(
      kBatchWording, claim.status, claim.outcome,
      [&](std::string* step) { return ExecuteGenerationBatch(ctx, prepared->request, step); },
      ReplayGenerationBatchOutcome,
      [&](std::string_view outcome) {
        return CompleteAgentGenerationUse(ctx, prepared->selection_id, prepared->fingerprint,
                                          outcome);
      });
}

// Fixes the caller mode to the agent's and passes the rest on, so the mode check in
// NewGenerationServer cannot fail for this entry point.
Result<BuiltGenerationServer> NewAgentGenerationServer(
    std::string workspace_dir, std::string_view project_id,
    std::shared_ptr<const GenerationService> service, std::string_view session_id,
    std::string_view run_id, std::shared_ptr<const GenerationSelectionStore> selections,
    std::string transport) {
  return NewGenerationServer(std::move(workspace_dir), project_id, std::move(service),
                             kCallerModeAgent, session_id, run_id, std::move(selections),
                             std::move(transport));
}

Result<BuiltGenerationServer> NewGenerationServer(
    std::string workspace_dir, std::string_view project_id,
    std::shared_ptr<const GenerationService> service, std::string_view caller_mode,
    std::string_view session_id, std::string_view run_id,
    std::shared_ptr<const GenerationSelectionStore> selections, std::string transport) {
  // Any other mode is refused before an object is built.
  if (caller_mode != kCallerModeAgent && caller_mode != kCallerModeTrustedManual)
    return Errorf("generation caller mode %q is invalid", caller_mode);
  // Taken now because service is moved into the fields next and would then read as null. A null
  // service is only logged here; the create methods answer it with an error on each call.
  const bool has_service = service != nullptr;
  // transport is copied, since the log lines and the server options still need it.
  auto generation = std::make_shared<GenerationServer>(
      GenerationServer::Fields{.service = std::move(service),
                               .project_id = domain::CleanProjectID(project_id),
                               .caller_mode = std::string(caller_mode),
                               .session_id = TrimSpaceCopy(session_id),
                               .run_id = TrimSpaceCopy(run_id),
                               .selections = std::move(selections),
                               .transport = transport});
  const log::Logger logger = Log();
  const bool debug = logger.Enabled(log::kDebug);
  // Refers to the cleaned id inside the object, so logs, server options and scope checks all use
  // the same value.
  const std::string& project = generation->fields().project_id;
  if (debug)
    logger.Debug("generation mcp server starting", {{"project_id", project},
                                                    {"caller_mode", caller_mode},
                                                    {"transport", transport},
                                                    {"has_service", has_service}});
  // A failure here is returned as it is, and the generation object goes away with its last
  // shared_ptr.
  PLUVO_ASSIGN_OR_RETURN(
      std::shared_ptr<mcp::sdk::Server> server,
      mcp::server::NewGenerationServer(generation, {.workspace_dir = std::move(workspace_dir),
                                                    .project_id = project,
                                                    .transport = transport}));
  if (debug)
    logger.Debug("generation mcp tools registered",
                 {{"project_id", project}, {"caller_mode", caller_mode}, {"transport", transport}});
  // Both halves are handed out, because the route factory passes the pair on for the web tools
  // before it serves the server.
  return BuiltGenerationServer{.server = std::move(server), .generation = std::move(generation)};
}

}  // namespace pluvo::mcpservers::generationtools
