// GenerationServer: the generation MCP server's tool operations. It turns generate_media and
// generate_media_batch calls into requests of the generation service and, for an agent's image
// and video requests, admits only what the user confirmed on a submitted generation_plan card:
// the call must match the card's plan byte for byte in canonical form, the card is claimed once
// under the SHA-256 fingerprint of the confirmed request, and the outcome is stored on the card
// so that an identical retry gets the first answer instead of a second generation.
//
//   PLUVO_ASSIGN_OR_RETURN(BuiltGenerationServer built,
//                          NewAgentGenerationServer(dir, "p1", service, "s1", "r1", store,
//                          "http"));
//   serve(built.server);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/mcpservers/generationtools/request_forms.h"
#include "services/server/internal/mcpservers/generationtools/tool_table.h"
#include "services/server/internal/service/selections/records.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::mcpservers::generationtools {

inline constexpr std::string_view kCallerModeAgent = "agent";
inline constexpr std::string_view kCallerModeTrustedManual = "trusted_manual";

// What the server submits through: the generation service, or the web target's wrapper.
class GenerationService {
 public:
  virtual ~GenerationService() = default;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationBatchResponse>
  CreateGenerationBatch(const Context& ctx,
                        domain::generationrecords::GenerationBatchRequest batch) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationMessageResponse>
  CreateGenerationMessage(const Context& ctx,
                          domain::generationrecords::GenerationMessageRequest message) const = 0;
};

// Reads cards. A store that also implements GenerationSelectionAuthorizationStore can claim
// them; one that does not leaves confirmed generation unavailable.
class GenerationSelectionStore {
 public:
  virtual ~GenerationSelectionStore() = default;
  [[nodiscard]] virtual Result<std::optional<service::selections::Record>> Get(
      const Context& ctx, std::string_view project_id, std::string_view selection_id) const = 0;
};

using GenerationSelectionAuthorizationStore = service::selections::GenerationUseClaims;

// The selection service, or its view of one account, as the server's card store.
[[nodiscard]] std::shared_ptr<const GenerationSelectionStore> SelectionStoreOf(
    std::shared_ptr<const service::selections::SelectionStore> store);

// The codes of confirmation refusals.
inline constexpr std::string_view kConfirmationRequired = "GENERATION_CONFIRMATION_REQUIRED";
inline constexpr std::string_view kConfirmationContextMissing =
    "GENERATION_CONFIRMATION_CONTEXT_MISSING";
inline constexpr std::string_view kConfirmationMismatch = "GENERATION_CONFIRMATION_MISMATCH";
inline constexpr std::string_view kConfirmationStale = "GENERATION_CONFIRMATION_STALE";
inline constexpr std::string_view kConfirmationConsumed = "GENERATION_CONFIRMATION_CONSUMED";
inline constexpr std::string_view kConfirmationOutcomeUnknown =
    "GENERATION_CONFIRMATION_OUTCOME_UNKNOWN";
inline constexpr std::string_view kExecutionFailed = "GENERATION_EXECUTION_FAILED";

// A refusal the agent sees as "CODE: message"; the cause stays attached for logs only.
struct GenerationConfirmationError {
  std::string code;
  std::string message;
};
[[nodiscard]] Error ConfirmationError(std::string_view code, std::string_view message,
                                      Error cause = Error());
// The refusal in err's chain, or null.
[[nodiscard]] const GenerationConfirmationError* ConfirmationErrorOf(const Error& err);

// "<step> failed: <wording of the error's classification kind>"; the service's own text
// never reaches the agent.
[[nodiscard]] std::string GenerationExecutionFailureMessage(std::string_view step,
                                                            const Error& err);

// Whether a kind (trimmed, any case) is image or video.
[[nodiscard]] bool RequiresGenerationConfirmation(std::string_view kind);

// The stored outcomes of a confirmed request, as an identical retry receives them.
[[nodiscard]] Result<GenerationMessageOutput> ReplayGenerationMessageOutcome(
    std::string_view outcome);
[[nodiscard]] Result<GenerationBatchOutput> ReplayGenerationBatchOutcome(std::string_view outcome);

// A confirmation that passed its checks: the card, the fingerprint of the confirmed request,
// and the request built from the card alone.
struct PreparedGenerationMessage {
  std::string selection_id;
  std::string fingerprint;
  domain::generationrecords::GenerationMessageRequest request;
};
struct PreparedGenerationBatch {
  std::string selection_id;
  std::string fingerprint;
  domain::generationrecords::GenerationBatchRequest request;
};

class GenerationServer : public GenerationOperations,
                         public mcp::server::ToolFamily,
                         public std::enable_shared_from_this<GenerationServer> {
 public:
  struct Fields {
    std::shared_ptr<const GenerationService> service;  // may be null
    std::string project_id;                            // cleaned
    std::string caller_mode;
    std::string session_id;                                      // trimmed
    std::string run_id;                                          // trimmed
    std::shared_ptr<const GenerationSelectionStore> selections;  // may be null
    std::string transport;
  };
  explicit GenerationServer(Fields fields) : f_(std::move(fields)) {}

  [[nodiscard]] Result<GenerationMessageOutput> CreateGenerationMessage(
      const Context& ctx, std::string_view project_id, GenerationMessageInput input) const override;
  [[nodiscard]] Result<GenerationBatchOutput> CreateGenerationBatch(
      const Context& ctx, std::string_view project_id, GenerationBatchInput batch) const override;
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override;

  // Nothing when the call needs no card; else the confirmation or the refusal. Reads only.
  [[nodiscard]] Result<std::optional<PreparedGenerationMessage>> PrepareAgentGenerationMessage(
      const Context& ctx, std::string_view project_id, const GenerationMessageInput& input) const;
  [[nodiscard]] Result<std::optional<PreparedGenerationBatch>> PrepareAgentGenerationBatch(
      const Context& ctx, const GenerationBatchInput& batch, std::string_view project_id) const;

  const Fields& fields() const { return f_; }

 private:
  struct Claim {
    std::string status;
    std::string outcome;
  };
  [[nodiscard]] Result<bool> RequireGenerationConfirmationContext(
      std::string_view kind, std::string_view confirmation_id) const;
  [[nodiscard]] Result<bool> RequireGenerationBatchConfirmation(
      const GenerationBatchInput& batch) const;
  [[nodiscard]] Result<service::selections::Record> LoadAgentGenerationConfirmation(
      const Context& ctx, std::string_view selection_id) const;
  [[nodiscard]] Result<Claim> ClaimAgentGenerationUse(const Context& ctx,
                                                      std::string_view selection_id,
                                                      std::string_view fingerprint) const;
  [[nodiscard]] Error CompleteAgentGenerationUse(const Context& ctx, std::string_view selection_id,
                                                 std::string_view fingerprint,
                                                 std::string_view outcome) const;
  [[nodiscard]] Result<std::string> ResolveProjectID(
      std::string_view call_project, const std::vector<std::string>& candidates) const;
  [[nodiscard]] Result<GenerationMessageOutput> ExecuteGenerationMessage(
      const Context& ctx, domain::generationrecords::GenerationMessageRequest request,
      std::string* step) const;
  [[nodiscard]] Result<GenerationBatchOutput> ExecuteGenerationBatch(
      const Context& ctx, domain::generationrecords::GenerationBatchRequest request,
      std::string* step) const;
  void LogToolInvocation(std::string_view tool, const log::Attrs& pairs) const;

  Fields f_;
};

// The server with its MCP face.
struct BuiltGenerationServer {
  std::shared_ptr<mcp::sdk::Server> server;
  std::shared_ptr<GenerationServer> generation;
};

// Caller mode "agent": image and video calls need a confirmation.
[[nodiscard]] Result<BuiltGenerationServer> NewAgentGenerationServer(
    std::string workspace_dir, std::string_view project_id,
    std::shared_ptr<const GenerationService> service, std::string_view session_id,
    std::string_view run_id, std::shared_ptr<const GenerationSelectionStore> selections,
    std::string transport);
// Refuses a caller mode other than "agent" and "trusted_manual".
[[nodiscard]] Result<BuiltGenerationServer> NewGenerationServer(
    std::string workspace_dir, std::string_view project_id,
    std::shared_ptr<const GenerationService> service, std::string_view caller_mode,
    std::string_view session_id, std::string_view run_id,
    std::shared_ptr<const GenerationSelectionStore> selections, std::string transport);

}  // namespace pluvo::mcpservers::generationtools
