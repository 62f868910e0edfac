// selections::Service: the selection and confirmation cards that agent tools raise for
// the user, kept in the agent selection repository. A problem while building becomes its
// initialisation error, which every operation reports.
//
//   auto selections = selections::NewService(repos.selections, init_error);
//   if (Error err = selections->InitErr()) return err;
//
// Raising, listing and deciding cards arrive with the agent tools.
#pragma once

#include <memory>

#include "packages/base/error.h"
#include "services/server/internal/repository/agents/repositories.h"

namespace pluvo::service::selections {

class Service {
 public:
  // Without an initialisation error and without a repository the initialisation error
  // becomes "agent selection repository is nil".
  Service(std::shared_ptr<repository::agents::AgentSelectionRepository> repository,
          Error init_error);

  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::agents::AgentSelectionRepository>& repository() const {
    return repository_;
  }

 private:
  std::shared_ptr<repository::agents::AgentSelectionRepository> repository_;
  Error init_error_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error);

}  // namespace pluvo::service::selections
