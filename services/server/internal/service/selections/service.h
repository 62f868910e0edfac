// selections::Service: the selection and confirmation cards that agent tools raise for
// the user, kept in the agent selection repository. Reading or listing cards expires the
// pending ones whose lifetime is over. A problem while building becomes its
// initialisation error, which every operation reports.
//
//   auto selections = selections::NewService(repos.selections, init_error);
//   PLUVO_ASSIGN_OR_RETURN(auto pending, selections->ListPending(ctx, project_id));
//   std::shared_ptr<SelectionStore> mine = selections->ForAccount(account_id);
//
// Deciding a pending card belongs to the agent tools that raise cards, which this build
// does not have: such a decision is refused and records nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/service/selections/records.h"

namespace pluvo::service::selections {

// Every refusal meant for the user wraps it (its own text unchanged); storage failures
// do not.
inline const Error ErrSelectionRefused =
    Sentinel("agent selection refused", ErrorKind::kInvalidInput);
[[nodiscard]] bool IsSelectionRefusal(const Error& err);

// What the selection endpoints need: the service, or its view of one account.
class SelectionStore {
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

  [[nodiscard]] Result<Record> Decide(const Context& ctx, std::string_view project_id,
                                      std::string_view selection_id,
                                      const DecisionRequest& request) const override;
  [[nodiscard]] Result<std::optional<Record>> Get(const Context& ctx, std::string_view project_id,
                                                  std::string_view selection_id) const override;
  [[nodiscard]] Result<std::vector<Record>> ListPending(const Context& ctx,
                                                        std::string_view project_id) const override;

  // The same operations limited to cards of agent sessions the trimmed account owns:
  // other cards are missing for Get and Decide and are not listed.
  [[nodiscard]] std::shared_ptr<SelectionStore> ForAccount(std::string_view account_id) const;

 private:
  // Reading may expire a card, so both reads hold the lock exclusively.
  mutable std::mutex mu_;
  std::shared_ptr<repository::agents::AgentSelectionRepository> repository_;
  Error init_error_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error);

// The card of a stored row; the first part that does not decode fails it.
[[nodiscard]] Result<Record> RecordFromModel(const repository::agents::AgentSelectionModel& row);

}  // namespace pluvo::service::selections
