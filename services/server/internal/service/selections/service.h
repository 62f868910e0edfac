// selections::Service: the selection and confirmation cards that agent tools raise for
// the user, kept in the agent selection repository. Cards are validated and normalised when
// created, live 30 to 600 seconds, are decided only while their run goes on, and authorise
// one action or generation that is claimed once and whose outcome is replayed. Reading or
// listing cards expires the pending ones whose lifetime is over. A problem while building
// becomes its initialisation error, which every operation reports.
//
//   auto selections = selections::NewService(repos.selections, init_error);
//   PLUVO_ASSIGN_OR_RETURN(Record card, selections->Create(ctx, project_id, request));
//   PLUVO_ASSIGN_OR_RETURN(Record answered, selections->WaitForSelection(ctx, project_id,
//                                                                  card.id, timeout, {}));
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/wait_interval.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/service/approvals/run_decision_guard.h"
#include "services/server/internal/service/selections/content.h"
#include "services/server/internal/service/selections/records.h"

namespace pluvo::service::selections {

// Every refusal meant for the user wraps it (its own text unchanged); storage failures
// do not.
inline const Error ErrSelectionRefused =
    Sentinel("agent selection refused", ErrorKind::kInvalidInput);
[[nodiscard]] bool IsSelectionRefusal(const Error& err);

inline const Error ErrGenerationUseNotAuthorized =
    Sentinel("generation use is not authorized", ErrorKind::kDenied);
inline const Error ErrGenerationUseConflict =
    Sentinel("generation use conflicts with the existing claim", ErrorKind::kConflict);
inline const Error ErrInvalidGenerationOutcome =
    Sentinel("invalid generation outcome", ErrorKind::kInvalidInput);
inline const Error ErrActionUseNotAuthorized =
    Sentinel("action use is not authorized", ErrorKind::kDenied);
inline const Error ErrActionUseConflict =
    Sentinel("action use conflicts with the existing claim", ErrorKind::kConflict);
inline const Error ErrInvalidActionOutcome =
    Sentinel("invalid action outcome", ErrorKind::kInvalidInput);

// The guard both the approval and the selection services ask before a decision.
using RunDecisionGuard = approvals::RunDecisionGuard;

struct CreateRequest {
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string prompt;
  std::vector<Option> options;
  std::vector<FormField> fields;
  std::optional<GenerationPlanIntent> intent;
  bool allow_custom = false;
  // The pending card's lifetime: 0 or less is 90 s, then kept within 30..600 s.
  int64_t timeout_seconds = 0;
  // Of the action a confirmation card authorises.
  std::string action_fingerprint;
};

// The same question as a CreateRequest, asked again.
struct ReuseRequest {
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string prompt;
  std::vector<Option> options;
  std::vector<FormField> fields;
  std::optional<GenerationPlanIntent> intent;
  bool allow_custom = false;
};

// One span during which a run waited for a card.
using WaitInterval = domain::WaitInterval;

// "claimed": perform the write, then complete; "replay": return outcome, write nothing;
// "conflict" (generation only): claimed for another request; "in_progress_or_unknown":
// claimed without a stored outcome, write nothing.
struct UseClaimResult {
  std::string status;
  std::string outcome;
};

// The length of the union of the intervals clipped to [start, end].
[[nodiscard]] std::chrono::nanoseconds WaitDuration(const std::vector<WaitInterval>& intervals,
                                                    Time start, Time end);

// A stored outcome: an object with "version" 1, at most 1,048,576 bytes, compacted.
[[nodiscard]] Result<std::string> NormalizeActionOutcome(std::string_view outcome);
[[nodiscard]] Result<std::string> NormalizeGenerationOutcome(std::string_view outcome);

// The part of the card store that generation needs to run a confirmed plan once.
class GenerationUseClaims {
 public:
  virtual ~GenerationUseClaims() = default;
  // The once-only use of a submitted generation plan; an account's view answers the storage
  // layer's record-not-found error for a card of another account, session or run.
  [[nodiscard]] virtual Result<UseClaimResult> ClaimGenerationUse(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view selection_id,
      std::string_view fingerprint) const = 0;
  [[nodiscard]] virtual Error CompleteGenerationUse(const Context& ctx, std::string_view project_id,
                                                    std::string_view selection_id,
                                                    std::string_view fingerprint,
                                                    std::string_view outcome) const = 0;
};

// What the selection endpoints need: the service, or its view of one account.
class SelectionStore : public GenerationUseClaims {
 public:
  virtual ~SelectionStore() = default;
  // The storage layer's record-not-found error for a missing card; a card that is no
  // longer pending comes back unchanged.
  [[nodiscard]] virtual Result<Record> Decide(const Context& ctx, std::string_view project_id,
                                              std::string_view selection_id,
                                              const DecisionRequest& request) const = 0;
  // nullopt when there is no such card.
  [[nodiscard]] virtual Result<std::optional<Record>> Get(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view selection_id) const = 0;
  // The pending cards of the cleaned project id ("" for the account-wide scope), oldest
  // first.
  [[nodiscard]] virtual Result<std::vector<Record>> ListPending(
      const Context& ctx, std::string_view project_id) const = 0;
};

class Service : public SelectionStore, public std::enable_shared_from_this<Service> {
 public:
  // Without an initialisation error and without a repository the initialisation error
  // becomes "agent selection repository is nil".
  Service(std::shared_ptr<repository::agents::AgentSelectionRepository> repository,
          Error init_error);

  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::agents::AgentSelectionRepository>& repository() const {
    return repository_;
  }

  // Until a guard is installed, decisions do not ask about the run.
  void SetRunDecisionGuard(std::shared_ptr<const RunDecisionGuard> guard);

  [[nodiscard]] Result<Record> Create(const Context& ctx, std::string_view project_id,
                                      const CreateRequest& request) const;
  // An earlier card of the run asking the same question: pending, or decided at most
  // 120 s ago and not used by a generation.
  [[nodiscard]] Result<std::optional<Record>> FindReusable(const Context& ctx,
                                                           std::string_view project_id,
                                                           const ReuseRequest& request) const;
  // The session's latest decided cards, oldest first; rows that do not decode are skipped.
  [[nodiscard]] Result<std::vector<Record>> ListDecidedBySession(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view session_id,
                                                                 int limit) const;

  // A decision on a card whose run the guard reports ended finishes the card instead
  // ("cancelled" for a cancelled run, else "expired") and drops the answer.
  [[nodiscard]] Result<Record> Decide(const Context& ctx, std::string_view project_id,
                                      std::string_view selection_id,
                                      const DecisionRequest& request) const override;
  [[nodiscard]] Result<std::optional<Record>> Get(const Context& ctx, std::string_view project_id,
                                                  std::string_view selection_id) const override;
  // A row that does not decode is skipped and logged.
  [[nodiscard]] Result<std::vector<Record>> ListPending(const Context& ctx,
                                                        std::string_view project_id) const override;

  // Polls the card until it is no longer pending. The timeout (0 or less: 90 s, kept within
  // 30..600 s, or the caller's earlier deadline) only ever moves the card's expiry earlier.
  // At the deadline the card comes back "expired" without an error; when the caller's
  // context is cancelled it becomes "cancelled" and the context's error is returned. The
  // timeout and the polls run on time.
  [[nodiscard]] Result<Record> WaitForSelection(const Context& ctx, std::string_view project_id,
                                                std::string_view selection_id,
                                                std::chrono::nanoseconds timeout,
                                                std::chrono::nanoseconds poll_interval,
                                                const TimeSource& time = RealTime()) const;
  // Finish every pending card of the run; the number changed.
  [[nodiscard]] Result<int64_t> CancelPendingByRun(const Context& ctx, std::string_view project_id,
                                                   std::string_view run_id) const;
  [[nodiscard]] Result<int64_t> ExpirePendingByRun(const Context& ctx, std::string_view project_id,
                                                   std::string_view run_id) const;

  // The run's waits for the user, one per card, ending at now at the latest.
  [[nodiscard]] Result<std::vector<WaitInterval>> RunWaitIntervals(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view session_id,
                                                                   std::string_view run_id,
                                                                   Time now) const;

  // The confirmation card of one action: reused while claimed, or pending or selected and
  // unexpired; otherwise a new card (created true).
  [[nodiscard]] Result<std::pair<Record, bool>> EnsureActionConfirmation(
      const Context& ctx, std::string_view project_id, const CreateRequest& request) const;
  [[nodiscard]] Result<UseClaimResult> ClaimActionUse(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view selection_id, std::string_view kind,
      std::string_view fingerprint) const;
  [[nodiscard]] Error CompleteActionUse(const Context& ctx, std::string_view project_id,
                                        std::string_view selection_id, std::string_view fingerprint,
                                        std::string_view outcome) const;
  [[nodiscard]] Result<UseClaimResult> ClaimGenerationUse(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view selection_id,
      std::string_view fingerprint) const override;
  [[nodiscard]] Error CompleteGenerationUse(const Context& ctx, std::string_view project_id,
                                            std::string_view selection_id,
                                            std::string_view fingerprint,
                                            std::string_view outcome) const override;

  // The same operations limited to cards of agent sessions the trimmed account owns:
  // other cards are missing for Get and Decide and are not listed.
  [[nodiscard]] std::shared_ptr<SelectionStore> ForAccount(std::string_view account_id) const;

 private:
  struct RunStatus {
    std::string status;
    bool found = false;
  };
  Result<std::optional<repository::agents::AgentSelectionModel>> ReadLocked(
      const Context& ctx, const std::string& project, const std::string& id) const;
  Error SweepLocked(const Context& ctx, const std::string& project) const;
  Result<Record> DecideLocked(const Context& ctx, const std::string& project, const std::string& id,
                              const DecisionRequest& request,
                              const std::optional<RunStatus>& run) const;
  Result<Record> FinishPending(const Context& ctx, const std::string& project,
                               const std::string& id, std::string_view status) const;
  Result<Record> ReadBack(const Context& ctx, const std::string& project,
                          const std::string& id) const;
  Result<std::optional<UseClaimResult>> AnswerActionClaim(
      const repository::agents::AgentSelectionModel& row, std::string_view session_id,
      std::string_view run_id, std::string_view kind, std::string_view fingerprint) const;
  Result<std::optional<UseClaimResult>> AnswerGenerationClaim(
      const repository::agents::AgentSelectionModel& row, std::string_view session_id,
      std::string_view run_id, std::string_view fingerprint) const;

  // Reading may expire a card, so reads that may write hold it exclusively.
  mutable std::shared_mutex mu_;
  // Serialises finding or creating a confirmation card.
  mutable std::mutex action_prompt_mu_;
  std::shared_ptr<repository::agents::AgentSelectionRepository> repository_;
  Error init_error_;
  std::shared_ptr<const RunDecisionGuard> guard_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error);

// The card of a stored row; the first part that does not decode fails it.
[[nodiscard]] Result<Record> RecordFromModel(const repository::agents::AgentSelectionModel& row);

}  // namespace pluvo::service::selections
