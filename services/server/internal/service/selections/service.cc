#include "services/server/internal/service/selections/service.h"

#include <utility>

namespace pluvo::service::selections {

Service::Service(std::shared_ptr<repository::agents::AgentSelectionRepository> repository,
                 Error init_error)
    : repository_(std::move(repository)), init_error_(std::move(init_error)) {
  if (!init_error_ && !repository_) init_error_ = Error("agent selection repository is nil");
}

std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error) {
  return std::make_shared<Service>(std::move(repository), std::move(init_error));
}

}  // namespace pluvo::service::selections
