// Suspenders: what other subsystems close or hold while a project directory moves or
// disappears. A suspender takes a project id and gives the function that releases the
// suspension again (called once), or the error that prevented it.
//
//   service.SetProjectHistorySuspender(projects::HistorySuspenderFor(chat_journals));
//   service.SetProjectAssetSuspender(
//       [catalogs](std::string_view id) { return catalogs->SuspendProject(id); });
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "packages/base/result.h"

namespace pluvo::service::projects {

using ReleaseFunc = std::function<void()>;
using ProjectSuspender = std::function<Result<ReleaseFunc>(std::string_view project_id)>;

// What the lifecycle needs of the agent chat journals, which the project history
// suspender is bound to.
class ProjectChatJournals {
 public:
  virtual ~ProjectChatJournals() = default;

  // Takes the project's chat-journal gate exclusively and closes its open event journals
  // and cached read cursors, so no journal file stays open below the project directory.
  // A failure to close releases the gate again and is returned.
  [[nodiscard]] virtual Result<ReleaseFunc> SuspendProject(std::string_view project_id) = 0;
};

// The project history suspender the workspace wiring installs: the chat journals'
// SuspendProject.
inline ProjectSuspender HistorySuspenderFor(std::shared_ptr<ProjectChatJournals> journals) {
  return [journals = std::move(journals)](std::string_view project_id) {
    return journals->SuspendProject(project_id);
  };
}

}  // namespace pluvo::service::projects
